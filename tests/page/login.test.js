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

async function withPage(opts, fn) {
  await fn(await h.openPage(browser, opts));
}

async function fillLogin(page, email, password, folder) {
  await page.fill('#email', email);
  await page.fill('#appPassword', password);
  await page.fill('#localFolder', folder);
}

const LOGGED_IN = { ...h.SIGNED_IN, username: 'bert@firma.de', display_name: 'Bert', local_folder: '/home/bert/Cloud' };

describe('login button', () => {
  const MISSING = 'Bitte E-Mail, App-Passwort und Sync-Ordner ausfüllen.';
  const cases = [
    { title: 'empty e-mail', input: ['', 'geheim', '/f'], sent: null },
    { title: 'blank e-mail', input: ['   ', 'geheim', '/f'], sent: null },
    { title: 'empty password', input: ['a@b.de', '', '/f'], sent: null },
    { title: 'blank folder', input: ['a@b.de', 'geheim', ' \t '], sent: null },
    {
      title: 'blank-only password',
      input: ['a@b.de', '   ', '/f'],
      sent: { email: 'a@b.de', appPassword: '   ', localFolder: '/f' },
    },
    {
      title: 'padded values',
      input: ['  a@b.de  ', ' geheim ', '  /home/a/Cloud '],
      sent: { email: 'a@b.de', appPassword: ' geheim ', localFolder: '/home/a/Cloud' },
    },
  ];
  for (const c of cases) {
    it(`checks the fields before calling login (${c.title})`, async () => {
      await withPage({ answers: { login: { hold: true } } }, async ({ page }) => {
        await fillLogin(page, ...c.input);
        await page.click('#loginBtn');
        await h.settle(page);
        const v = await h.view(page);
        const sent = await h.calls(page, 'login');
        if (c.sent === null) {
          assert.deepEqual(sent, []);
          assert.equal(v.loginStatus, MISSING);
          assert.equal(v.loginStatusClass, 'status error');
          assert.equal(v.loginBtnDisabled, false);
        } else {
          assert.deepEqual(sent, [{ name: 'login', args: c.sent, argc: 2 }]);
          assert.equal(v.loginStatus, 'Anmeldung läuft …');
          assert.equal(v.loginStatusClass, 'status success');
          assert.equal(v.loginBtnDisabled, true);
        }
      });
    });
  }

  it('opens the app view after a successful login, without polling', async () => {
    await withPage({ answers: { login: { hold: true } } }, async ({ page }) => {
      await fillLogin(page, 'bert@firma.de', 'abc def', '/home/bert/Cloud');
      await page.click('#loginBtn');
      await h.settle(page);
      await h.release(page, 'login', { value: LOGGED_IN });
      await page.clock.runFor(2000);
      await h.settle(page);
      const v = await h.view(page);
      assert.deepEqual(
        h.pick(v, ['loginView', 'appView', 'loginBtnDisabled', 'email', 'appPassword', 'name', 'customer', 'folder', 'appStatus', 'progress']),
        {
          loginView: false, appView: true, loginBtnDisabled: false, email: 'bert@firma.de', appPassword: '',
          name: 'Bert', customer: 'Beispiel GmbH · Kunden-ID: 4711', folder: '/home/bert/Cloud',
          appStatus: 'Anmeldung erfolgreich – Hintergrund-Sync läuft.', progress: false,
        },
      );
      assert.deepEqual(await h.calls(page, 'sync_status'), []);
    });
  });

  const failures = [
    ['a plain message', 'Ungültige Zugangsdaten', 'Fehler: Ungültige Zugangsdaten'],
    ['an object with a message', { message: 'Dienst nicht erreichbar', code: 7 }, 'Fehler: Dienst nicht erreichbar'],
    ['markup', '<b onclick="x()">401</b>', 'Fehler: <b onclick="x()">401</b>'],
  ];
  for (const [title, error, shown] of failures) {
    it(`keeps the entries and shows the failure (${title})`, async () => {
      await withPage({ answers: { login: { error } } }, async ({ page }) => {
        await fillLogin(page, 'bert@firma.de', 'falsch', '/home/bert/Cloud');
        await page.click('#loginBtn');
        await h.settle(page);
        const v = await h.view(page);
        assert.deepEqual(
          h.pick(v, ['loginView', 'appView', 'loginStatus', 'loginStatusClass', 'loginBtnDisabled', 'email', 'appPassword', 'localFolder']),
          {
            loginView: true, appView: false, loginStatus: shown, loginStatusClass: 'status error',
            loginBtnDisabled: false, email: 'bert@firma.de', appPassword: 'falsch', localFolder: '/home/bert/Cloud',
          },
        );
        assert.equal(await page.locator('#loginStatus *').count(), 0);
      });
    });
  }

  it('can be tried again after a failure', async () => {
    await withPage({ answers: { login: [{ error: 'Zeitüberschreitung' }, { value: LOGGED_IN }] } }, async ({ page }) => {
      await fillLogin(page, 'bert@firma.de', 'pw', '/home/bert/Cloud');
      await page.click('#loginBtn');
      await h.settle(page);
      await page.click('#loginBtn');
      await h.settle(page);
      const v = await h.view(page);
      assert.equal(v.appView, true);
      assert.equal(v.loginView, false);
      assert.equal((await h.calls(page, 'login')).length, 2);
    });
  });
});

