// Screenshots of the setup view, the About dialog and the live view of a real
// replay, at a desktop and a phone-sized window, with checks that nothing
// overlaps, sticks out of its card or is pushed off the side of the window,
// and that what answers an action is in the window without scrolling.
'use strict';

const { test } = require('node:test');
const fs = require('node:fs');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, openSetup, screenshotAndLayout, outsideWindow, tempDir } = require('./lib');

const sizes = [
  { label: 'desktop', width: 1280, height: 800 },
  { label: 'phone', width: 390, height: 844 },
];

const shared = sharedServerAndBrowser();

// `inView`: ids of the elements that must be wholly inside the window as the
// user sees it after the action.
async function check(page, label, options = {}) {
  const { inView = [], ...shot } = options;
  assert.deepEqual(await page.evaluate(outsideWindow, inView), [], label + ': outside the window');
  assert.deepEqual(await screenshotAndLayout(page, label, shot), [], label);
}
// The user has scrolled until the control is at the bottom edge of the window.
const toBottomEdge = (page, sel) => page.$eval(sel, (el) => el.scrollIntoView({ block: 'end' }));

for (const size of sizes) {
  test('setup view and About dialog, ' + size.label + ' ' + size.width + ' x ' + size.height, async () => {
    const tab = await openPage(shared.browser, size);
    const page = tab.page;
    await openSetup(page, shared.server.url);
    await until(page, () => document.getElementById('btNote').textContent !== '');
    await toBottomEdge(page, '#startBtn');
    await page.click('#startBtn');  // a start hint, to see it placed
    await check(page, 'setup-live-' + size.label, { inView: ['startBtn', 'startHint'] });
    await page.click('text=Open a recording');
    await toBottomEdge(page, '#importFolderBtn');
    const empty = tempDir('zqw-web-empty-');
    await page.setInputFiles('#folderPick', empty);
    await until(page, () => document.getElementById('batchHint').textContent !== '');
    assert.equal(await page.textContent('#batchHint'), 'No recordings (.txt raw ECG or .csv Kubios) found in that folder.');
    await check(page, 'setup-replay-' + size.label, { inView: ['importFolderBtn', 'batchHint'] });
    fs.rmSync(empty, { recursive: true, force: true });
    await page.click('#aboutLink');
    await check(page, 'about-' + size.label, { fullPage: false });  // the dialog covers the window
    await tab.close();
    assert.deepEqual(tab.problems, []);
  });

  test('live view of a replay, ' + size.label + ' ' + size.width + ' x ' + size.height, async () => {
    const tab = await openPage(shared.browser, size);
    const page = tab.page;
    await openSetup(page, shared.server.url);
    await page.click('text=Open a recording');
    await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
    await page.click('#speedSwitch >> text=8×');
    await toBottomEdge(page, '#startBtn');
    await page.click('#startBtn');
    await until(page, () => !document.getElementById('liveView').hidden);
    // The live view opens at its top, whatever the scroll of the setup view.
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.deepEqual(await page.evaluate(outsideWindow, ['liveTitle', 'saveBtn', 'stopBtn', 'newBtn']), []);
    await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 10);
    assert.equal(await page.isVisible('#countdown'), true);
    await check(page, 'live-countdown-' + size.label, { inView: ['liveTitle', 'saveBtn', 'stopBtn', 'newBtn'] });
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
