'use strict';
// Shared driver for the page tests: one Chromium per test file, a fresh
// context per page, and a scripted stand-in for the core's command bridge.

const path = require('node:path');
const fs = require('node:fs');
const { pathToFileURL } = require('node:url');
const { chromium } = require('playwright-core');

const PAGE_FILE = path.resolve(__dirname, '..', '..', 'ui', 'index.html');
const PAGE_URL = pathToFileURL(PAGE_FILE).href;
const ARTIFACTS = path.join(__dirname, 'artifacts');
const BUILT_IN_HOST = 'cloud.orbitfolio.example';

const CHROMIUM_ARGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const SIGNED_IN = {
  customer_id: 4711,
  username: 'anna@firma.de',
  display_name: 'Anna Beispiel',
  customer_name: 'Beispiel GmbH',
  local_folder: '/home/anna/Orbitfolio-Cloud',
  sync_company: true,
  sync_user: true,
  last_seen_revision: 0,
};

const NOT_SIGNED_IN = {
  customer_id: 0,
  username: '',
  display_name: '',
  customer_name: '',
  local_folder: '',
  sync_company: true,
  sync_user: true,
  last_seen_revision: 0,
};

const IDLE = {
  running: false, phase: 'idle', total: 0, processed: 0, skipped: 0, errors: 0,
  bytes: 0, current: '', message: '',
};

function snapshot(fields) {
  return Object.assign({}, IDLE, fields);
}

function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

// Runs inside the page before its own script, taking its script from the
// page address (?bridge=JSON), so one browser page serves many tests. Each
// command's answer is a plan or a list of plans consumed one per call (the
// last one repeats):
//   { value }            resolve with a JSON copy of value
//   { error }            reject with error as given
//   { hold: true }       stay pending until released from the test
//   { delay, ... }       settle after delay ms of the page's (fake) clock
// Commands without an entry are refused, as the core refuses unknown names.
function installFakeBridge() {
  const cfg = JSON.parse(new URLSearchParams(location.search).get('bridge') || '{}');
  const answers = Object.assign({}, cfg.answers);
  const served = {};
  const calls = [];
  const held = [];

  function planFor(name) {
    const entry = answers[name];
    if (entry === undefined) {
      return { error: 'unknown command: ' + name };
    }
    if (!Array.isArray(entry)) {
      return entry;
    }
    const i = served[name] || 0;
    served[name] = i + 1;
    return entry[Math.min(i, entry.length - 1)];
  }

  function settle(plan, resolve, reject) {
    if ('error' in plan) {
      reject(plan.error);
    } else {
      resolve(plan.value === undefined ? undefined : JSON.parse(JSON.stringify(plan.value)));
    }
  }

  const fake = {
    calls,
    held,
    release(name, outcome) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) {
        throw new Error('no held call of ' + name);
      }
      const h = held.splice(i, 1)[0];
      settle(outcome, h.resolve, h.reject);
    },
  };
  Object.defineProperty(window, '__fake', { value: fake });

  // The page asks before a logout with its own dialog (role alertdialog): answer it as the
  // test says, the way a user would, and record what it asked.
  if (cfg.answerDialogs) {
    new MutationObserver(() => {
      const dialog = document.getElementById('logoutDialog');
      if (!dialog || dialog.classList.contains('hidden') || dialog.dataset.answered === '1') {
        if (dialog && dialog.classList.contains('hidden')) {
          delete dialog.dataset.answered;
        }
        return;
      }
      dialog.dataset.answered = '1';
      const box = dialog.querySelector('[role="alertdialog"]');
      window.__recordDialog({
        type: box.getAttribute('role'),
        message: document.getElementById(box.getAttribute('aria-describedby')).textContent,
      });
      document.getElementById(cfg.confirm ? 'logoutConfirm' : 'logoutCancel').click();
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
  }

  if (cfg.shape === 'none') {
    return;
  }
  const core = {
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), argc: arguments.length });
      const plan = planFor(name);
      return new Promise((resolve, reject) => {
        if (plan.hold) {
          held.push({ name, resolve, reject });
        } else if (plan.delay) {
          setTimeout(() => settle(plan, resolve, reject), plan.delay);
        } else {
          settle(plan, resolve, reject);
        }
      });
    },
  };
  if (cfg.shape === 'noCore') {
    window.__ORBITFOLIO__ = { invoke: core.invoke };
  } else if (cfg.shape === 'invokeNotFunction') {
    window.__ORBITFOLIO__ = { core: { invoke: 'invoke' } };
  } else {
    window.__ORBITFOLIO__ = { core };
  }
}