describe('logout button', () => {
  // Asked in the page's own dialog, not with the web view's confirm().
  const CONFIRM = { type: 'alertdialog', message: 'Wirklich abmelden? Lokale Dateien bleiben erhalten.' };

  it('returns to an emptied login form after a login, keeping the folder', async () => {
    await withPage({ confirm: true, answers: { login: { value: LOGGED_IN }, logout: { value: null } } }, async ({ page, log }) => {
      await fillLogin(page, 'bert@firma.de', 'pw', '/home/bert/Cloud');
      await page.click('#loginBtn');
      await h.settle(page);
      await page.click('#logoutBtn');
      await h.settle(page);
      assert.deepEqual(log.dialogs, [CONFIRM]);
      const v = await h.view(page);
      assert.deepEqual(
        h.pick(v, ['loginView', 'appView', 'loginStatus', 'loginStatusClass', 'email', 'appPassword', 'localFolder']),
        {
          loginView: true, appView: false, loginStatus: 'Abgemeldet.', loginStatusClass: 'status success',
          email: '', appPassword: '', localFolder: '/home/bert/Cloud',
        },
      );
      const made = await h.calls(page, 'logout');
      assert.deepEqual(made, [{ name: 'logout', args: null, argc: 1 }]);
    });
  });

  it('offers the configured folder again when the page started signed in', async () => {
    await withPage({ confirm: true, answers: { get_config: { value: h.SIGNED_IN }, logout: { value: null } } }, async ({ page }) => {
      await page.click('#logoutBtn');
      await h.settle(page);
      const v = await h.view(page);
      assert.deepEqual(h.pick(v, ['loginView', 'loginStatus', 'localFolder']), {
        loginView: true, loginStatus: 'Abgemeldet.', localFolder: h.SIGNED_IN.local_folder,
      });
      assert.deepEqual(await h.calls(page, 'default_local_folder'), []);
    });
  });

  const stays = [
    { title: 'declined', confirm: false, logout: { value: null }, logoutCalls: 0, pageErrors: 0 },
    { title: 'failing', confirm: true, logout: { error: 'Schlüsselbund gesperrt' }, logoutCalls: 1, pageErrors: 1 },
  ];
  for (const c of stays) {
    it(`keeps the app view when the logout is ${c.title}`, async () => {
      await withPage({ confirm: c.confirm, answers: { get_config: { value: h.SIGNED_IN }, logout: c.logout } }, async ({ page, log }) => {
        await page.evaluate(() => {
          document.getElementById('email').value = 'bleibt@firma.de';
          document.getElementById('appPassword').value = 'bleibt';
        });
        const before = await h.view(page);
        await page.click('#logoutBtn');
        await h.settle(page);
        assert.deepEqual(log.dialogs, [CONFIRM]);
        assert.deepEqual(await h.view(page), before);
        assert.equal((await h.calls(page, 'logout')).length, c.logoutCalls);
        assert.equal(log.pageErrors.length, c.pageErrors);
      });
    });
  }
});

