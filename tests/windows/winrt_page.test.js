// The page's own Scan and Start, in headless Chromium, against the Windows
// program under wine streaming from the fake strap of fake_winrt.dll. Run by
// smoke.py in its wine prefix, with the fake registered:
//   node winrt_page.test.js PROGRAM
// PROGRAM is a script that runs the .exe under wine; ZQW_WINE_ENV holds (as
// JSON) the environment it needs: WINEPREFIX, HOME and the fake's folder.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, query } = require('../web/lib');

const wineEnv = JSON.parse(process.env.ZQW_WINE_ENV || '{}');
let tab, page;
const shared = sharedServerAndBrowser({ env: wineEnv, home: wineEnv.HOME, timeoutMs: 120000 }, async ({ browser, server }) => {
  tab = await openPage(browser);
  page = tab.page;
  await page.goto(server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null, null, 60000);
});
after(() => {
  assert.deepEqual(tab ? tab.problems : [], [], 'console errors or uncaught exceptions');
});

test('Scan lists the fake strap and the lamp; Start streams the strap\'s ECG under wine', async () => {
  assert.ok(shared.server, 'the program is up');
  await page.click('#scanBtn');
  await until(page, () => !document.getElementById('scanBtn').disabled, null, 60000);
  const options = await page.$$eval('#deviceSel option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(options, ['Polar H10 A1B2C3D4  \u2014  E4:2F:1A:B2:C3:D4', 'Desk Lamp  \u2014  0A:0B:0C:0D:0E:0F']);
  assert.equal(await page.textContent('#scanHint'), 'Found 2 device(s). Select your Polar H10.');
  assert.equal(await page.inputValue('#deviceSel'), 'E4:2F:1A:B2:C3:D4');

  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden, null, 30000);
  const start = query(tab.paths().find((p) => p.startsWith('/start_live')));
  assert.equal(start.address, 'E4:2F:1A:B2:C3:D4');
  await until(page, () => document.getElementById('liveHint').textContent === 'Bluetooth: Streaming ECG\u2026', null, 30000);
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 3, null, 30000);
  await until(page, () => document.getElementById('hrVal').textContent !== '\u2013', null, 30000);
  const hr = Number(await page.textContent('#hrVal'));
  assert.ok(hr > 63 && hr < 67, 'the fake strap beats at 65 bpm: ' + hr);
  const lit = await page.$eval('#ecg', (cv) => {
    const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 1] > 120) n++;
    return n > cv.width;
  });
  assert.ok(lit, 'the trace is drawn');
  await page.click('#stopBtn');
  await until(page, () => document.getElementById('statusText').textContent === 'Stopped', null, 20000);
});
