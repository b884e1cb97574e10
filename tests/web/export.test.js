// "Save" through the real program: a replay of "Sample 1.txt" at 8x, the
// button, the page's polling of the export and the folder name it shows,
// which names the folder the export wrote into the data folder.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sharedServerAndBrowser, openPage, until } = require('./lib');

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

test('Save exports the replay and names its folder', async () => {
  await page.click('text=Open a recording');
  await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
  await page.click('#speedSwitch >> text=8×');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) >= 24, null, 60000);

  await page.click('#saveBtn');
  await until(page, () => document.querySelector('#exportOut .export-panel') !== null, null, 120000);
  const shown = await page.textContent('#exportOut .export-panel');
  assert.equal(shown, 'Exported to exports/Sample_1.txt_export');
  assert.equal(await page.isDisabled('#saveBtn'), false);
  const dir = path.join(srv.dataDir, 'exports', 'Sample_1.txt_export');
  for (const suffix of ['_ECG.txt', '_HR.txt', '_markers.csv', '.edf', '_ZQW_logpower.csv', '_report.pdf'])
    assert.ok(fs.existsSync(path.join(dir, 'Sample_1.txt' + suffix)), suffix);
  const paths = tab.paths();
  assert.ok(paths.includes('/export') && paths.includes('/export_status'), paths.join(' '));
});

// The markers file beside the saved recording cannot be written (a folder
// stands under its name for each of the next seconds' stamps): the export
// still ends with its folder, and the panel says what is missing.
test('A markers file that cannot be saved is named beside the export folder', async () => {
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.click('text=Open a recording');
  await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) >= 2, null, 60000);
  await Promise.all([page.waitForResponse((r) => r.url().includes('/mark?key=3')), page.keyboard.press('3')]);
  const stamp = (t) => {
    const d = new Date(t), p = (n) => String(n).padStart(2, '0');
    return '' + d.getFullYear() + p(d.getMonth() + 1) + p(d.getDate()) + '-' + p(d.getHours()) + p(d.getMinutes()) +
      p(d.getSeconds());
  };
  const now = Date.now();
  for (let s = 0; s < 90; s++) {
    fs.mkdirSync(path.join(srv.dataDir, 'recordings', 'Sample_1.txt_on5_off11_M40_' + stamp(now + s * 1000) +
      '_markers.csv'), { recursive: true });
  }
  await page.click('#saveBtn');
  await until(page, () => /-2_export/.test(document.querySelector('#exportOut').textContent), null, 120000);
  assert.equal(await page.textContent('#exportOut .export-panel'),
    'Exported to exports/Sample_1.txt-2_export — The recording was saved, but its markers file could not be ' +
    'written (Is a directory).');
});

test('an export too short for the report says which files it did not write, and why', async () => {
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.selectOption('#recordingSel', { label: 'Sample 2.txt' });
  await page.click('#speedSwitch >> text=1×');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) >= 2, null, 60000);
  await page.click('#stopBtn');
  await page.click('#saveBtn');
  await until(page, () => document.querySelector('#exportOut .export-panel') !== null, null, 120000);
  assert.equal(await page.textContent('#exportOut .export-panel'), 'Exported to exports/Sample_2.txt_export');
  const note = await page.textContent('#exportOut .note');
  assert.match(note, /^Not written: Sample_2\.txt_ZQW_logpower\.csv and Sample_2\.txt_report\.pdf, because the recording \([0-9.]+ s\) is shorter than one breathing cycle \(16 s\)\.$/);
  const dir = path.join(srv.dataDir, 'exports', 'Sample_2.txt_export');
  assert.ok(fs.existsSync(path.join(dir, 'Sample_2.txt.edf')));
  assert.ok(!fs.existsSync(path.join(dir, 'Sample_2.txt_report.pdf')));
});
