// Files from disk through the three buttons under "From disk": one file
// (raw ECG or Kubios export), a folder, a batch. Their answers, refusals and
// failures are shown in the hint under the buttons, and the buttons wait
// while the server's one batch runs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sharedServerAndBrowser, tabPerTest, until, openSetup, query, tempDir, takeProblems, outsideWindow } = require('./lib');


const shared = sharedServerAndBrowser();
const tabs = tabPerTest(shared);

async function replayPanel(size) {
  const { page } = await tabs.open(size);
  await openSetup(page, shared.server.url);
  await page.click('text=Open a recording');
  return page;
}
const hint = () => tabs.current.page.textContent('#batchHint');
const buttonsDisabled = () => tabs.current.page.evaluate(() => ['importFileBtn', 'importFolderBtn', 'batchBtn']
  .map((id) => document.getElementById(id).disabled));
const pickFile = (name, text) => tabs.current.page.setInputFiles('#filePick',
  { name, mimeType: 'text/plain', buffer: Buffer.from(text) });
// "Import folder…" with files made in the page at the given relative paths
// (the hint cleared first).
const pickMadeFolder = (rels) => tabs.current.page.evaluate((rels) => {
  const made = rels.map((rel) => {
    const f = new File(['1\n2\n'], rel.split('/')[1]);
    Object.defineProperty(f, 'webkitRelativePath', { value: rel });
    return f;
  });
  document.getElementById('batchHint').textContent = '';
  const input = document.getElementById('folderPick');
  Object.defineProperty(input, 'files', { configurable: true, get: () => made });
  input.dispatchEvent(new Event('change'));
  delete input.files;
}, rels);
const sentTo = (route) => tabs.current.paths().filter((p) => p.startsWith(route));

// A raw ECG of n samples: a slow wave with a beat every 130 samples.
function rawEcg(n) {
  const lines = [];
  for (let i = 0; i < n; i++) lines.push(String(Math.round(200 * Math.sin(i / 9) + (i % 130 === 0 ? 1500 : 0))));
  return lines.join('\n') + '\n';
}
// A Kubios HRV export with `beats` RR intervals around 0.8 s.
function kubiosExport(beats) {
  const rows = ['Kubios HRV Standard 3.5.0 - HRV analysis results', '', 'RR INTERVAL DATA', ',Time,RR interval', ',(s),(s)'];
  let t = 0;
  for (let i = 0; i < beats; i++) {
    const rr = 0.8 + 0.05 * Math.sin(i / 3);
    rows.push(',' + t.toFixed(3) + ',' + rr.toFixed(3));
    t += rr;
  }
  rows.push(',,');
  return rows.join('\r\n') + '\r\n';
}

test('an empty file is refused by the page without sending it', async () => {
  const page = await replayPanel();
  await pickFile('empty.txt', '');
  await until(page, () => document.getElementById('batchHint').textContent !== '');
  assert.equal(await hint(), 'empty.txt is empty: there is nothing to import.');
  await page.waitForTimeout(300);
  assert.deepEqual(sentTo('/import'), []);
  assert.deepEqual(await buttonsDisabled(), [false, false, false]);
});

test('refusals, notes and a dropped connection of the import are shown by the buttons', async () => {
  const page = await replayPanel();
  const cases = [
    // [the server's answer (null: the connection is closed without one), hint, HTTP status]
    ['{"ok":false,"note":"Line 3 is not a number: --5"}', 'Line 3 is not a number: --5'],
    ['{"ok":false,"reason":"A batch is already running."}', 'A batch is already running.'],
    ['{"ok":false}', 'Could not import that file.'],
    [null, 'Could not import rec.txt: the program closed the connection without an answer.'],
    // The server's refusals before any route: a body over the size limit, a foreign sender.
    ['{"ok":false,"error":"The request body is too large."}', 'Could not import rec.txt: The request body is too large.', 413],
    ['{"ok":false,"error":"Forbidden."}', 'Could not import rec.txt: Forbidden.', 403],
    ['not json', 'Could not import rec.txt: HTTP 500', 500],
    ['{"ok":true}', 'Could not import rec.txt: HTTP 502', 502],
  ];
  for (const [answer, shown, status = 200] of cases) {
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route('**/import?*', async (route) => {
      await gate;
      if (answer === null) route.abort('connectionclosed');
      else route.fulfill({ status, contentType: 'application/json', body: answer });
    });
    await page.evaluate(() => { document.getElementById('batchHint').textContent = ''; });
    await pickFile('rec.txt', '1\n2\n--5\n');
    await until(page, () => document.getElementById('batchHint').textContent === 'Importing rec.txt…');
    assert.deepEqual(await buttonsDisabled(), [true, true, true], 'the buttons wait for the answer');
    release();
    await until(page, (t) => document.getElementById('batchHint').textContent === t, shown, 5000);
    assert.deepEqual(await buttonsDisabled(), [false, false, false], String(answer));
    assert.equal(await page.isVisible('#setupView'), true);
    await page.unroute('**/import?*');
  }
  takeProblems(tabs.current, /Failed to load resource/);
});

