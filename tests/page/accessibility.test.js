'use strict';
// Screen-reader and contrast checks: axe-core over every state a user meets in both views,
// plus what axe cannot know, namely that the live regions and the progress bar follow the state.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let browser;
before(async () => {
  browser = await h.launch();
});
after(async () => {
  await browser.close();
});

// Every rule axe ships for WCAG 2.0/2.1 A and AA, plus its best practices (landmarks,
// headings); nothing experimental.
async function violations(page) {
  await page.evaluate(AXE_SOURCE);
  await page.evaluate(() => {
    window.__axeFound = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (r) => { window.__axeFound = r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`); },
      (e) => { window.__axeFound = ['axe failed: ' + e]; },
    );
  });
  // axe waits on timers, and the page's clock moves only when the test moves it.
  for (;;) {
    const found = await page.evaluate(() => window.__axeFound);
    if (found !== null) {
      return found;
    }
    await page.clock.runFor(50);
  }
}

const RUNNING = h.snapshot({
  running: true, phase: 'downloading', total: 40, processed: 12, skipped: 2, errors: 1, bytes: 3565158,
  current: 'company/Berichte/Q3 2024.pdf',
});

const STATES = [
  { title: 'login view', answers: {}, act: async () => {} },
  {
    title: 'login view with an error',
    answers: { login: { error: 'Ungültige Zugangsdaten' } },
    act: async (page) => {
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', 'falsch');
      await page.click('#loginBtn');
    },
  },
  {
    title: 'login view while signing in',
    answers: { login: { hold: true } },
    act: async (page) => {
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', 'geheim');
      await page.click('#loginBtn');
    },
  },
  { title: 'app view', answers: { get_config: { value: h.SIGNED_IN } }, act: async () => {} },
  {
    title: 'app view during a run with both badges',
    answers: { get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true }, sync_status: { value: RUNNING } },
    act: async (page) => page.click('#syncBtn'),
  },
  {
    title: 'app view after a failed run',
    answers: { get_config: { value: h.SIGNED_IN }, run_sync_now: { error: 'Dienst nicht erreichbar' }, sync_status: { value: h.snapshot({ phase: 'error', message: 'Dienst nicht erreichbar', errors: 3, skipped: 1 }) } },
    act: async (page) => page.click('#syncBtn'),
  },
];

// What the window tells about the background: a failure in plain words, recent activity with
// a conflict copy and its buttons.
const OVERVIEW = {
  state: 'Keine Verbindung zum Orbitfolio-Dienst – neuer Versuch in 30 Sekunden',
  last_success_at: 1893456000 - 120,
  now: 1893456000,
  last_error: 'Keine Verbindung zum Orbitfolio-Dienst – neuer Versuch in 30 Sekunden',
  activities: [
    { kind: 'Konfliktkopie', at: 1893455990, path: 'company/bericht.txt', copy: '/home/anna/Orbitfolio-Cloud/company/bericht.conflict-20300101000000.txt' },
    { kind: 'hochgeladen', at: 1893455980, path: 'user/7/notizen.md' },
    { kind: 'heruntergeladen', at: 1893455970, path: 'company/Berichte/Q3 2024.pdf' },
    { kind: 'ignoriert', at: 1893455960, path: 'lose.txt' },
  ],
};

STATES.push(
  {
    title: 'app view with activity and a failure',
    answers: { get_config: { value: h.SIGNED_IN }, sync_overview: { value: OVERVIEW } },
    act: async () => {},
  },
  {
    title: 'login view with a refusal explained',
    answers: {
      login: { error: 'Login fehlgeschlagen (401 Unauthorized): <html><body><h1>401</h1></body></html>' },
      explain_failure: { value: 'E-Mail-Adresse oder App-Passwort stimmt nicht – prüfe beide Angaben. Der Dienst meldet: 401' },
    },
    act: async (page) => {
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', 'falsch');
      await page.click('#loginBtn');
    },
  },
  {
    title: 'logout question',
    options: { dialogs: false },
    answers: { get_config: { value: h.SIGNED_IN } },
    act: async (page) => page.click('#logoutBtn'),
  },
);

describe('axe-core', () => {
  for (const scheme of ['light', 'dark']) {
    for (const s of STATES) {
      it(`finds nothing in the ${s.title} (${scheme})`, async () => {
        const { page } = await h.openPage(browser, Object.assign({ answers: s.answers }, s.options));
        await page.emulateMedia({ colorScheme: scheme });
        await s.act(page);
        await h.settle(page);
        assert.deepEqual(await violations(page), []);
        await page.emulateMedia({ colorScheme: 'light' });
      });
    }
  }
});

function liveRegions(page) {
  return page.evaluate(() => ['loginStatus', 'appStatus'].map((id) => document.getElementById(id).getAttribute('role')));
}

describe('live regions', () => {
  const cases = [
    { title: 'a refused form', answers: {}, password: '', roles: ['alert', 'status'] },
    { title: 'a login under way', answers: { login: { hold: true } }, password: 'pw', roles: ['status', 'status'] },
    { title: 'a failed login', answers: { login: { error: 'nein' } }, password: 'pw', roles: ['alert', 'status'] },
  ];
  for (const c of cases) {
    it(`announce ${c.title} with the urgency it needs`, async () => {
      const { page } = await h.openPage(browser, { answers: c.answers });
      await page.fill('#email', 'a@b.de');
      await page.fill('#appPassword', c.password);
      await page.click('#loginBtn');
      await h.settle(page);
      assert.deepEqual(await liveRegions(page), c.roles);
    });
  }

  it('goes back to a polite status after an error', async () => {
    const { page } = await h.openPage(browser, { answers: { login: [{ error: 'nein' }, { hold: true }] } });
    await page.fill('#email', 'a@b.de');
    await page.fill('#appPassword', 'pw');
    await page.click('#loginBtn');
    await h.settle(page);
    await page.click('#loginBtn');
    await h.settle(page);
    assert.deepEqual(await liveRegions(page), ['status', 'status']);
  });
});

describe('progress bar', () => {
  const cases = [
    [h.snapshot({ running: true, phase: 'downloading', total: 8, processed: 1 }), '13'],
    [h.snapshot({ running: true, phase: 'downloading' }), '5'],
    [h.snapshot({ phase: 'done', total: 3, processed: 3 }), '100'],
    [h.snapshot({ phase: 'cancelled' }), '0'],
  ];
  it('tells its value as the fill shows it', async () => {
    const { page } = await h.openPage(browser, { answers: { get_config: { value: h.SIGNED_IN } } });
    for (const [snap, now] of cases) {
      const bar = await page.evaluate((s) => {
        renderStatus(s);
        const e = document.querySelector('[role=progressbar]');
        return [e.getAttribute('aria-valuenow'), e.getAttribute('aria-valuemin'), e.getAttribute('aria-valuemax'), document.getElementById('progressFill').style.width];
      }, snap);
      assert.deepEqual(bar, [now, '0', '100', now + '%']);
    }
  });

  it('starts a new run at 0', async () => {
    const { page } = await h.openPage(browser, { answers: { get_config: { value: h.SIGNED_IN }, run_sync_now: { hold: true }, sync_status: { hold: true } } });
    await page.evaluate(() => renderStatus({ running: false, phase: 'done', total: 1, processed: 1 }));
    await page.click('#syncBtn');
    await h.settle(page);
    assert.equal(await page.getAttribute('[role=progressbar]', 'aria-valuenow'), '0');
  });
});
