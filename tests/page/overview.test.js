'use strict';
// What the window tells between clicks: the state of any run, the last sync, the last failure in
// plain words, recent activity; the failed login's hint; the logout question in the page.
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

const NOW = 1893456000;
const COPY = '/home/anna/Orbitfolio-Cloud/company/bericht.conflict-20300101000000.txt';

function overview(fields) {
  return Object.assign({ state: 'Synchronisiert', last_success_at: 0, now: NOW, last_error: '', activities: [] }, fields);
}

function shown(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const hidden = (id) => document.getElementById(id).classList.contains('hidden');
    return {
      state: text('syncState'),
      last: text('lastSynced'),
      hint: hidden('appHint') ? null : text('appHint'),
      empty: !hidden('activityEmpty'),
      items: [...document.querySelectorAll('#activityList li')].map((li) =>
        [...li.children].map((c) => c.textContent)),
    };
  });
}

describe('background overview', () => {
  const cases = [
    {
      title: 'before the first run',
      answer: overview({ state: '' }),
      want: { state: 'Status: bereit', last: 'Seit dem Start noch nicht synchronisiert', hint: null, empty: true, items: [] },
    },
    {
      title: 'two minutes after a good run',
      answer: overview({ last_success_at: NOW - 120 }),
      want: { state: 'Status: Synchronisiert', last: 'Zuletzt synchronisiert: vor 2 Minuten', hint: null, empty: true, items: [] },
    },
    {
      title: 'a failing background run',
      answer: overview({
        state: 'Anmeldung abgelaufen – bitte neu anmelden', last_success_at: NOW - 3 * 3600,
        last_error: 'Anmeldung abgelaufen – bitte neu anmelden',
      }),
      want: {
        state: 'Status: Anmeldung abgelaufen – bitte neu anmelden', last: 'Zuletzt synchronisiert: vor 3 Stunden',
        hint: 'Anmeldung abgelaufen – bitte neu anmelden', empty: true, items: [],
      },
    },
    {
      title: 'recent activity',
      answer: overview({
        last_success_at: NOW - 20,
        activities: [
          { kind: 'Konfliktkopie', at: NOW - 20, path: 'company/bericht.txt', copy: COPY },
          { kind: 'hochgeladen', at: NOW - 30, path: 'user/7/a.md' },
        ],
      }),
      want: {
        state: 'Status: Synchronisiert', last: 'Zuletzt synchronisiert: vor wenigen Sekunden', hint: null, empty: false,
        items: [
          ['Konfliktkopie', 'company/bericht.txt', null, 'Öffnen', 'Im Ordner zeigen'],
          ['hochgeladen', 'user/7/a.md', null],
        ],
      },
    },
  ];
  for (const c of cases) {
    it(`shows ${c.title}`, async () => {
      const { page } = await h.openPage(browser, { answers: { get_config: { value: h.SIGNED_IN }, sync_overview: { value: c.answer } } });
      const got = await shown(page);
      // The clock time depends on the machine's zone: only its form is checked.
      for (const item of got.items) {
        assert.match(item[2], /^\d\d:\d\d$/);
        item[2] = null;
      }
      assert.deepEqual(got, c.want);
    });
  }

  it('names the file of patterns that never go up', async () => {
    const file = '/home/anna/.config/orbitfolio-cloud-sync/exclude.txt';
    const { page } = await h.openPage(browser, {
      answers: { get_config: { value: h.SIGNED_IN }, sync_overview: { value: overview({ exclude_file: file }) } },
    });
    await page.waitForFunction(() => document.getElementById('excludeFile').textContent !== '');
    const text = await page.evaluate(() => document.getElementById('excludeFile').textContent);
    assert.ok(text.endsWith(file), text);
  });

  it('says while the folder is walked instead of watched, and why', async () => {
    const why = 'Ordnerüberwachung: Die Grenze für überwachte Verzeichnisse ist erreicht '
      + '(fs.inotify.max_user_watches); jeder Durchlauf durchsucht den ganzen Sync-Ordner.';
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: { value: h.SIGNED_IN },
        sync_overview: [{ value: overview({ watch_hint: why }) }, { value: overview({ watch_hint: '' }) }],
      },
    });
    const hint = () => page.evaluate(() => {
      const e = document.getElementById('watchHint');
      return e.classList.contains('hidden') ? null : e.textContent;
    });
    assert.equal(await hint(), why);
    await page.clock.runFor(2000);
    await h.settle(page);
    assert.equal(await hint(), null);
  });

  it('claims a connection only while signed in and online', async () => {
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: { value: h.SIGNED_IN },
        sync_overview: [{ value: overview({}) }, { value: overview({ state: 'Offline – Änderungen werden später übertragen' }) }],
      },
    });
    const subtitle = () => page.evaluate(() => document.querySelector('.subtitle').textContent);
    assert.equal(await subtitle(), 'Verbunden mit cloud.orbitfolio.example');
    await page.clock.runFor(2000);
    await h.settle(page);
    assert.equal(await subtitle(), 'Offline – keine Verbindung zu cloud.orbitfolio.example');
  });

  it('follows runs it did not start, on its own timer, only in the app view', async () => {
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: { value: h.SIGNED_IN },
        sync_overview: [{ value: overview({ state: '' }) }, { value: overview({ state: 'Synchronisiere … 3 / 9' }) }],
      },
    });
    assert.equal((await shown(page)).state, 'Status: bereit');
    await page.clock.runFor(2000);
    await h.settle(page);
    assert.equal((await shown(page)).state, 'Status: Synchronisiere … 3 / 9');
    assert.deepEqual(await h.calls(page, 'sync_status'), [], 'the page polls sync_status only for its own run');
  });

  it('hands a conflict copy to the desktop by its path', async () => {
    const answer = overview({ activities: [{ kind: 'Konfliktkopie', at: NOW, path: 'company/bericht.txt', copy: COPY }] });
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: { value: h.SIGNED_IN }, sync_overview: { value: answer }, open_file: { value: null },
        show_in_folder: { error: 'Die Datei ist nicht mehr vorhanden: x' },
      },
    });
    await page.click('#activityList button:text-is("Öffnen")');
    await page.click('#activityList button:text-is("Im Ordner zeigen")');
    await h.settle(page);
    assert.deepEqual((await h.calls(page)).filter((c) => c.name === 'open_file' || c.name === 'show_in_folder')
      .map((c) => [c.name, c.args]), [['open_file', { path: COPY }], ['show_in_folder', { path: COPY }]]);
    assert.equal((await shown(page)).hint, 'Die Datei ist nicht mehr vorhanden: x');
    await h.saveScreenshot(page, 'overview-activity.png');
    await page.emulateMedia({ colorScheme: 'dark' });
    await h.saveScreenshot(page, 'overview-activity-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
  });
});

