// The setup view against the real program: header, session fields, cycle
// pill and presets, Bluetooth availability, the recording list, refusals of
// "Start recording", the scan list and the folder filter.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sharedServerAndBrowser, tabPerTest, until, openSetup, query, tempDir, takeProblems } = require('./lib');

const shared = sharedServerAndBrowser();
const tabs = tabPerTest(shared);

async function setupPage() {
  const { page } = await tabs.open();
  await openSetup(page, shared.server.url);
  // Start-up has run once both lists have been asked for and answered.
  await until(page, () => document.getElementById('btNote').textContent !== '');
  return page;
}

test('header, title and the defaults of the session card', async () => {
  const page = await setupPage();
  assert.equal(await page.title(), 'Zequavi Live');
  assert.equal(await page.textContent('#statusText'), 'Setup');
  assert.equal(await page.textContent('#cyclePill'), 'Cycle 16 s · 0.0625 Hz');
  assert.equal(await page.getAttribute('header img', 'alt'), 'Orlesk');
  assert.equal(await page.evaluate(() => document.querySelector('header img').getBoundingClientRect().height), 48);
  assert.equal(await page.evaluate(() => document.querySelector('header img').naturalWidth > 0), true, 'ball.png loads');
  const fields = await page.evaluate(() => ['nameField', 'sexField', 'ageField', 'fsField', 'inField', 'outField']
    .map((id) => document.getElementById(id).value));
  assert.deepEqual(fields, ['', 'M', '40', '130', '5', '11']);
  // Typing stops at 100 characters (the server cuts file names further).
  await page.click('#nameField');
  await page.keyboard.type('x'.repeat(120));
  assert.equal((await page.inputValue('#nameField')).length, 100);
  await page.fill('#nameField', '');
  assert.equal(await page.isVisible('#livePanel'), true);
  assert.equal(await page.isVisible('#replayPanel'), false);
  assert.equal(await page.isVisible('#liveView'), false);
});

test('the cycle pill follows both period fields as the server reads them', async () => {
  const page = await setupPage();
  const cases = [
    ['2,5', '7,5', 'Cycle 10 s · 0.1000 Hz'],
    ['1,95', '2.1', 'Cycle 4.05 s · 0.2469 Hz'],
    ['5', '11', 'Cycle 16 s · 0.0625 Hz'],
    ['abc', '', 'Cycle 16 s · 0.0625 Hz'],        // unreadable and empty: the defaults 5 and 11
    ['-3', '1', 'Cycle 1.05 s · 0.9524 Hz'],      // raised to 0.05
    ['4.5x', '3,25', 'Cycle 7.75 s · 0.1290 Hz'],
    // Times 100 in doubles, then half up: 1.005 is held as 1.00499..., 0.125 exactly.
    ['1.005', '1.005', 'Cycle 2 s · 0.5000 Hz'],
    ['0.125', '0', 'Cycle 0.18 s · 5.5556 Hz'],
    ['1,004', '0', 'Cycle 1.05 s · 0.9524 Hz'],
    ['inf', '11', 'Cycle 41 s · 0.0244 Hz'],      // at most 30 s each
    ['1e308', '45', 'Cycle 60 s · 0.0167 Hz'],
  ];
  for (const [inText, outText, pill] of cases) {
    await page.fill('#inField', inText);
    await page.fill('#outField', outText);
    assert.equal(await page.textContent('#cyclePill'), pill, inText + ' + ' + outText);
  }
});

test('periods typed with a comma are sent unchanged with the other settings', async () => {
  const page = await setupPage();
  let sent = null;
  // Only the request is of interest here; the answer is the server's usual one.
  await page.route('**/start_replay?*', (route) => {
    sent = route.request().url();
    route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
  });
  await page.fill('#nameField', 'ZQ 7/ä&x');
  await page.selectOption('#sexField', 'F');
  await page.fill('#ageField', '63');
  await page.fill('#fsField', '250');
  await page.fill('#inField', '2,5');
  await page.fill('#outField', '7,5');
  assert.equal(await page.textContent('#cyclePill'), 'Cycle 10 s · 0.1000 Hz');
  await page.click('text=Open a recording');
  await page.click('#speedSwitch >> text=4×');
  await page.selectOption('#recordingSel', { label: 'Sample 2.txt' });
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  const q = query(sent);
  assert.deepEqual(q, {
    dir: 'samples', file: 'Sample 2.txt', speed: '4', name: 'ZQ 7/ä&x', indur: '2,5', outdur: '7,5', sex: 'F', age: '63', fs: '250',
  });
  // The settings come in their fixed order after the replay's own parameters.
  assert.deepEqual(Array.from(new URL(sent).searchParams.keys()),
    ['dir', 'file', 'speed', 'name', 'indur', 'outdur', 'sex', 'age', 'fs']);
});