test('a raw ECG file opens its replay at the top of the live view', async () => {
  const page = await replayPanel({ width: 390, height: 844 });
  await page.$eval('#importFileBtn', (b) => b.scrollIntoView({ block: 'end' }));
  await pickFile('my rec.txt', rawEcg(1300));
  await until(page, () => !document.getElementById('liveView').hidden);
  await until(page, () => document.getElementById('sourceLabel').textContent !== '');
  assert.equal(await page.textContent('#sourceLabel'), 'Imported — my rec.txt');
  assert.equal(await hint(), '');
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  assert.deepEqual(await page.evaluate(() => ['importFileBtn', 'importFolderBtn', 'batchBtn']
    .map((id) => document.getElementById(id).disabled)), [false, false, false]);
  const saved = fs.readdirSync(path.join(shared.server.dataDir, 'recordings'));
  assert.ok(saved.some((f) => /^imported_my_rec_\d{8}-\d{6}\.csv$/.test(f)), saved.join(' '));
});

test('a Kubios export writes its report; all three buttons wait for it', async () => {
  const page = await replayPanel();
  // Every text the hint shows, with the buttons' state at that moment.
  await page.evaluate(() => {
    window.__hints = [];
    const hint = document.getElementById('batchHint');
    new MutationObserver(() => window.__hints.push([hint.textContent,
      ['importFileBtn', 'importFolderBtn', 'batchBtn'].every((id) => document.getElementById(id).disabled)]))
      .observe(hint, { childList: true, characterData: true, subtree: true });
  });
  await pickFile('S07 kubios.csv', kubiosExport(300));
  await until(page, () => document.getElementById('batchHint').textContent.startsWith('✓'), null, 120000);
  const hints = await page.evaluate(() => window.__hints.filter(([t]) => t !== ''));
  const last = hints.pop();
  assert.ok(hints.some(([t]) => t === 'Processing Kubios RR (300 beats)…'), JSON.stringify(hints));
  assert.deepEqual(hints.filter(([, disabled]) => !disabled), [], 'the buttons wait until the report is written');
  assert.equal(last[1], false);
  assert.deepEqual(await buttonsDisabled(), [false, false, false]);
  assert.equal(await page.isVisible('#setupView'), true, 'a Kubios import stays in the setup view');
  const exports = path.join(shared.server.dataDir, 'exports');
  const written = fs.readdirSync(exports, { recursive: true }).map(String);
  assert.ok(written.some((f) => f.startsWith('S07_kubios') && f.endsWith('.pdf')), written.join(' '));
});