describe('folder field', () => {
  const RELATIVE = 'Bitte einen absoluten Ordnerpfad angeben (z. B. /home/name/Orbitfolio).';
  const HOME = '/home/user/Orbitfolio-Cloud';
  // home: what default_local_folder answers when the page asks for the home directory.
  const cases = [
    { title: 'a leading ~/', typed: '~/Cloud', home: { value: HOME }, sent: '/home/user/Cloud' },
    { title: '~ alone', typed: ' ~ ', home: { value: HOME }, sent: '/home/user' },
    { title: 'a home at the root', typed: '~/Cloud', home: { value: '/Orbitfolio-Cloud' }, sent: '/Cloud' },
    { title: 'an absolute path', typed: '/data/~/Cloud', sent: '/data/~/Cloud' },
    { title: 'a relative path', typed: 'Cloud' },
    { title: 'a path from the working directory', typed: './Cloud' },
    { title: 'another user\'s home', typed: '~bert/Cloud', home: { value: HOME } },
    { title: 'no usable home', typed: '~/Cloud', home: { value: 'Orbitfolio-Cloud' } },
    { title: 'an unknown home', typed: '~/Cloud', home: { error: 'kein Home' } },
  ];
  for (const c of cases) {
    const outcome = c.sent ? `signs in with ${c.sent}` : 'refuses';
    it(`${outcome} for ${c.title}`, async () => {
      const answers = { login: { hold: true }, default_local_folder: [{ value: HOME }, c.home || { error: 'not asked' }] };
      await withPage({ answers }, async ({ page }) => {
        await fillLogin(page, 'bert@firma.de', 'pw', c.typed);
        await page.click('#loginBtn');
        await h.settle(page);
        const v = await h.view(page);
        const asked = (await h.calls(page, 'default_local_folder')).length - 1;
        // Only the home shorthand needs the core's home directory.
        assert.equal(asked, /^~(\/|$)/.test(c.typed.trim()) ? 1 : 0);
        const sent = (await h.calls(page, 'login')).map((x) => x.args.localFolder);
        if (c.sent) {
          assert.deepEqual(sent, [c.sent]);
          assert.equal(v.localFolder, c.sent);
          assert.equal(v.loginStatus, 'Anmeldung läuft …');
        } else {
          assert.deepEqual(sent, []);
          assert.deepEqual(h.pick(v, ['localFolder', 'loginStatus', 'loginStatusClass', 'loginBtnDisabled']), {
            localFolder: c.typed, loginStatus: RELATIVE, loginStatusClass: 'status error', loginBtnDisabled: false,
          });
        }
      });
    });
  }
});

describe('browse button', () => {
  const cases = [
    { title: 'a chosen folder', answer: { value: '/data/Gewählt' }, folder: '/data/Gewählt', status: null },
    { title: 'a cancelled choice', answer: { value: null }, folder: '/home/user/Orbitfolio-Cloud', status: null },
    { title: 'a refused choice', answer: { error: 'Bitte einen lokalen Ordner wählen.' }, folder: '/home/user/Orbitfolio-Cloud', status: 'Fehler: Bitte einen lokalen Ordner wählen.' },
  ];
  for (const c of cases) {
    it(`asks the desktop's chooser, starting at the field's folder (${c.title})`, async () => {
      await withPage({ answers: { choose_folder: c.answer } }, async ({ page }) => {
        await page.click('#browseBtn');
        await h.settle(page);
        assert.deepEqual(await h.calls(page, 'choose_folder'), [
          { name: 'choose_folder', args: { current: '/home/user/Orbitfolio-Cloud' }, argc: 2 },
        ]);
        const v = await h.view(page);
        assert.deepEqual(h.pick(v, ['localFolder', 'loginStatus']), { localFolder: c.folder, loginStatus: c.status });
      });
    });
  }
});

describe('open folder button', () => {
  const cases = [
    { title: 'opened', answer: { value: null }, status: 'bereit' },
    { title: 'refused', answer: { error: 'Der Sync-Ordner ist nicht vorhanden: /x' }, status: 'Fehler: Der Sync-Ordner ist nicht vorhanden: /x' },
  ];
  for (const c of cases) {
    it(`asks the desktop to show the configured folder (${c.title})`, async () => {
      await withPage({ answers: { get_config: { value: h.SIGNED_IN }, open_folder: c.answer } }, async ({ page }) => {
        await page.click('#openFolderBtn');
        await h.settle(page);
        assert.deepEqual(await h.calls(page, 'open_folder'), [{ name: 'open_folder', args: null, argc: 1 }]);
        assert.equal((await h.view(page)).appStatus, c.status);
      });
    });
  }
});