test('a preset chip is selected exactly while both fields hold its values', async () => {
  const page = await setupPage();
  const selected = () => page.$$eval('.chip.selected', (els) => els.map((e) => e.textContent));
  assert.deepEqual(await selected(), ['16 s cycle']);
  await page.fill('#inField', '4');
  assert.deepEqual(await selected(), []);
  await page.fill('#inField', '5');
  await page.fill('#outField', '11');
  assert.deepEqual(await selected(), ['16 s cycle']);
  await page.fill('#outField', '11,5');
  assert.deepEqual(await selected(), []);
  await page.click('text=10 s cycle');
  assert.deepEqual([await page.inputValue('#inField'), await page.inputValue('#outField')], ['2', '8']);
  assert.deepEqual(await selected(), ['10 s cycle']);
  assert.equal(await page.textContent('#cyclePill'), 'Cycle 10 s · 0.1000 Hz');
  await page.fill('#outField', '8,0');
  assert.deepEqual(await selected(), ['10 s cycle'], 'the values count, not the way they are typed');
});

test('without Bluetooth the scan button is disabled and the note points to the recordings', async () => {
  const page = await setupPage();
  assert.equal(await page.isDisabled('#scanBtn'), true);
  assert.equal(await page.textContent('#btNote'),
    'Bluetooth is not available on this computer. Use “Open a recording” to replay or import files.');
});

test('the recording choice lists saved recordings, then the bundled samples, in the order received', async () => {
  const recordings = path.join(shared.server.dataDir, 'recordings');
  const saved = ['b_mine.csv', 'a_mine.txt'];
  for (const f of saved) fs.writeFileSync(path.join(recordings, f), '1\n2\n');
  try {
    const page = await setupPage();
    const lists = await (await page.request.get(shared.server.url + 'recordings')).json();
    assert.equal(lists.saved.length, 2);
    assert.equal(lists.samples.length, 2);
    await page.click('text=Open a recording');
    const groups = await page.$$eval('#recordingSel optgroup', (gs) => gs.map((g) => [g.label,
      Array.from(g.children).map((o) => o.value + '@' + o.dataset.dir)]));
    assert.deepEqual(groups, [
      ['Saved recordings', lists.saved.map((n) => n + '@saved')],
      ['Bundled samples', lists.samples.map((n) => n + '@samples')],
    ]);
  } finally {
    for (const f of saved) fs.unlinkSync(path.join(recordings, f));
  }
  // With nothing saved the saved group is left out.
  const page = await setupPage();
  assert.deepEqual(await page.$$eval('#recordingSel optgroup', (gs) => gs.map((g) => g.label)), ['Bundled samples']);
  assert.deepEqual(await page.$$eval('#recordingSel option', (os) => os.map((o) => o.value).sort()),
    ['Sample 1.txt', 'Sample 2.txt']);
});

test('starting without a device only asks for one', async () => {
  const page = await setupPage();
  await page.click('#startBtn');
  assert.equal(await page.textContent('#startHint'), 'Scan and select your Polar H10 first.');
  await page.waitForTimeout(300);
  assert.equal(tabs.current.paths().some((p) => p.startsWith('/start_')), false, 'no start request');
  assert.equal(await page.isVisible('#setupView'), true);
  assert.equal(await page.textContent('#statusText'), 'Setup');
});

test('a start refusal gives way when the data source changes', async () => {
  const page = await setupPage();
  await page.click('#startBtn');
  assert.equal(await page.textContent('#startHint'), 'Scan and select your Polar H10 first.');
  await page.click('text=Open a recording');
  assert.equal(await page.textContent('#startHint'), '');
  await page.click('text=Live · Polar H10');
  await page.click('#startBtn');
  await page.click('text=Live · Polar H10');
  assert.equal(await page.textContent('#startHint'), '', 'choosing the same source again clears it too');
});