test('while a folder batch runs, "Import file…" waits with the folder buttons', async () => {
  const page = await replayPanel();
  let running = true;
  await page.route(/\/batch_(new|upload|run|status)/, (route) => {
    const p = new URL(route.request().url()).pathname;
    const body = p !== '/batch_status' ? '{"ok":true}'
      : running ? '{"status":"running","msg":"Person B","total":3,"done":1}' : '{"status":"done","msg":"2 report(s) written."}';
    route.fulfill({ contentType: 'application/json', body });
  });
  const dir = tempDir('zqw-web-batch-');
  for (const rel of ['A/one.txt', 'A/two.txt', 'B/three.txt']) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), '1\n2\n');
  }
  await page.setInputFiles('#batchPick', dir);
  fs.rmSync(dir, { recursive: true, force: true });
  await until(page, () => document.getElementById('batchHint').textContent.startsWith('Person B'));
  assert.equal(await hint(), 'Person B — 1/3 files');
  assert.deepEqual(await buttonsDisabled(), [true, true, true]);
  running = false;
  await until(page, () => document.getElementById('batchHint').textContent.startsWith('✓'), null, 60000);
  assert.equal(await hint(), '✓ 2 report(s) written.');
  assert.deepEqual(await buttonsDisabled(), [false, false, false]);
});

test('a refused step of a folder upload ends it with the server\'s reason', async () => {
  const page = await replayPanel();
  const refusal = '{"ok":false,"reason":"A batch is already running."}';
  const cases = [
    // [route that refuses, uploads sent, run requested]
    ['/batch_new', 0, false],
    ['/batch_upload', 1, false],
    ['/batch_run', 2, true],
  ];
  for (const [refusing, uploads, run] of cases) {
    await page.route(/\/batch_(new|upload|run|status)/, (route) => {
      const p = new URL(route.request().url()).pathname;
      route.fulfill({ contentType: 'application/json', body: p === refusing ? refusal : '{"ok":true}' });
    });
    const before = tabs.current.requests.length;
    await pickMadeFolder(['P/a.txt', 'P/b.txt']);
    await until(page, () => document.getElementById('batchHint').textContent === 'A batch is already running.', null, 60000);
    const sent = tabs.current.paths().slice(before);
    assert.equal(sent.filter((p) => p.startsWith('/batch_upload')).length, uploads, refusing);
    assert.equal(sent.some((p) => p.startsWith('/batch_run')), run, refusing);
    assert.equal(sent.some((p) => p.startsWith('/batch_status')), false, refusing);
    assert.deepEqual(await buttonsDisabled(), [false, false, false], refusing);
    await page.unroute(/\/batch_(new|upload|run|status)/);
  }
});

