'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => {
  browser = await h.launch();
});
after(async () => {
  await browser.close();
});

const RUNNING = h.snapshot({ running: true, phase: 'downloading', total: 40, processed: 12, bytes: 3565158, current: 'company/a.pdf' });
const DONE = h.snapshot({ phase: 'done', total: 40, processed: 40, skipped: 2 });

// A signed-in page; the harness's paused clock lets ticks and the cancel
// delay be counted rather than waited for.
async function withApp(answers, fn) {
  await fn(await h.openPage(browser, {
    answers: Object.assign({ get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true } }, answers),
  }));
}

async function advance(page, ms) {
  await page.clock.runFor(ms);
  await h.settle(page);
}

async function count(page, name) {
  return (await h.calls(page, name)).length;
}

describe('sync button', () => {
  it('resets the progress area, asks for the status first and then starts the run', async () => {
    await withApp({ sync_status: { hold: true } }, async ({ page }) => {
      // A first finished run leaves badges, a current path and a wide bar behind.
      await page.evaluate(() => renderStatus({ running: false, phase: 'done', total: 4, processed: 4, skipped: 3, errors: 1, current: 'user/7/x.txt' }));
      await page.click('#syncBtn');
      await h.settle(page);
      const made = (await h.calls(page)).filter((c) => c.name !== 'sync_overview');
      assert.deepEqual(made.slice(2).map((c) => [c.name, c.argc]), [['sync_status', 1], ['run_sync_now', 1]]);
      const v = await h.view(page);
      assert.deepEqual(h.pick(v, ['progress', 'fill', 'current', 'badges', 'appStatus']), {
        progress: true, fill: '0%', current: '', badges: '', appStatus: 'Synchronisiere …',
      });
    });
  });

  it('ticks at once and then every 500 ms, with one poller however often it is clicked', async () => {
    await withApp({ sync_status: { value: RUNNING } }, async ({ page }) => {
      await page.click('#syncBtn');
      await h.settle(page);
      assert.equal(await count(page, 'sync_status'), 1);
      await advance(page, 499);
      assert.equal(await count(page, 'sync_status'), 1);
      await advance(page, 1);
      assert.equal(await count(page, 'sync_status'), 2);
      // The running snapshot hides the sync button; a click reaches it only programmatically.
      await page.evaluate(() => document.getElementById('syncBtn').click());
      await h.settle(page);
      assert.equal(await count(page, 'sync_status'), 2);
      assert.equal(await count(page, 'run_sync_now'), 2);
      await advance(page, 2000);
      assert.equal(await count(page, 'sync_status'), 6);
    });
  });

  it('does not let a slow answer hold back the next tick', async () => {
    await withApp({ sync_status: { delay: 1200, value: RUNNING } }, async ({ page }) => {
      await page.click('#syncBtn');
      await advance(page, 1100);
      assert.equal(await count(page, 'sync_status'), 3);
      assert.equal((await h.view(page)).counts, '0 / 0');
      await advance(page, 400);
      assert.equal(await count(page, 'sync_status'), 4);
      assert.equal((await h.view(page)).counts, '12 / 40 · lädt herunter · 3.4 MB');
    });
  });

  it('stops polling on a final snapshot and starts again on the next click', async () => {
    await withApp({ run_sync_now: { value: 'OK' }, sync_status: [{ value: RUNNING }, { value: RUNNING }, { value: DONE }] }, async ({ page }) => {
      await page.click('#syncBtn');
      await advance(page, 1000);
      assert.equal(await count(page, 'sync_status'), 3);
      assert.equal(await page.evaluate(() => pollTimer), null);
      await advance(page, 3000);
      assert.equal(await count(page, 'sync_status'), 3);
      const v = await h.view(page);
      assert.equal(v.appStatus, 'Synchronisation abgeschlossen (40 verarbeitet, 2 übersprungen, 0 Fehler)');
      assert.equal(v.syncBtn, true);

      // The next click polls again; its first tick may still see the last run and is passed
      // over until run_sync_now has answered, so one more tick ends it.
      await page.click('#syncBtn');
      await h.settle(page);
      assert.equal(await count(page, 'sync_status'), 4);
      await advance(page, 500);
      assert.equal(await count(page, 'sync_status'), 5);
      await advance(page, 1000);
      assert.equal(await count(page, 'sync_status'), 5);
    });
  });

  it('passes over the previous run\'s final snapshot while run_sync_now is still out', async () => {
    // The first tick goes out before the run has raised its running flag.
    await withApp({ sync_status: [{ value: DONE }, { value: RUNNING }, { value: DONE }] }, async ({ page }) => {
      await page.click('#syncBtn');
      await h.settle(page);
      let v = await h.view(page);
      assert.equal(v.appStatus, 'Synchronisiere …');
      assert.notEqual(await page.evaluate(() => pollTimer), null);
      await advance(page, 500);
      v = await h.view(page);
      assert.deepEqual(h.pick(v, ['syncBtn', 'cancelBtn']), { syncBtn: false, cancelBtn: true });
      await h.release(page, 'run_sync_now', { value: 'OK' });
      await advance(page, 500);
      assert.equal(await page.evaluate(() => pollTimer), null);
      assert.equal((await h.view(page)).appStatus, 'Synchronisation abgeschlossen (40 verarbeitet, 2 übersprungen, 0 Fehler)');
    });
  });

  const ongoing = [
    ['idle before the run has begun', h.IDLE],
    ['a running download', RUNNING],
    ['an upload not flagged as running', h.snapshot({ phase: 'uploading', total: 3, processed: 1 })],
  ];
  for (const [title, snap] of ongoing) {
    it(`keeps polling on ${title}`, async () => {
      await withApp({ sync_status: { value: snap } }, async ({ page }) => {
        await page.click('#syncBtn');
        await advance(page, 2000);
        assert.equal(await count(page, 'sync_status'), 5);
        assert.notEqual(await page.evaluate(() => pollTimer), null);
      });
    });
  }

  it('only warns when sync_status fails, and the next tick comes as usual', async () => {
    await withApp({ run_sync_now: { value: 'OK' }, sync_status: [{ error: 'status kaputt' }, { error: 'status kaputt' }, { value: DONE }] }, async ({ page, log }) => {
      await page.click('#syncBtn');
      await advance(page, 500);
      assert.equal((await h.view(page)).appStatus, 'Synchronisiere …');
      assert.deepEqual(log.console.filter((m) => m.type === 'warning').map((m) => m.text), [
        'sync_status error status kaputt', 'sync_status error status kaputt',
      ]);
      await advance(page, 500);
      assert.equal(await count(page, 'sync_status'), 3);
      assert.match((await h.view(page)).appStatus, /^Synchronisation abgeschlossen/);
      assert.deepEqual(log.pageErrors, []);
    });
  });

  it('shows a refused run, until a final snapshot replaces it', async () => {
    await withApp({ run_sync_now: { error: 'Sync läuft bereits.' }, sync_status: [{ hold: true }, { value: RUNNING }, { value: DONE }] }, async ({ page }) => {
      await page.click('#syncBtn');
      await h.settle(page);
      assert.equal((await h.view(page)).appStatus, 'Fehler: Sync läuft bereits.');
      await advance(page, 500);
      assert.equal((await h.view(page)).appStatus, 'Fehler: Sync läuft bereits.');
      await advance(page, 500);
      assert.equal((await h.view(page)).appStatus, 'Synchronisation abgeschlossen (40 verarbeitet, 2 übersprungen, 0 Fehler)');
    });
  });

  it('keeps polling across a logout', async () => {
    const { page } = await h.openPage(browser, {
      confirm: true,
      answers: { get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true }, sync_status: { value: RUNNING }, logout: { value: null } },
    });
    await page.click('#syncBtn');
    await h.settle(page);
    await page.click('#logoutBtn');
    await advance(page, 1000);
    assert.equal((await h.view(page)).loginView, true);
    assert.equal(await count(page, 'sync_status'), 3);
  });
});

