'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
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

function squash(text) {
  return text.replace(/\s+/g, ' ').trim();
}

describe('document', () => {
  it('carries the built-in host exactly once, inside serverHost', () => {
    const source = fs.readFileSync(h.PAGE_FILE, 'utf8');
    assert.equal(source.split(h.BUILT_IN_HOST).length - 1, 1);
    assert.equal(source.split('<span id="serverHost">cloud.orbitfolio.example</span>').length - 1, 1);
  });

  it('loads nothing but itself and shows the mandated texts', async () => {
    await withPage({}, async ({ page, log, url }) => {
      assert.deepEqual(log.requests, [url]);
      const doc = await page.evaluate(() => {
        const text = (sel) => document.querySelector(sel).textContent;
        const attrs = (id) => {
          const e = document.getElementById(id);
          return [e.type, e.getAttribute('autocomplete'), e.placeholder];
        };
        return {
          title: document.title,
          lang: document.documentElement.lang,
          charset: document.characterSet,
          h1: text('h1'),
          subtitle: text('.subtitle'),
          labels: [...document.querySelectorAll('#loginView label')].map((l) => l.textContent),
          boundLabels: [...document.querySelectorAll('label')].map((l) => l.control && l.control.id),
          inputs: [attrs('email'), attrs('appPassword'), attrs('localFolder')],
          loginInfo: [...document.querySelectorAll('#loginView .info')].map((e) => e.textContent),
          appInfo: [...document.querySelectorAll('#appView .info')].map((e) => e.textContent),
          folderLine: document.getElementById('meFolder').parentElement.textContent,
          buttons: [...document.querySelectorAll('button')].map((b) => [b.id, b.className, b.textContent]),
          bold: document.querySelector('#loginView b').textContent,
          codes: [...document.querySelectorAll('code')].map((c) => c.textContent),
          externals: document.querySelectorAll(
            'link, img, iframe, script[src], meta[http-equiv]:not([http-equiv="Content-Security-Policy"])').length,
          // The policy lets nothing load and only the page's own inline script run.
          policy: [...document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]')]
            .map((m) => m.content.split(';').map((d) => d.trim().split(' ')[0] + ' ' + (d.trim().split(' ')[1] || '').slice(0, 8))),
        };
      });
      assert.deepEqual(
        { ...doc, loginInfo: doc.loginInfo.map(squash), appInfo: doc.appInfo.map(squash), folderLine: squash(doc.folderLine) },
        {
          title: 'Orbitfolio Cloud Sync',
          lang: 'de',
          charset: 'UTF-8',
          h1: 'Orbitfolio Cloud Sync',
          // Signed out, the line does not claim a connection.
          subtitle: 'Anmeldung bei cloud.orbitfolio.example',
          labels: ['E-Mail', 'App-Passwort', 'Lokaler Sync-Ordner'],
          boundLabels: ['email', 'appPassword', 'localFolder'],
          inputs: [
            ['email', 'username', 'name@firma.de'],
            ['password', 'current-password', 'im Web generiert'],
            ['text', null, '/home/user/Orbitfolio-Cloud'],
          ],
          loginInfo: [
            'Melde dich mit deiner E-Mail-Adresse und einem App-Passwort an. App-Passwörter erstellst du im Web unter Cloud → Geräte verbinden → App-Passwort & Mount.',
            'Hier werden die Cloud-Dateien gespiegelt – kann später nicht ohne Re-Sync geändert werden.',
          ],
          appInfo: [
            'Im Sync-Ordner gibt es zwei Bereiche: company/ (firmenweit) und user/<ID>/ (persönlich). Nur Dateien innerhalb dieser beiden Unterordner werden hochgeladen.',
            'Die App läuft im Hintergrund weiter, auch wenn du das Fenster schließt (Tray-Icon in der Systemleiste). Über das Tray-Menü kannst du sie wieder öffnen oder ganz beenden.',
          ],
          folderLine: 'Sync-Ordner: –',
          buttons: [
            ['browseBtn', 'secondary', 'Durchsuchen …'],
            ['loginBtn', 'primary', 'Anmelden & Sync starten'],
            ['openFolderBtn', 'secondary', 'Ordner öffnen'],
            ['syncBtn', 'primary', 'Jetzt synchronisieren'],
            ['cancelBtn', 'secondary hidden', 'Abbrechen'],
            ['logoutBtn', 'secondary', 'Abmelden'],
            // The logout question, asked in the page instead of with confirm().
            ['logoutConfirm', 'primary', 'Ja, abmelden'],
            ['logoutCancel', 'secondary', 'Abbrechen'],
          ],
          bold: 'App-Passwort',
          codes: ['Cloud → Geräte verbinden → App-Passwort & Mount', '–', 'company/', 'user/<ID>/'],
          externals: 0,
          policy: [[
            "default-src 'none'", "script-src 'sha256-", "style-src 'unsafe-", "frame-src 'none'",
            "child-src 'none'", "worker-src 'none'", "object-src 'none'", "base-uri 'none'", "form-action 'none'",
          ]],
        },
      );
    });
  });
});