test('a recording that is gone keeps the setup view and says so', async () => {
  const recordings = path.join(shared.server.dataDir, 'recordings');
  fs.writeFileSync(path.join(recordings, 'gone.csv'), '1\n2\n');
  const page = await setupPage();
  fs.unlinkSync(path.join(recordings, 'gone.csv'));
  await page.click('text=Open a recording');
  await page.selectOption('#recordingSel', { label: 'gone.csv' });
  await page.click('#startBtn');
  await until(page, () => document.getElementById('startHint').textContent !== '');
  assert.equal(await page.textContent('#startHint'), 'file not found');
  assert.equal(await page.isVisible('#setupView'), true);
  assert.equal(await page.isVisible('#liveView'), false);
  assert.equal(await page.textContent('#statusText'), 'Setup');
  assert.equal(tabs.current.paths().includes('/stream'), false, 'no live view was opened');
  assert.equal(takeProblems(tabs.current, /status of 404/).length, 1);
});

test('other refused or failed starts are told in the start hint', async () => {
  const page = await setupPage();
  await page.click('text=Open a recording');
  const cases = [
    // [how the server answers, hint]
    [{ status: 400, contentType: 'application/json', body: '{"error":"no address"}' }, 'no address'],
    [{ status: 500, contentType: 'text/plain', body: 'oops' }, 'Could not start (HTTP 500).'],
    [{ status: 200, contentType: 'application/json', body: '{"ok":false,"error":"busy"}' }, 'busy'],
    [null, 'Error: Failed to fetch'],
  ];
  for (const [answer, shown] of cases) {
    await page.route('**/start_replay?*', (route) => (answer ? route.fulfill(answer) : route.abort()));
    await page.evaluate(() => { document.getElementById('startHint').textContent = ''; });
    await page.click('#startBtn');
    await until(page, () => document.getElementById('startHint').textContent !== '');
    assert.equal(await page.textContent('#startHint'), shown);
    assert.equal(await page.isVisible('#setupView'), true, shown);
    assert.equal(await page.isDisabled('#startBtn'), false, shown);
    await page.unroute('**/start_replay?*');
  }
  takeProblems(tabs.current, /Failed to load resource/);
});

test('the speed switch has the form of the data-source switch', async () => {
  const page = await setupPage();
  await page.click('text=Open a recording');
  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    const forms = await page.evaluate(() => ['sourceSwitch', 'speedSwitch'].map((id) => {
      const sw = document.getElementById(id);
      const cs = getComputedStyle(sw);
      const box = sw.getBoundingClientRect();
      const right = Math.max(...Array.from(sw.children).map((b) => b.getBoundingClientRect().right));
      return {
        look: [cs.padding, cs.borderRadius, cs.backgroundColor, cs.gap, cs.height].join(' '),
        // A switch hugs its buttons: its right edge is its padding away from the last one.
        slack: Math.round(box.right - right),
        narrower: box.width < sw.parentElement.getBoundingClientRect().width - 1,
      };
    }));
    assert.equal(forms[1].look, forms[0].look, 'same look at ' + size.width);
    assert.deepEqual(forms.map((f) => f.slack), [3, 3], 'no stretch at ' + size.width);
    assert.equal(forms[1].narrower, true, 'the speed switch does not span its card at ' + size.width);
  }
});

test('scan results: Polar devices first, unnamed ones shown as unknown, failures explained', async () => {
  const page = await setupPage();
  // The real scan takes ten seconds and needs a strap; its answers are given here.
  const cases = [
    {
      reply: '{"success":true,"devices":[{"name":"Speaker","address":"AA:00:00:00:00:01"},' +
        '{"name":"","address":"AA:00:00:00:00:02"},{"name":"my POLAR H10 1234","address":"AA:00:00:00:00:03"}]}',
      options: ['my POLAR H10 1234  —  AA:00:00:00:00:03', 'Speaker  —  AA:00:00:00:00:01', '(unknown)  —  AA:00:00:00:00:02'],
      values: ['AA:00:00:00:00:03', 'AA:00:00:00:00:01', 'AA:00:00:00:00:02'],
      names: ['my POLAR H10 1234', 'Speaker', 'AA:00:00:00:00:02'],
      hint: 'Found 3 device(s). Select your Polar H10.',
    },
    {
      reply: '{"success":true,"devices":[]}',
      options: ['none found'], values: [''], names: [undefined],
      hint: 'No devices found. Wear the strap (moisten the electrodes) and keep it near.',
    },
    {
      reply: '{"success":false,"reason":"Bluetooth adapter is off."}',
      options: ['none found'], values: [''], names: [undefined],
      hint: 'Scan failed: Bluetooth adapter is off.',
    },
    {
      reply: '{"success":false}',
      options: ['none found'], values: [''], names: [undefined],
      hint: 'Scan failed: unknown',
    },
    // A refusal before any route, and a failed answer without words.
    {
      status: 403, reply: '{"ok":false,"error":"Forbidden."}',
      options: ['none found'], values: [''], names: [undefined],
      hint: 'Scan failed: Forbidden.',
    },
    {
      status: 500, reply: '',
      options: ['none found'], values: [''], names: [undefined],
      hint: 'Scan failed: HTTP 500',
    },
  ];
  await page.evaluate(() => { document.getElementById('scanBtn').disabled = false; });
  for (const c of cases) {
    let release;
    const gate = new Promise((r) => { release = r; });
    await page.route('**/scan', async (route) => {
      await gate;
      route.fulfill({ status: c.status || 200, contentType: 'application/json', body: c.reply });
    });
    await page.click('#scanBtn');
    assert.equal(await page.isDisabled('#scanBtn'), true, 'disabled while scanning');
    assert.equal(await page.textContent('#scanHint'), 'Scanning for Bluetooth devices (~10 s)…');
    assert.equal(await page.locator('#scanHint .spin').count(), 1);
    release();
    await until(page, () => !document.getElementById('scanBtn').disabled);
    const got = await page.$$eval('#deviceSel option', (os) => os.map((o) => [o.textContent, o.value, o.dataset.name]));
    assert.deepEqual(got.map((g) => g[0]), c.options);
    assert.deepEqual(got.map((g) => g[1]), c.values);
    assert.deepEqual(got.map((g) => g[2]), c.names);
    assert.equal(await page.textContent('#scanHint'), c.hint);
    await page.unroute('**/scan');
  }
  takeProblems(tabs.current, /Failed to load resource/);
});

