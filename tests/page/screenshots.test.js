'use strict';
// Renders the two views at the window's size and saves them under artifacts/
// for a person to look at; the checks here only guard what a picture cannot
// show reliably: that nothing spills out sideways.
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

async function noSidewaysOverflow(page) {
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in a ${widths[1]} px window`);
}

describe('screenshots at 600 × 540', () => {
  it('login view', async () => {
    const { page } = await h.openPage(browser, {});
    await page.fill('#email', 'anna@firma.de');
    await page.fill('#appPassword', 'abcd-efgh-ijkl');
    await noSidewaysOverflow(page);
    await h.saveScreenshot(page, 'login-view.png');
  });

  it('login view with an error', async () => {
    const { page } = await h.openPage(browser, { answers: { login: { error: 'Ungültige Zugangsdaten' } } });
    await page.fill('#email', 'anna@firma.de');
    await page.fill('#appPassword', 'falsch');
    await page.click('#loginBtn');
    await h.settle(page);
    // The picture is only worth keeping if it shows the failure, in its error style, with the
    // entries kept and the message inside the window's width.
    assert.deepEqual(
      h.pick(await h.view(page), ['loginView', 'loginStatus', 'loginStatusClass', 'email']),
      { loginView: true, loginStatus: 'Fehler: Ungültige Zugangsdaten', loginStatusClass: 'status error', email: 'anna@firma.de' },
    );
    const box = await page.locator('#loginStatus').boundingBox();
    const width = await page.evaluate(() => window.innerWidth);
    assert.ok(box && box.height > 0 && box.x >= 0 && box.x + box.width <= width,
      `the message lies at ${JSON.stringify(box)} in a ${width} px window`);
    await noSidewaysOverflow(page);
    await h.saveScreenshot(page, 'login-error.png');
  });

  it('app view during a running sync', async () => {
    const { page } = await h.openPage(browser, {
      answers: {
        get_config: { value: h.SIGNED_IN },
        run_sync_now: { hold: true },
        sync_status: {
          value: h.snapshot({
            running: true, phase: 'downloading', total: 40, processed: 12, skipped: 2, errors: 1, bytes: 3565158,
            current: 'company/Vertrieb/Angebote/2024/Angebot-Beispiel-GmbH-Rahmenvertrag-final-v3.pdf',
          }),
        },
      },
    });
    await page.click('#syncBtn');
    await h.settle(page);
    await noSidewaysOverflow(page);
    await h.saveScreenshot(page, 'app-running.png');
  });
});
