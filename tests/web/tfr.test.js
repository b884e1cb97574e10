// "Compute TFR" through the real program: a replay of "Sample 1.txt" at 8x,
// the button, the page's polling of the job and the two images it shows.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until } = require('./lib');

let tab, page;
const shared = sharedServerAndBrowser({}, async ({ browser, server }) => {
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
  const polls = () => tab.paths().filter((p) => p === '/tfr_status').length;
  const before = polls();
  await page.waitForTimeout(4000);
  assert.equal(polls(), before, 'the first session\'s analysis is no longer polled');
  assert.equal(await page.textContent('#tfrHint'), 'Available after ~16 cycles. Takes ~30–60 s. You can recompute anytime.');
  assert.equal(await page.locator('#tfrOut img').count(), 0);
  assert.equal(await page.isDisabled('#tfrBtn'), false);
  assert.equal(await page.textContent('#sourceLabel'), 'Sample 2.txt');
});