test('a chosen device is started with its address and name', async () => {
  const page = await setupPage();
  await page.evaluate(() => { document.getElementById('scanBtn').disabled = false; });
  await page.route('**/scan', (route) => route.fulfill({
    contentType: 'application/json',
    body: '{"success":true,"devices":[{"name":"Polar H10 A&B","address":"C0:FF:EE:00:11:22"}]}',
  }));
  let sent = null;
  await page.route('**/start_live?*', (route) => {
    sent = route.request().url();
    route.fulfill({ contentType: 'application/json', body: '{"ok":true}' });
  });
  await page.click('#scanBtn');
  await until(page, () => document.getElementById('deviceSel').value !== '');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  const q = query(sent);
  assert.equal(q.address, 'C0:FF:EE:00:11:22');
  assert.equal(q.device, 'Polar H10 A&B');
  assert.deepEqual(Array.from(new URL(sent).searchParams.keys()),
    ['address', 'device', 'name', 'indur', 'outdur', 'sex', 'age', 'fs']);
});

test('a folder without recordings is refused without contacting the server', async () => {
  const page = await setupPage();
  const dir = tempDir('zqw-web-folder-');
  const folder = path.join(dir, 'Person A');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'session_HRV.txt'), 'not a recording\n');
  fs.writeFileSync(path.join(folder, 'report.pdf'), '%PDF-1.4\n');
  await page.click('text=Open a recording');
  const before = tabs.current.requests.length;
  await page.setInputFiles('#folderPick', folder);
  fs.rmSync(dir, { recursive: true, force: true });
  await until(page, () => document.getElementById('batchHint').textContent !== '');
  assert.equal(await page.textContent('#batchHint'), 'No recordings (.txt raw ECG or .csv Kubios) found in that folder.');
  await page.waitForTimeout(300);
  assert.deepEqual(tabs.current.requests.slice(before), []);
  assert.equal(await page.isDisabled('#importFolderBtn'), false);
});

