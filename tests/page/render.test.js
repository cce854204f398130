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

const BEFORE = 'vorher';
const WARN2 = '<span class="badge warn">2 übersprungen</span>';
const ERR1 = '<span class="badge err">1 Fehler</span>';

// Each row: snapshot fields over the idle snapshot, then what the page shows.
// appStatus BEFORE means rendering left it alone.
const SNAPSHOTS = [
  {
    title: 'fresh idle',
    snap: {},
    show: { progress: false, syncBtn: true, cancelBtn: false, fill: '0%', counts: '0 · bereit', badges: '', current: '', appStatus: BEFORE },
  },
  {
    title: 'running download with bytes and path',
    snap: { running: true, phase: 'downloading', total: 40, processed: 12, bytes: 3565158, current: 'company/Berichte/Q3 2024.pdf' },
    show: { progress: true, syncBtn: false, cancelBtn: true, fill: '30%', counts: '12 / 40 · lädt herunter · 3.4 MB', badges: '', current: 'company/Berichte/Q3 2024.pdf', appStatus: BEFORE },
  },
  {
    title: 'half a percent rounds up',
    snap: { running: true, phase: 'uploading', total: 8, processed: 1 },
    show: { fill: '13%', counts: '1 / 8 · lädt hoch', appStatus: BEFORE },
  },
  {
    title: 'quotient first, then times 100',
    snap: { running: true, phase: 'uploading', total: 200, processed: 29 },
    show: { fill: '14%', counts: '29 / 200 · lädt hoch' },
  },
  {
    title: 'running without a total',
    snap: { running: true, phase: 'downloading', processed: 7 },
    show: { progress: true, fill: '5%', counts: '7 · lädt herunter', appStatus: BEFORE },
  },
  {
    title: 'running with counters absent',
    snap: { running: true, phase: 'downloading', total: undefined, processed: undefined, skipped: undefined, errors: undefined, bytes: undefined, current: undefined },
    show: { fill: '5%', counts: '0 · lädt herunter', badges: '', current: '' },
  },
  {
    title: 'more processed than total',
    snap: { running: true, phase: 'uploading', total: 10, processed: 15 },
    show: { fill: '100%', counts: '15 / 10 · lädt hoch' },
  },
  {
    title: 'running while still idle',
    snap: { running: true, phase: 'idle' },
    show: { progress: true, syncBtn: false, cancelBtn: true, fill: '5%', counts: '0 · bereit', appStatus: BEFORE },
  },
  {
    title: 'both badges',
    snap: { running: true, phase: 'downloading', total: 5, processed: 3, skipped: 2, errors: 1 },
    show: { badges: WARN2 + ' ' + ERR1 },
  },
  {
    title: 'errors badge alone',
    snap: { running: true, phase: 'downloading', errors: 1 },
    show: { badges: ERR1 },
  },
  {
    title: 'skipped badge alone',
    snap: { running: true, phase: 'downloading', skipped: 2 },
    show: { badges: WARN2 },
  },
  {
    title: 'done without counts',
    snap: { phase: 'done' },
    show: { progress: true, syncBtn: true, cancelBtn: false, fill: '0%', counts: '0 · fertig', appStatus: 'Synchronisation abgeschlossen' },
  },
  {
    title: 'done with counts and bytes',
    snap: { phase: 'done', total: 3, processed: 3, bytes: 1536 },
    show: { fill: '100%', counts: '3 / 3 · fertig · 1.5 KB', appStatus: 'Synchronisation abgeschlossen (3 verarbeitet, 0 übersprungen, 0 Fehler)' },
  },
  {
    title: 'done with only skipped set',
    snap: { phase: 'done', skipped: 4 },
    show: { appStatus: 'Synchronisation abgeschlossen (0 verarbeitet, 4 übersprungen, 0 Fehler)' },
  },
  {
    title: 'error without message',
    snap: { phase: 'error' },
    show: { counts: '0 · Fehler', appStatus: 'Fehler: unbekannt' },
  },
  {
    title: 'error with message and counts',
    snap: { phase: 'error', total: 9, processed: 5, errors: 2, message: 'changes failed: 401' },
    show: { fill: '56%', counts: '5 / 9 · Fehler', appStatus: 'Fehler: changes failed: 401 (5 verarbeitet, 0 übersprungen, 2 Fehler)' },
  },
  {
    title: 'cancelled',
    snap: { phase: 'cancelled', total: 10, processed: 3, skipped: 1 },
    show: { fill: '30%', counts: '3 / 10 · abgebrochen', appStatus: 'Abgebrochen. (3 verarbeitet, 1 übersprungen, 0 Fehler)' },
  },
  {
    title: 'unknown phase, finished',
    snap: { phase: 'paused', processed: 2 },
    show: { progress: true, counts: '2 · paused', appStatus: 'paused (2 verarbeitet, 0 übersprungen, 0 Fehler)' },
  },
  {
    title: 'unknown phase named like an object property',
    snap: { phase: 'toString' },
    show: { counts: '0 · toString', appStatus: 'toString' },
  },
  {
    title: 'unknown phase while running',
    snap: { running: true, phase: 'verifying' },
    show: { counts: '0 · verifying', appStatus: BEFORE },
  },
  {
    title: 'empty phase, not running',
    snap: { phase: '' },
    show: { progress: true, syncBtn: true, cancelBtn: false, counts: '0 · ', appStatus: BEFORE },
  },
];

