// A live session on the simulated chest strap (ZQW_BLE=sim): scan, choose
// the strap, start, and watch the trace move; then place a marker and stop.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, query, screenshotAndLayout } = require('./lib');

let tab, page;
const shared = sharedServerAndBrowser({ env: { ZQW_BLE: 'sim' } }, async ({ browser, server }) => {
  tab = await openPage(browser);
  page = tab.page;
  await page.goto(server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
});
after(() => {
  assert.deepEqual(tab ? tab.problems : [], [], 'console errors or uncaught exceptions');
});

// The trace's pixels, as a short fingerprint of the scope's picture.
const scope = () => page.$eval('#ecg', (cv) => {
  const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let lit = 0, hash = 0;
  for (let i = 0; i < px.length; i += 4) {
    if (px[i + 1] > 120) { lit++; hash = (hash * 31 + i) >>> 0; }
  }
  return { lit, hash, width: cv.width };
});

test('a scan lists the strap first and the start uses its address', async () => {
  assert.equal(await page.isDisabled('#scanBtn'), false);
  assert.equal(await page.textContent('#btNote'), '');
  await page.click('#scanBtn');
  assert.equal(await page.textContent('#scanHint'), 'Scanning for Bluetooth devices (~10 s)…');
  await until(page, () => !document.getElementById('scanBtn').disabled, null, 60000);
  const options = await page.$$eval('#deviceSel option', (os) => os.map((o) => o.textContent));
  assert.match(options[0], /^Polar H10 A1B2C3D4 {2}— {2}E4:2F:1A:B2:C3:D4$/);
  assert.match(await page.textContent('#scanHint'), /^Found \d device\(s\)\. Select your Polar H10\.$/);
  assert.equal(await page.inputValue('#deviceSel'), 'E4:2F:1A:B2:C3:D4');

  await page.fill('#nameField', 'ZQ-7');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  const start = query(tab.paths().find((p) => p.startsWith('/start_live')));
  assert.equal(start.address, 'E4:2F:1A:B2:C3:D4');
  assert.equal(start.device, 'Polar H10 A1B2C3D4');
  assert.equal(start.name, 'ZQ-7');
  // Recording once the strap streams; connecting until then.
  await until(page, () => document.getElementById('statusText').textContent === 'Recording', null, 20000);
  assert.equal(await page.$eval('#statusDot', (d) => d.classList.contains('on')), true);
});

test('the live view shows the strap\'s ECG moving, its heart rate and the link status', async () => {
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 4, null, 60000);
  const first = await scope();
  // The trace moves with the next events, however late a loaded machine sends them.
  let second = await scope();
  for (const end = Date.now() + 60000; second.hash === first.hash && Date.now() < end; second = await scope())
    await page.waitForTimeout(100);
  assert.ok(first.lit > first.width && second.lit > second.width, 'a trace is drawn: ' + JSON.stringify([first, second]));
  assert.notEqual(first.hash, second.hash, 'the trace moves');
  assert.equal(await page.textContent('#liveTitle'), 'Live recording · ZQ-7');
  assert.match(await page.textContent('#liveHint'), /^Bluetooth: .+/);
  assert.equal(await page.isDisabled('#scrubber'), true);
  assert.equal(await page.textContent('#scrubTotal'), '256 s target');
  await until(page, () => document.getElementById('hrVal').textContent !== '–', null, 60000);
  const hr = Number(await page.textContent('#hrVal'));
  assert.ok(hr > 60 && hr < 70, 'the strap beats at 65 bpm: ' + hr);
  assert.match(await page.textContent('#countdownText'), /^ZQW in \d+ s$/);
  assert.deepEqual(await screenshotAndLayout(page, 'live-bluetooth-desktop'), []);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(200);
  assert.deepEqual(await screenshotAndLayout(page, 'live-bluetooth-phone'), []);
});

// A reload (or Back, or the tab opened again) while the strap records goes
// back to the session: the page has no other way to reach it.
test('a page loaded during the live session shows that session', async () => {
  const before = Number(await page.textContent('#elapsedVal'));
  await page.reload();
  await until(page, (b) => !document.getElementById('liveView').hidden &&
    Number(document.getElementById('elapsedVal').textContent) > b, before, 20000);
  assert.equal(await page.isVisible('#setupView'), false);
  assert.equal(await page.textContent('#liveTitle'), 'Live recording · ZQ-7');
  assert.equal(await page.textContent('#statusText'), 'Recording');
  assert.equal(await page.isDisabled('#saveBtn'), false);
});

test('a key places a marker in the live session, and Stop ends it', async () => {
  await page.keyboard.press('4');
  await until(page, () => document.querySelectorAll('#markersLine b').length === 1);
  assert.match(await page.textContent('#markersLine'), /^Markers: 4 \d+(\.\d)? s$/);
  await page.click('#stopBtn');
  await until(page, () => document.getElementById('statusText').textContent === 'Stopped', null, 60000);
  assert.equal(await page.isVisible('#liveView'), true, 'the live view stays after Stop');
  const elapsed = await page.textContent('#elapsedVal');
  await page.waitForTimeout(500);
  assert.equal(await page.textContent('#elapsedVal'), elapsed, 'nothing more arrives');
  await page.keyboard.press('5');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#markersLine b').count(), 1, 'no markers once stopped');
});

// A stopped live session that nothing has replaced is shown at load too, so
// that its recording can still be saved.
test('a page loaded after Stop shows the stopped session, and Save exports it', async () => {
  const elapsed = await page.textContent('#elapsedVal');
  await page.reload();
  await until(page, () => !document.getElementById('liveView').hidden &&
    document.getElementById('statusText').textContent === 'Stopped', null, 20000);
  await until(page, () => document.getElementById('elapsedVal').textContent !== '0');
  assert.equal(await page.textContent('#elapsedVal'), elapsed);
  assert.equal(await page.textContent('#liveTitle'), 'Live recording · ZQ-7');
  await page.click('#saveBtn');
  await until(page, () => /^Exported to exports\/|^Export failed/.test(document.getElementById('exportOut').textContent),
    null, 120000);
  assert.match(await page.textContent('#exportOut'), /^Exported to exports\/ZQ-7_export/);
});
