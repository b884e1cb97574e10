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
