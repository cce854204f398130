'use strict';
// Using the page with the keyboard alone: Enter signs in, and the focus is never left on
// nothing when the page opens, switches views or swaps a button for another.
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

async function withPage(opts, fn) {
  await fn(await h.openPage(browser, opts));
}

function focused(page) {
  return page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
}

async function advance(page, ms) {
  await page.clock.runFor(ms);
  await h.settle(page);
}

const RUNNING = h.snapshot({ running: true, phase: 'downloading', total: 4, processed: 1 });
const CANCELLED = h.snapshot({ phase: 'cancelled', total: 4, processed: 1 });

describe('Enter in the login form', () => {
  for (const field of ['email', 'appPassword', 'localFolder']) {
    it(`signs in from #${field}, once while the login is under way`, async () => {
      await withPage({ answers: { login: { hold: true } } }, async ({ page }) => {
        await page.fill('#email', 'a@b.de');
        await page.fill('#appPassword', 'geheim');
        await page.focus('#' + field);
        await page.keyboard.press('Enter');
        await h.settle(page);
        await page.keyboard.press('Enter');
        await h.settle(page);
        assert.deepEqual((await h.calls(page, 'login')).map((c) => c.args), [
          { email: 'a@b.de', appPassword: 'geheim', localFolder: '/home/user/Orbitfolio-Cloud' },
        ]);
      });
    });
  }

  it('checks the fields as the button does', async () => {
    await withPage({}, async ({ page }) => {
      await page.focus('#email');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal((await h.view(page)).loginStatus, 'Bitte E-Mail, App-Passwort und Sync-Ordner ausfüllen.');
      assert.deepEqual(await h.calls(page, 'login'), []);
    });
  });
});

describe('focus', () => {
  it('starts in the e-mail field of the login view', async () => {
    await withPage({}, async ({ page }) => {
      assert.equal(await focused(page), 'email');
    });
  });

  it('starts in the first empty field when the e-mail was typed before the view opened', async () => {
    await withPage({ answers: { get_config: { hold: true } } }, async ({ page }) => {
      await page.evaluate(() => { document.getElementById('email').value = 'a@b.de'; });
      await h.release(page, 'get_config', { value: h.NOT_SIGNED_IN });
      assert.equal(await focused(page), 'appPassword');
    });
  });

  it('goes from a sign-in by keyboard to the sync button, and back to the e-mail after logout', async () => {
    const answers = { login: { value: h.SIGNED_IN }, logout: { value: null } };
    await withPage({ answers, confirm: true }, async ({ page }) => {
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', 'geheim');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal(await focused(page), 'syncBtn');
      await page.focus('#logoutBtn');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal((await h.view(page)).loginView, true);
      assert.equal(await focused(page), 'email');
    });
  });

  it('comes back to the login button after a failed login', async () => {
    await withPage({ answers: { login: { hold: true } } }, async ({ page }) => {
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', 'falsch');
      await page.focus('#loginBtn');
      await page.keyboard.press('Enter');
      await h.settle(page);
      await h.release(page, 'login', { error: 'Ungültige Zugangsdaten' });
      assert.equal(await focused(page), 'loginBtn');
    });
  });

  it('moves between the sync and the cancel button as they replace each other', async () => {
    const answers = { get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true }, cancel_sync: { value: null }, sync_status: [{ value: RUNNING }, { value: RUNNING }, { value: CANCELLED }] };
    await withPage({ answers }, async ({ page }) => {
      await page.focus('#syncBtn');
      await page.keyboard.press('Enter');
      await h.settle(page);
      assert.equal(await focused(page), 'cancelBtn');
      // The cancel button disables itself; the next running snapshot must not lose track of it.
      await page.keyboard.press('Enter');
      await h.settle(page);
      await advance(page, 500);
      await h.release(page, 'run_sync_now', { error: 'Sync abgebrochen' });
      await advance(page, 500);
      const v = await h.view(page);
      assert.deepEqual(h.pick(v, ['syncBtn', 'cancelBtn']), { syncBtn: true, cancelBtn: false });
      assert.equal(await focused(page), 'syncBtn');
      await advance(page, 2000);
      assert.equal(await focused(page), 'syncBtn');
    });
  });

  it('stays on the cancel button when it comes back enabled during the run', async () => {
    const answers = { get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true }, cancel_sync: { value: null }, sync_status: { value: RUNNING } };
    await withPage({ answers }, async ({ page }) => {
      await page.focus('#syncBtn');
      await page.keyboard.press('Enter');
      await h.settle(page);
      await page.keyboard.press('Enter');
      await h.settle(page);
      await advance(page, 2000);
      assert.equal((await h.view(page)).cancelDisabled, false);
      assert.equal(await focused(page), 'cancelBtn');
    });
  });
});