test('an empty folder, or one without recordings, is refused without contacting the server', async () => {
  const page = await replayPanel();
  const dir = tempDir('zqw-web-folders-');
  const empty = path.join(dir, 'Empty');
  const others = path.join(dir, 'Person A');
  fs.mkdirSync(empty);
  fs.mkdirSync(others);
  fs.writeFileSync(path.join(others, 'session_HRV.txt'), 'not a recording\n');
  fs.writeFileSync(path.join(others, 'report.pdf'), '%PDF-1.4\n');
  try {
    for (const picker of ['#folderPick', '#batchPick']) {
      for (const folder of [empty, others]) {
        await page.evaluate(() => { document.getElementById('batchHint').textContent = ''; });
        const before = tabs.current.requests.length;
        await page.setInputFiles(picker, folder);
        await until(page, () => document.getElementById('batchHint').textContent !== '');
        assert.equal(await hint(), 'No recordings (.txt raw ECG or .csv Kubios) found in that folder.', picker + ' ' + folder);
        await page.waitForTimeout(200);
        assert.deepEqual(tabs.current.requests.slice(before), []);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('feedback of every import button is inside the window, also from the bottom edge', async () => {
  const empty = tempDir('zqw-web-empty-');
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    const page = await replayPanel(size);
    await page.route('**/import?*', (route) => route.fulfill({
      contentType: 'application/json', body: '{"ok":false,"reason":"A batch is already running."}',
    }));
    const steps = [
      // [button the user pressed, what it starts]
      ['#importFileBtn', () => pickFile('empty.txt', '')],
      ['#importFileBtn', () => pickFile('rec.txt', '1\n2\n')],
      ['#importFolderBtn', () => page.setInputFiles('#folderPick', empty)],
      ['#batchBtn', () => page.setInputFiles('#batchPick', empty)],
    ];
    for (const [button, pick] of steps) {
      await page.evaluate(() => { document.getElementById('batchHint').textContent = ''; window.scrollTo(0, 0); });
      await page.$eval(button, (b) => b.scrollIntoView({ block: 'end' }));
      await pick();
      await until(page, () => document.getElementById('batchHint').textContent !== '' &&
        !document.getElementById('batchHint').querySelector('.spin'));
      assert.deepEqual(await page.evaluate(outsideWindow, ['batchHint', button.slice(1)]), [], button + ' at ' + size.width);
    }
  }
  fs.rmSync(empty, { recursive: true, force: true });
});

test('a raw ECG file with a bad line is answered with a note naming it', async () => {
  const page = await replayPanel();
  await pickFile('bad.txt', rawEcg(600).replace(/^(?:.*\n){4}/, (head) => head + '--5\n'));
  await until(page, () => !document.getElementById('batchHint').querySelector('.spin'), null, 60000);
  assert.match(await hint(), /line 5\b/i);
  assert.equal(await page.isVisible('#setupView'), true);
});

test('while a batch runs, an import or a folder upload gets the batch\'s refusal', async () => {
  const page = await replayPanel();
  // A batch started outside this page, of recordings long enough to keep it busy.
  const api = page.request, url = shared.server.url;
  const sample = fs.readFileSync(path.join(__dirname, '..', '..', 'Resources', 'sample_data', 'Sample 1.txt'));
  await api.get(url + 'batch_new');
  for (const rel of ['Root/A/1.txt', 'Root/A/2.txt', 'Root/B/3.txt', 'Root/B/4.txt', 'Root/C/5.txt', 'Root/C/6.txt']) {
    await api.post(url + 'batch_upload?rel=' + encodeURIComponent(rel), { data: sample });
  }
  assert.equal((await (await api.get(url + 'batch_run?mode=batch')).json()).ok, true);
  assert.equal((await (await api.get(url + 'batch_status')).json()).status, 'running');

  await pickFile('S08.csv', kubiosExport(300));
  await until(page, () => !document.getElementById('batchHint').querySelector('.spin'), null, 60000);
  assert.equal(await hint(), 'A batch is already running.');
  await page.evaluate(() => {
    const f = new File(['1\n2\n'], 'x.txt');
    Object.defineProperty(f, 'webkitRelativePath', { value: 'P/x.txt' });
    const input = document.getElementById('folderPick');
    Object.defineProperty(input, 'files', { configurable: true, get: () => [f] });
    document.getElementById('batchHint').textContent = '';
    input.dispatchEvent(new Event('change'));
    delete input.files;
  });
  await until(page, () => document.getElementById('batchHint').textContent === 'A batch is already running.', null, 60000);
  assert.equal((await (await api.get(url + 'batch_status')).json()).status, 'running', 'the batch goes on');
  assert.deepEqual(sentTo('/batch_upload'), [], 'nothing is uploaded once the upload folder is refused');
});

// A raw import replaces the running session when its answer comes: Start
// waits for it, from either source, and says why.
test('Start waits while an import is on its way', async () => {
  const page = await replayPanel();
  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route('**/import?*', async (route) => {
    await gate;
    route.fulfill({ contentType: 'application/json', body: '{"ok":false,"note":"Too short."}' });
  });
  await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
  await pickFile('slow.txt', rawEcg(1300));
  await until(page, () => document.getElementById('batchHint').textContent === 'Importing slow.txt…');
  const wait = 'Importing slow.txt — Start waits until it has arrived.';
  for (const source of ['Open a recording', 'Live · Polar H10']) {
    await page.click('#sourceSwitch >> text=' + source);
    assert.equal(await page.isDisabled('#startBtn'), true, source);
    assert.equal(await page.textContent('#startHint'), wait, source);
  }
  assert.deepEqual(tabs.current.paths().filter((p) => p.startsWith('/start_')), []);
  release();
  await until(page, () => document.getElementById('batchHint').textContent === 'Too short.', null, 5000);
  assert.equal(await page.isDisabled('#startBtn'), false);
  assert.equal(await page.textContent('#startHint'), '');
  await page.click('#sourceSwitch >> text=Open a recording');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  assert.equal(tabs.current.paths().filter((p) => p.startsWith('/start_replay')).length, 1);
  await page.unroute('**/import?*');
});

// Files of a folder that the server did not take (413 over the size limit,
// or any other failed answer) are named with the reason when the batch ends;
// it does not end "✓ Done" as if all went well.
test('a folder upload names the files the server did not take', async () => {
  const page = await replayPanel();
  const answers = {
    'P/a.txt': [200, '{"ok":true}'],
    'P/big.txt': [413, '{"ok":false,"error":"The request body is too large."}'],
    'P/odd.txt': [200, '{"ok":false}'],
    'P/gone.txt': [500, ''],
  };
  let runs = 0;
  await page.route(/\/batch_(new|upload|run|status)/, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/batch_upload') {
      const [status, body] = answers[url.searchParams.get('rel')];
      route.fulfill({ status, contentType: 'application/json', body });
    } else if (url.pathname === '/batch_run') {
      runs++;
      route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
    } else {
      route.fulfill({ contentType: 'application/json',
        body: url.pathname === '/batch_status' ? '{"status":"done","msg":"Done — 1 report(s) written."}' : '{"ok":true}' });
    }
  });
  await pickMadeFolder(Object.keys(answers));
  await until(page, () => document.getElementById('batchHint').textContent.startsWith('Done'), null, 5000);
  assert.equal(await hint(), 'Done — 1 report(s) written. Left out (not uploaded): ' +
    'P/big.txt — The request body is too large. P/odd.txt — not stored. P/gone.txt — HTTP 500.');
  assert.deepEqual(await buttonsDisabled(), [false, false, false]);
  assert.equal(runs, 1);

  // When no file got through there is nothing to run.
  await pickMadeFolder(['P/big.txt']);
  await until(page, () => document.getElementById('batchHint').textContent.startsWith('None'), null, 5000);
  assert.equal(await hint(), 'None of the files could be uploaded: P/big.txt — The request body is too large.');
  assert.equal(runs, 1);
  assert.deepEqual(await buttonsDisabled(), [false, false, false]);
  await page.unroute(/\/batch_(new|upload|run|status)/);
  takeProblems(tabs.current, /Failed to load resource/);
});

// Both imports use the rate in the field: a folder after a raw import at
// another rate does not keep that one, and a rate the server cannot use is
// refused with its note.
test('Import folder uses the sample rate in the field', async () => {
  // A batch of an earlier test would refuse the folder for its own reason.
  const end = Date.now() + 120000;
  while ((await (await fetch(shared.server.url + 'batch_status')).json()).status === 'running') {
    assert.ok(Date.now() < end, 'an earlier batch is still running');
    await new Promise((r) => setTimeout(r, 200));
  }
  const page = await replayPanel();
  await page.fill('#fsField', '250');
  await pickFile('at250.txt', rawEcg(2600));
  await until(page, () => !document.getElementById('liveView').hidden);
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.click('#sourceSwitch >> text=Open a recording');
  const dir = tempDir('zqw-web-rate-');
  fs.mkdirSync(path.join(dir, 'Kim'));
  fs.writeFileSync(path.join(dir, 'Kim', 'one.txt'), rawEcg(1300));
  try {
    for (const [rate, shown] of [
      ['10', 'The import sample rate “10” Hz cannot be used: give the rate of the recordings, from 20 to 20000 Hz. Nothing was imported.'],
      ['0', 'The import sample rate “0” Hz cannot be used: give the rate of the recordings, from 20 to 20000 Hz. Nothing was imported.'],
    ]) {
      await page.fill('#fsField', rate);
      await page.evaluate(() => { document.getElementById('batchHint').textContent = ''; });
      await page.setInputFiles('#folderPick', path.join(dir, 'Kim'));
      await until(page, () => document.getElementById('batchHint').textContent !== '' &&
        !document.getElementById('importFolderBtn').disabled, null, 20000);
      assert.equal(await hint(), shown, rate);
      const run = query(tabs.current.paths().filter((p) => p.startsWith('/batch_run')).pop());
      assert.equal(run.fs, rate);
    }
    await pickFile('at0.txt', rawEcg(2600));
    await until(page, () => document.getElementById('batchHint').textContent.startsWith('The import sample rate'));
    assert.equal(await page.isVisible('#setupView'), true, 'nothing was imported');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
