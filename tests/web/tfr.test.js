// "Compute TFR" through the real program: a replay of "Sample 1.txt" at 8x,
// the button, the page's polling of the job and the two images it shows.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sharedServerAndBrowser, openPage, until } = require('./lib');

const OPENING_HINT = 'Available after ~16 cycles. Takes ~30–60 s. You can recompute anytime.';
let tab, page, srv;
const shared = sharedServerAndBrowser({}, async ({ browser, server }) => {
  srv = server;
  tab = await openPage(browser);
  page = tab.page;
  await page.goto(server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
});
after(() => {
  assert.deepEqual(tab ? tab.problems : [], [], 'console errors or uncaught exceptions');
});

test('the two TFR images of a replay appear with their captions', async () => {
  await page.click('text=Open a recording');
  await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
  await page.click('#speedSwitch >> text=8×');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  // More than one breathing cycle (16 s) of the recording played.
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) >= 24, null, 60000);

  await page.click('#tfrBtn');
  assert.equal(await page.isDisabled('#tfrBtn'), true);
  await until(page, () => document.getElementById('tfrHint').textContent === 'Done. Recompute anytime.', null, 120000);
  assert.equal(await page.isDisabled('#tfrBtn'), false);
  await until(page, () => Array.from(document.querySelectorAll('#tfrOut img')).every((i) => i.complete) &&
    document.querySelectorAll('#tfrOut img').length === 2);
  const shown = await page.$$eval('#tfrOut figure', (figs) => figs.map((f) => {
    const img = f.querySelector('img');
    return [f.querySelector('figcaption').textContent, img.src.slice(0, 22), img.naturalWidth, img.naturalHeight];
  }));
  assert.deepEqual(shown, [
    ['High frequency resolution (n = 10)', 'data:image/png;base64,', 1200, 480],
    ['High time resolution (n = 3)', 'data:image/png;base64,', 1200, 480],
  ]);
  const paths = tab.paths();
  assert.ok(paths.includes('/tfr') && paths.includes('/tfr_status') && paths.includes('/tfr_images'), paths.join(' '));
});

test('an analysis started in one session shows nothing in the next', async () => {
  // The live view still holds the first replay, long enough for an analysis.
  await page.click('#tfrBtn');
  assert.equal(await page.isDisabled('#tfrBtn'), true);
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.selectOption('#recordingSel', { label: 'Sample 2.txt' });
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  // The first session's analysis may still run: the button waits for its
  // end, then the new session starts afresh.
  await until(page, () => !document.getElementById('tfrBtn').disabled, null, 120000);
  assert.equal(await page.textContent('#tfrHint'), OPENING_HINT);
  assert.equal(await page.locator('#tfrOut img').count(), 0);
  assert.equal(await page.textContent('#sourceLabel'), 'Sample 2.txt');
});

test('New keeps the buttons of a TFR and an export that still run disabled until they end', async () => {
  // An hour of ECG: its analysis takes seconds, and the export waits for it.
  const sample = fs.readFileSync(path.join(__dirname, '../../Resources/sample_data/Sample 1.txt'), 'utf8').trim().split('\n');
  const hour = [];
  for (let i = 0; i < 3600 * 130; i++) hour.push(sample[i % sample.length]);
  fs.writeFileSync(path.join(srv.dataDir, 'recordings', 'hour.csv'), hour.join('\n') + '\n');
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await until(page, () => Array.from(document.querySelectorAll('#recordingSel option')).some((o) => o.textContent === 'hour.csv'));
  await page.selectOption('#recordingSel', { label: 'hour.csv' });
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  await page.evaluate(() => fetch('/seek?frac=1'));
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) >= 3599, null, 60000);
  await page.click('#tfrBtn');
  await page.click('#saveBtn');

  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.selectOption('#recordingSel', { label: 'Sample 2.txt' });
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  await until(page, () => document.getElementById('tfrHint').textContent === 'Finishing the analysis of the previous recording…' &&
    document.getElementById('tfrBtn').disabled);
  assert.equal(await page.isDisabled('#saveBtn'), true, 'the export of the hour still runs');

  await until(page, () => !document.getElementById('tfrBtn').disabled, null, 300000);
  assert.equal(await page.textContent('#tfrHint'), OPENING_HINT);
  assert.equal(await page.locator('#tfrOut img').count(), 0, 'the hour\'s images are not this session\'s');
  await until(page, () => document.querySelector('#exportOut .export-panel') !== null, null, 300000);
  assert.equal(await page.textContent('#exportOut .export-panel'), 'Exported to exports/hour.csv_export');
  assert.equal(await page.isDisabled('#saveBtn'), false);
});
