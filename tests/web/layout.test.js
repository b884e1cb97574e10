// Screenshots of the setup view, the About dialog and the live view of a real
// replay, at a desktop and a phone-sized window, with checks that nothing
// overlaps, sticks out of its card or is pushed off the side of the window.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, screenshotAndLayout } = require('./lib');

const sizes = [
  { label: 'desktop', width: 1280, height: 800 },
  { label: 'phone', width: 390, height: 844 },
];

const shared = sharedServerAndBrowser();

async function check(page, label, options) {
  assert.deepEqual(await screenshotAndLayout(page, label, options), [], label);
}

for (const size of sizes) {
  test('setup view and About dialog, ' + size.label + ' ' + size.width + ' x ' + size.height, async () => {
    const tab = await openPage(shared.browser, size);
    const page = tab.page;
    await page.goto(shared.server.url);
    await until(page, () => document.querySelector('#recordingSel optgroup') !== null &&
      document.getElementById('btNote').textContent !== '');
    await page.click('#startBtn');  // a start hint, to see it placed
    await check(page, 'setup-live-' + size.label);
    await page.click('text=Open a recording');
    await page.evaluate(() => {
      document.getElementById('batchHint').textContent = 'No recordings (.txt raw ECG or .csv Kubios) found in that folder.';
    });
    await check(page, 'setup-replay-' + size.label);
    await page.click('#aboutLink');
    await check(page, 'about-' + size.label, { fullPage: false });  // the dialog covers the window
    await tab.close();
    assert.deepEqual(tab.problems, []);
  });

  test('live view of a replay, ' + size.label + ' ' + size.width + ' x ' + size.height, async () => {
    const tab = await openPage(shared.browser, size);
    const page = tab.page;
    await page.goto(shared.server.url);
    await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
    await page.click('text=Open a recording');
    await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
    await page.click('#speedSwitch >> text=8×');
    await page.click('#startBtn');
    await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 10);
    assert.equal(await page.isVisible('#countdown'), true);
    await check(page, 'live-countdown-' + size.label);
    await page.keyboard.press('2');
    await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 60 &&
      document.getElementById('scoreVal').textContent !== '–' && !document.getElementById('markersLine').hidden);
    await page.keyboard.press('5');
    await until(page, () => document.querySelectorAll('#markersLine b').length === 2);
    await check(page, 'live-' + size.label);
    await page.click('#stopBtn');
    await until(page, () => document.getElementById('statusText').textContent === 'Stopped');
    await check(page, 'live-stopped-' + size.label);
    await tab.close();
    assert.deepEqual(tab.problems, []);
  });
}