describe('cancel button', () => {
  const outcomes = [
    { title: 'accepted', outcome: { value: null }, errors: [] },
    { title: 'refused', outcome: { error: 'kein Lauf' }, errors: ['cancel_sync failed kein Lauf'] },
  ];
  for (const c of outcomes) {
    it(`stays disabled until 2000 ms after the answer (${c.title})`, async () => {
      await withApp({ sync_status: { value: RUNNING }, cancel_sync: { hold: true } }, async ({ page, log }) => {
        await page.click('#syncBtn');
        await h.settle(page);
        assert.equal((await h.view(page)).cancelBtn, true);
        await page.click('#cancelBtn');
        await h.settle(page);
        let v = await h.view(page);
        assert.equal(v.cancelDisabled, true);
        assert.equal(v.appStatus, 'Breche ab …');
        assert.deepEqual(await h.calls(page, 'cancel_sync'), [{ name: 'cancel_sync', args: null, argc: 1 }]);

        await advance(page, 5000);
        assert.equal((await h.view(page)).cancelDisabled, true);
        await h.release(page, 'cancel_sync', c.outcome);
        await advance(page, 1999);
        assert.equal((await h.view(page)).cancelDisabled, true);
        await page.click('#cancelBtn', { force: true });
        await h.settle(page);
        assert.equal(await count(page, 'cancel_sync'), 1);
        await advance(page, 1);
        v = await h.view(page);
        assert.equal(v.cancelDisabled, false);
        assert.deepEqual(log.console.filter((m) => m.type === 'error').map((m) => m.text), c.errors);
        assert.deepEqual(log.pageErrors, []);
      });
    });
  }

  it('comes back enabled even when the run ended meanwhile', async () => {
    await withApp({ run_sync_now: { error: 'vom Nutzer abgebrochen' }, sync_status: [{ value: RUNNING }, { value: h.snapshot({ phase: 'cancelled', processed: 3 }) }], cancel_sync: { value: null } }, async ({ page }) => {
      await page.click('#syncBtn');
      await h.settle(page);
      await page.click('#cancelBtn');
      await advance(page, 500);
      let v = await h.view(page);
      assert.deepEqual(h.pick(v, ['cancelBtn', 'cancelDisabled', 'syncBtn', 'appStatus']), {
        cancelBtn: false, cancelDisabled: true, syncBtn: true, appStatus: 'Abgebrochen. (3 verarbeitet, 0 übersprungen, 0 Fehler)',
      });
      await advance(page, 1500);
      v = await h.view(page);
      assert.equal(v.cancelDisabled, false);
    });
  });
});