test('folder uploads: each recording with its relative path, then a run named after the folder', async () => {
  const page = await setupPage();
  await page.click('text=Open a recording');
  const replies = { '/batch_new': '{"ok":true}', '/batch_upload': '{"ok":true}', '/batch_run': '{"ok":true}' };
  let statuses = [];
  await page.route(/\/batch_(new|upload|run|status)/, (route) => {
    const p = new URL(route.request().url()).pathname;
    const body = p === '/batch_status' ? statuses.shift() : replies[p];
    route.fulfill({ contentType: 'application/json', body });
  });
  const cases = [
    // [picker, files as [relative path, name], rel values sent, run query]
    ['#folderPick', [['Person A/rec1.txt', 'rec1.txt'], ['Person A/sub/rec2.CSV', 'rec2.CSV'],
      ['Person A/day_HRV.txt', 'day_HRV.txt'], ['Person A/notes.pdf', 'notes.pdf']],
    ['Person A/rec1.txt', 'Person A/sub/rec2.CSV'], { mode: 'single', batchname: 'Person A' }],
    // A path without a folder part names the run after itself; no path at all gives "import".
    ['#folderPick', [['rec.txt', 'rec.txt']], ['rec.txt'], { mode: 'single', batchname: 'rec.txt' }],
    ['#folderPick', [['', 'loose.txt']], ['loose.txt'], { mode: 'single', batchname: 'import' }],
    ['#batchPick', [['Root/P1/a.txt', 'a.txt'], ['', 'b.csv']], ['Root/P1/a.txt', 'b.csv'], { mode: 'batch' }],
  ];
  for (const [picker, files, rels, run] of cases) {
    statuses = ['{"status":"running","msg":"Working","total":2,"done":1}', '{"status":"done","msg":"2 reports."}'];
    const before = tabs.current.requests.length;
    await page.evaluate(([sel, list]) => {
      const made = list.map(([rel, name]) => {
        const f = new File(['1\n2\n'], name);
        Object.defineProperty(f, 'webkitRelativePath', { value: rel });
        return f;
      });
      document.getElementById('batchHint').textContent = '';
      const input = document.querySelector(sel);
      Object.defineProperty(input, 'files', { configurable: true, get: () => made });
      input.dispatchEvent(new Event('change'));
      delete input.files;
    }, [picker, files]);
    await until(page, () => document.getElementById('batchHint').textContent.startsWith('✓'), null, 60000);
    assert.equal(await page.textContent('#batchHint'), '✓ 2 reports.');
    assert.deepEqual([await page.isDisabled('#importFolderBtn'), await page.isDisabled('#batchBtn')], [false, false]);
    const sent = tabs.current.paths().slice(before).filter((x) => x.startsWith('/batch_'));
    assert.equal(sent[0], '/batch_new');
    assert.deepEqual(sent.filter((x) => x.startsWith('/batch_upload')).map((x) => query(x).rel), rels);
    const runQuery = query(sent.find((x) => x.startsWith('/batch_run')));
    assert.deepEqual(runQuery, { ...run, name: '', indur: '5', outdur: '11', sex: 'M', age: '40', fs: '130' });
    assert.deepEqual(Object.keys(runQuery).slice(0, 7), ['mode', 'name', 'indur', 'outdur', 'sex', 'age', 'fs']);
  }
});

test('the About dialog opens from the header and closes by its cross or a click outside', async () => {
  const page = await setupPage();
  assert.equal(await page.isVisible('#aboutOverlay'), false);
  await page.click('#aboutLink');
  assert.equal(await page.isVisible('#aboutOverlay'), true);
  assert.equal(await page.textContent('#aboutTitle'), 'Zequavi Live — version 1.0.0');
  assert.equal(await page.locator('.dialog p').count(), 3);
  assert.equal(await page.textContent('.dialog p:nth-of-type(3) b'), '1–9');
  await page.click('#aboutClose');
  assert.equal(await page.isVisible('#aboutOverlay'), false);
  await page.click('#aboutLink');
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#aboutOverlay'), false);
  await page.click('#aboutLink');
  await page.click('#aboutTitle');
  assert.equal(await page.isVisible('#aboutOverlay'), true, 'a click inside keeps it open');
});

// The pill shows the cycle the session will run: for each pair of texts the
// server's own answer, read back from "/status" after a start with them.
test('the cycle pill shows the cycle the server runs with the fields as typed', async () => {
  const page = await setupPage();
  const typed = [
    ['-3', '11'], ['1.005', '1.005'], ['inf', '11'], ['1e308', '5'], ['0x10', ' 7'], ['1e999', '2'],
    ['1e-400', '3'], ['nan', '+.5'], ['Infinity', '-inf'], ['2,5,5', '7e0'], ['  4', '1,2x'], ['', 'abc'],
  ];
  for (const [a, b] of typed) {
    await page.fill('#inField', a);
    await page.fill('#outField', b);
    const pill = await page.textContent('#cyclePill');
    const served = await page.evaluate(async ([a, b]) => {
      const started = await fetch('/start_replay?dir=samples&file=' + encodeURIComponent('Sample 1.txt') +
        '&speed=1&indur=' + encodeURIComponent(a) + '&outdur=' + encodeURIComponent(b));
      if (!started.ok) return 'start failed';
      const s = await (await fetch('/status')).json();
      await fetch('/stop');
      return s.cycle_seconds;
    }, [a, b]);
    const c = Number(/^Cycle (\S+) s · /.exec(pill)[1]);
    assert.equal(c, served, JSON.stringify([a, b]) + ' shows ' + pill);
    assert.equal(pill, 'Cycle ' + served + ' s · ' + (1 / served).toFixed(4) + ' Hz');
  }
});