describe('login hint', () => {
  it('explains a refusal in plain words below the specified status line', async () => {
    const refusal = 'Login fehlgeschlagen (401 Unauthorized): <html><body><h1>401</h1></body></html>';
    const plain = 'E-Mail-Adresse oder App-Passwort stimmt nicht – prüfe beide Angaben. Der Dienst meldet: 401';
    const { page } = await h.openPage(browser, { answers: { login: { error: refusal }, explain_failure: { value: plain } } });
    await page.fill('#email', 'a@b.de');
    await page.fill('#appPassword', 'falsch');
    await page.click('#loginBtn');
    await h.settle(page);
    const got = await page.evaluate(() => [document.getElementById('loginStatus').textContent,
      document.getElementById('loginHint').textContent, document.getElementById('loginHint').classList.contains('hidden')]);
    assert.deepEqual(got, ['Fehler: ' + refusal, plain, false]);
    assert.deepEqual((await h.calls(page, 'explain_failure')).map((c) => c.args), [{ message: refusal, login: true }]);
    await h.saveScreenshot(page, 'login-hint.png');
  });
});

describe('logout question', () => {
  async function ask(page) {
    await page.focus('#logoutBtn');
    await page.keyboard.press('Enter');
    await h.settle(page);
  }
  function focusId(page) {
    return page.evaluate(() => document.activeElement && document.activeElement.id);
  }

  it('keeps the focus inside, answers in German and gives the focus back', async () => {
    const { page } = await h.openPage(browser, { dialogs: false, answers: { get_config: { value: h.SIGNED_IN }, logout: { value: null } } });
    await ask(page);
    const dialog = await page.evaluate(() => {
      const box = document.querySelector('#logoutDialog [role=alertdialog]');
      return [document.getElementById('logoutDialog').classList.contains('hidden'), box.getAttribute('aria-modal'),
        [...box.querySelectorAll('button')].map((b) => b.textContent), document.querySelector('main').inert];
    });
    assert.deepEqual(dialog, [false, 'true', ['Ja, abmelden', 'Abbrechen'], true]);
    await h.saveScreenshot(page, 'logout-dialog.png');
    assert.equal(await focusId(page), 'logoutCancel');
    const visited = [];
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(key);
      visited.push(await focusId(page));
    }
    assert.deepEqual(visited, ['logoutConfirm', 'logoutCancel', 'logoutConfirm', 'logoutCancel']);
    await page.keyboard.press('Escape');
    await h.settle(page);
    assert.equal(await focusId(page), 'logoutBtn');
    assert.deepEqual(await h.calls(page, 'logout'), []);

    await ask(page);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await h.settle(page);
    assert.equal((await h.calls(page, 'logout')).length, 1);
    assert.equal(await page.evaluate(() => document.getElementById('loginView').classList.contains('hidden')), false);
  });
});