describe('missing command bridge', () => {
  for (const shape of ['none', 'noCore', 'invokeNotFunction']) {
    it(`shows the banner and stays inert (${shape})`, async () => {
      await withPage({ shape }, async ({ page, log }) => {
        await page.fill('#email', 'a@b.de');
        await page.click('#loginBtn');
        const state = await page.evaluate(() => {
          const first = document.body.firstElementChild;
          return {
            firstIsBanner: document.body.firstChild === first,
            className: first.className,
            text: first.textContent,
            banners: document.querySelectorAll('.status.error').length,
          };
        });
        assert.equal(state.firstIsBanner, true);
        assert.equal(state.className, 'status error');
        assert.match(state.text, /^\S.* Bitte App-Version aktualisieren\.$/);
        assert.equal(state.banners, 1);
        const v = await h.view(page);
        assert.deepEqual(h.pick(v, ['loginView', 'appView', 'loginStatus', 'serverHost', 'localFolder']), {
          loginView: true, appView: false, loginStatus: null, serverHost: h.BUILT_IN_HOST, localFolder: '',
        });
        assert.deepEqual(await h.calls(page), []);
        assert.equal(log.pageErrors.length, 1);
      });
    });
  }
});

describe('start-up', () => {
  const signedIn = [
    {
      title: 'full record',
      config: h.SIGNED_IN,
      name: 'Anna Beispiel',
      customer: 'Beispiel GmbH · Kunden-ID: 4711',
    },
    {
      title: 'no display or customer name',
      config: { ...h.SIGNED_IN, display_name: '', customer_name: '' },
      name: 'anna@firma.de',
      customer: 'Kunden-ID: 4711',
    },
    {
      title: 'null names',
      config: { ...h.SIGNED_IN, display_name: null, customer_name: null },
      name: 'anna@firma.de',
      customer: 'Kunden-ID: 4711',
    },
  ];
  for (const c of signedIn) {
    it(`opens the app view when signed in (${c.title})`, async () => {
      await withPage({ answers: { get_config: { value: c.config } } }, async ({ page }) => {
        await page.clock.runFor(3000);
        await h.settle(page);
        const v = await h.view(page);
        assert.deepEqual(
          h.pick(v, ['loginView', 'appView', 'name', 'customer', 'folder', 'appStatus', 'progress', 'syncBtn', 'cancelBtn']),
          {
            loginView: false, appView: true, name: c.name, customer: c.customer,
            folder: '/home/anna/Orbitfolio-Cloud', appStatus: 'bereit', progress: false, syncBtn: true, cancelBtn: false,
          },
        );
        // The background overview is asked for on its own timer; the start-up calls are these.
        const made = (await h.calls(page)).filter((x) => x.name !== 'sync_overview');
        assert.deepEqual(made.map((x) => [x.name, x.argc]), [['server_url', 1], ['get_config', 1]]);
      });
    });
  }

  // A folder that is still configured (after a logout) is offered instead of the suggestion.
  const SUGGESTED = '/home/user/Orbitfolio-Cloud';
  const CONFIGURED = h.SIGNED_IN.local_folder;
  const incomplete = [
    ['customer_id 0', { ...h.SIGNED_IN, customer_id: 0 }, CONFIGURED],
    ['empty username', { ...h.SIGNED_IN, username: '' }, CONFIGURED],
    ['empty local_folder', { ...h.SIGNED_IN, local_folder: '' }, SUGGESTED],
    ['fresh record', h.NOT_SIGNED_IN, SUGGESTED],
    ['fields absent', {}, SUGGESTED],
  ];
  for (const [title, config, folder] of incomplete) {
    it(`opens the login view with the configured or suggested folder (${title})`, async () => {
      await withPage({ answers: { get_config: { value: config } } }, async ({ page }) => {
        const v = await h.view(page);
        assert.deepEqual(h.pick(v, ['loginView', 'appView', 'loginStatus', 'localFolder']), {
          loginView: true, appView: false, loginStatus: null, localFolder: folder,
        });
        const asked = folder === SUGGESTED ? ['default_local_folder'] : [];
        assert.deepEqual(await h.callNames(page), ['server_url', 'get_config', ...asked]);
      });
    });
  }

  it('keeps a folder typed before the suggestion arrives', async () => {
    await withPage({ answers: { default_local_folder: { hold: true } } }, async ({ page }) => {
      await page.fill('#localFolder', '/data/meine-cloud');
      await h.release(page, 'default_local_folder', { value: '/home/user/Orbitfolio-Cloud' });
      const v = await h.view(page);
      assert.equal(v.localFolder, '/data/meine-cloud');
      assert.equal(v.loginView, true);
    });
  });

  const suggestions = [
    { title: 'empty suggestion', answer: { value: '' }, folder: '', warnings: [] },
    { title: 'failing suggestion', answer: { error: 'kein Home' }, folder: '', warnings: ['default_local_folder failed kein Home'] },
  ];
  for (const c of suggestions) {
    it(`leaves the folder empty on an ${c.title}`, async () => {
      await withPage({ answers: { default_local_folder: c.answer } }, async ({ page, log }) => {
        const v = await h.view(page);
        assert.deepEqual(h.pick(v, ['loginView', 'appView', 'loginStatus', 'localFolder']), {
          loginView: true, appView: false, loginStatus: null, localFolder: c.folder,
        });
        assert.deepEqual(log.console.filter((m) => m.type === 'warning').map((m) => m.text), c.warnings);
        assert.deepEqual(log.pageErrors, []);
      });
    });
  }

  const hosts = [
    ['https://sync.example.org/', 'sync.example.org'],
    ['https://sync.example.org:8443/api/v1', 'sync.example.org:8443'],
    ['https://sync.example.org:443/', 'sync.example.org'],
    ['http://10.0.0.5:80', '10.0.0.5'],
    ['http://10.0.0.5:8080', '10.0.0.5:8080'],
    ['http://[::1]:9000/', '[::1]:9000'],
    ['keine Adresse', h.BUILT_IN_HOST],
    ['', h.BUILT_IN_HOST],
  ];
  for (const [url, host] of hosts) {
    it(`shows host ${host} for server_url ${JSON.stringify(url)}`, async () => {
      await withPage({ answers: { server_url: { value: url } } }, async ({ page }) => {
        assert.equal((await h.view(page)).serverHost, host);
        assert.deepEqual(await h.callNames(page), ['server_url', 'get_config', 'default_local_folder']);
      });
    });
  }

  it('keeps the built-in host and carries on when server_url fails', async () => {
    await withPage({ answers: { server_url: { error: 'kaputt' }, get_config: { value: h.SIGNED_IN } } }, async ({ page, log }) => {
      const v = await h.view(page);
      assert.equal(v.serverHost, h.BUILT_IN_HOST);
      assert.equal(v.appView, true);
      assert.deepEqual(log.pageErrors, []);
    });
  });

  it('waits for server_url before asking for the configuration', async () => {
    await withPage({ answers: { server_url: { hold: true } } }, async ({ page }) => {
      assert.deepEqual(await h.callNames(page), ['server_url']);
      await h.release(page, 'server_url', { value: 'https://a.example:1/' });
      assert.deepEqual(await h.callNames(page), ['server_url', 'get_config', 'default_local_folder']);
    });
  });

  it('stops with the page as loaded when get_config fails', async () => {
    await withPage({ answers: { get_config: { error: 'config kaputt' } } }, async ({ page, log }) => {
      const v = await h.view(page);
      assert.deepEqual(h.pick(v, ['loginView', 'appView', 'loginStatus', 'localFolder']), {
        loginView: true, appView: false, loginStatus: null, localFolder: '',
      });
      assert.deepEqual(await h.callNames(page), ['server_url', 'get_config']);
      assert.equal(log.pageErrors.length, 1);
      assert.match(log.pageErrors[0], /config kaputt/);
    });
  });
});