describe('renderStatus', () => {
  let opened;
  before(async () => {
    opened = await h.openPage(browser, { answers: { get_config: { value: h.SIGNED_IN } } });
  });
  for (const c of SNAPSHOTS) {
    it(c.title, async () => {
      const { page } = opened;
      const snap = { ...h.IDLE, ...c.snap };
      // Start every row from a state unlike its expectation: a busy run with badges.
      await page.evaluate((s) => {
        renderStatus({ running: true, phase: 'uploading', total: 3, processed: 1, skipped: 9, errors: 9, bytes: 5, current: 'alt' });
        document.getElementById('appStatus').textContent = s;
      }, BEFORE);
      await page.evaluate((s) => renderStatus(s), snap);
      const v = await h.view(page);
      assert.deepEqual(h.pick(v, Object.keys(c.show)), c.show);
    });
  }
});

describe('fmtBytes', () => {
  let opened;
  before(async () => {
    opened = await h.openPage(browser, {});
  });
  const KB = 1024;
  const rows = [
    [undefined, '0 B'],
    [null, '0 B'],
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [KB, '1.0 KB'],
    [1075, '1.0 KB'],
    [1076, '1.1 KB'],
    [1152, '1.1 KB'],
    [1280, '1.3 KB'],
    [1536, '1.5 KB'],
    [1792, '1.8 KB'],
    [KB * KB - 1, '1024.0 KB'],
    [KB * KB, '1.0 MB'],
    [3565158, '3.4 MB'],
    [3.5 * KB ** 3, '3.5 GB'],
    [KB ** 4, '1.0 TB'],
    [1.25 * KB ** 4, '1.3 TB'],
    [1234567 * KB ** 4, '1234567.0 TB'],
    [5 * KB ** 5, '5120.0 TB'],
  ];
  it('formats byte counts', async () => {
    // undefined does not survive the trip into the page, so it travels as a marker.
    const inputs = rows.map(([v]) => (v === undefined ? 'undefined' : v));
    const got = await opened.page.evaluate((values) => values.map((v) => fmtBytes(v === 'undefined' ? undefined : v)), inputs);
    assert.deepEqual(inputs.map((v, i) => [v, got[i]]), rows.map(([, text], i) => [inputs[i], text]));
  });
});

describe('text from the core is never markup', () => {
  const MARKUP = '<img src="x" onerror="window.__ran = true">';
  it('shows names, paths and messages literally', async () => {
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: {
          value: { ...h.SIGNED_IN, display_name: MARKUP, customer_name: '<i>Firma</i>', local_folder: '/home/<b>x</b>' },
        },
        run_sync_now: { value: 'OK' },
        sync_status: [
          { value: h.snapshot({ running: true, phase: '<u>p</u>', current: 'company/' + MARKUP }) },
          { value: h.snapshot({ phase: 'error', message: MARKUP }) },
        ],
      },
    });
    await page.click('#syncBtn');
    await h.settle(page);
    let v = await h.view(page);
    assert.deepEqual(h.pick(v, ['name', 'customer', 'folder', 'counts', 'current']), {
      name: MARKUP,
      customer: '<i>Firma</i> · Kunden-ID: 4711',
      folder: '/home/<b>x</b>',
      counts: '0 · <u>p</u>',
      current: 'company/' + MARKUP,
    });
    await page.clock.runFor(500);
    await h.settle(page);
    v = await h.view(page);
    assert.equal(v.appStatus, 'Fehler: ' + MARKUP);
    const injected = await page.evaluate(() => ({
      ran: window.__ran === true,
      elements: document.querySelectorAll('img, i, b:not(#loginView b), u').length,
    }));
    assert.deepEqual(injected, { ran: false, elements: 0 });
  });
});