// One page per browser, reused by loading the page afresh for each test:
// opening a new page costs several times more than loading one.
const slots = new WeakMap();

async function slotFor(browser) {
  let slot = slots.get(browser);
  if (slot) {
    return slot;
  }
  const context = await browser.newContext({ viewport: { width: 600, height: 540 } });
  const page = await context.newPage();
  slot = { page, confirm: false, log: null };
  page.on('console', (m) => slot.log.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => slot.log.pageErrors.push(String(e && e.message)));
  page.on('request', (r) => slot.log.requests.push(r.url()));
  page.on('dialog', (d) => {
    slot.log.dialogs.push({ type: d.type(), message: d.message() });
    return slot.confirm ? d.accept() : d.dismiss();
  });
  await page.exposeFunction('__recordDialog', (d) => {
    slot.log.dialogs.push(d);
  });
  // The clock stays paused, so timers fire only when a test moves it with runFor.
  const start = Date.UTC(2030, 0, 1);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60000);
  await page.addInitScript(installFakeBridge);
  slots.set(browser, slot);
  return slot;
}

// Loads the page with the given answers. Options:
//   answers   command → plan (see installFakeBridge); defaults start signed out
//   shape     'full' | 'none' | 'noCore' | 'invokeNotFunction'
//   confirm   true accepts, false declines the confirmation dialog (the page's own)
//   dialogs   false leaves the page's own dialog open for the test to drive
async function openPage(browser, opts) {
  const options = Object.assign({ shape: 'full', confirm: false, dialogs: true }, opts);
  const answers = Object.assign({
    server_url: { value: 'https://' + BUILT_IN_HOST + '/' },
    get_config: { value: NOT_SIGNED_IN },
    default_local_folder: { value: '/home/user/Orbitfolio-Cloud' },
  }, options.answers);

  const slot = await slotFor(browser);
  slot.confirm = options.confirm;
  slot.log = { console: [], pageErrors: [], requests: [], dialogs: [] };
  const url = PAGE_URL + '?bridge=' + encodeURIComponent(JSON.stringify({
    shape: options.shape, answers, confirm: options.confirm, answerDialogs: options.dialogs,
  }));
  await slot.page.goto(url);
  await settle(slot.page);
  return { page: slot.page, log: slot.log, url };
}

// Lets every answer that is already due reach the page's handlers: a
// message-channel round trip runs after all queued promise reactions and
// is not driven by the fake clock.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(0);
  }));
}

function calls(page, name) {
  return page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
}

async function callNames(page) {
  return (await calls(page)).map((c) => c.name);
}

async function release(page, name, outcome) {
  await page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]);
  await settle(page);
}

// What the user sees of the page's state, in one read.
function view(page) {
  return page.evaluate(() => {
    const byId = (i) => document.getElementById(i);
    const isHidden = (i) => byId(i).classList.contains('hidden');
    return {
      loginView: !isHidden('loginView'),
      appView: !isHidden('appView'),
      loginStatus: isHidden('loginStatus') ? null : byId('loginStatus').textContent,
      loginStatusClass: byId('loginStatus').className,
      loginBtnDisabled: byId('loginBtn').disabled,
      email: byId('email').value,
      appPassword: byId('appPassword').value,
      localFolder: byId('localFolder').value,
      serverHost: byId('serverHost').textContent,
      name: byId('meDisplayName').textContent,
      customer: byId('meCustomer').textContent,
      folder: byId('meFolder').textContent,
      appStatus: byId('appStatus').textContent,
      progress: !isHidden('progressWrap'),
      syncBtn: !isHidden('syncBtn'),
      cancelBtn: !isHidden('cancelBtn'),
      cancelDisabled: byId('cancelBtn').disabled,
      fill: byId('progressFill').style.width,
      counts: byId('progressCounts').textContent,
      badges: byId('progressBadges').innerHTML,
      current: byId('progressCurrent').textContent,
    };
  });
}

function pick(obj, keys) {
  const out = {};
  for (const k of keys) {
    out[k] = obj[k];
  }
  return out;
}

function saveScreenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: path.join(ARTIFACTS, name), animations: 'disabled' });
}

module.exports = {
  PAGE_FILE, PAGE_URL, BUILT_IN_HOST, SIGNED_IN, NOT_SIGNED_IN, IDLE,
  snapshot, launch, openPage, settle, calls, callNames, release,
  view, pick, saveScreenshot,
};
