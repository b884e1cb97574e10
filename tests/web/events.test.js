// How the live view draws status events, fed one by one: score and cue,
// countdown and tones, the chart's time window and axes, live mode, the
// stopped session and the TFR and export panels. The page is served by the
// real program; its event stream is replaced so that each event is chosen
// by the test.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, screenshotAndLayout } = require('./lib');

const spies = () => {
  window.__sources = [];
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) { super(...args); window.__sources.push(this); }
  };
  window.__tones = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.__tones.push(this.frequency.value);
    return start.apply(this, args);
  };
  // The page's clock, set by a test that needs real time to pass (null: the real one).
  window.__now = null;
  const now = performance.now.bind(performance);
  performance.now = () => (window.__now === null ? now() : window.__now);
  window.__cues = 0;
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) { window.__cues++; return play.apply(this, args); };
  // The texts of the chart's last drawing.
  window.__chart = [];
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    if (this.canvas.id === 'chart') window.__chart = [];
    return clear.apply(this, args);
  };
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...args) {
    if (this.canvas.id === 'chart') window.__chart.push(String(text));
    return fillText.call(this, text, ...args);
  };
};

const base = {
  mode: 'replay', running: true, name_id: '', source_label: 'Sample 1.txt', bt_status: '', elapsed: 0, total: 257.2,
  frac: 0, cycles_done: 0, cycles_target: 16, hr: null, zqw: null, rr_count: 0, ecg: [], hr_series: [], zqw_series: [],
  indur: 5, outdur: 11, cycle_seconds: 16, expected_freq: 0.0625, sex: 'M', age: 40, tfr_status: 'idle', saved_as: null,
  export_status: 'idle', markers: [], app_version: '1.0.0',
};

let tab, page;

const shared = sharedServerAndBrowser();
afterEach(async () => {
  const problems = tab.problems.slice();
  await tab.close();
  assert.deepEqual(problems, [], 'console errors or uncaught exceptions');
});

// Opens the live view on a stream that sends nothing by itself.
async function liveView(view = {}) {
  tab = await openPage(shared.browser, { ...view, initScript: spies });
  page = tab.page;
  await page.route('**/stream', (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: 'retry: 600000\n\n',
  }));
  await page.route('**/start_replay?*', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
  await page.goto(shared.server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
  await page.click('text=Open a recording');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden && window.__sources.length > 0);
}
async function feed(changes) {
  await page.evaluate((s) => {
    const source = window.__sources[window.__sources.length - 1];
    source.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(s) }));
  }, { ...base, ...changes });
}
const text = (sel) => page.textContent(sel);
const shown = (sel) => page.isVisible(sel);

test('the score: digits, colour and knob position', async () => {
  await liveView();
  const cases = [
    [null, '–', false, '50%'],
    [0, '+0.00', false, '50%'],
    [0.456, '+0.46', true, '72.8%'],
    [-0.25, '-0.25', false, '37.5%'],
    [-1.5, '-1.50', false, '0%'],
    [2, '+2.00', true, '100%'],
  ];
  for (const [zqw, digits, green, left] of cases) {
    await feed({ zqw, elapsed: 40 });
    assert.equal(await text('#scoreVal'), digits, 'zqw ' + zqw);
    assert.equal(await page.$eval('#scoreVal', (e) => e.classList.contains('pos')), green, 'colour of ' + zqw);
    assert.equal(await page.$eval('#knob', (e) => e.style.left), left, 'knob for ' + zqw);
  }
  assert.equal(await page.$eval('#scoreVal.pos', (e) => getComputedStyle(e).color), 'rgb(48, 209, 88)');
});

test('"Coupled" after one cycle of positive scores; the cue at most once per cycle and 1.2 s', async () => {
  await liveView();
  const steps = [
    // [elapsed, zqw, page clock in s, coupled shown, cues played so far]
    [40, 0.5, 100, false, 0],
    [50, 0.5, 100.1, false, 0],
    [56, 0.5, 100.2, true, 1],
    [60, 0.5, 100.3, true, 1],
    [72, 0.5, 101.3, true, 1],   // a cycle after the cue, but within 1.2 s of real time
    [73, 0.5, 101.4, true, 2],
    [80, 0.5, 103, true, 2],     // 1.2 s of real time, but not a cycle of recording
    [81, 0, 103.1, false, 2],    // zero ends the run at once
    [82, 0.3, 103.2, false, 2],
    [97, 0.3, 103.3, false, 2],  // 15 s of the new run
    [98, 0.3, 103.4, true, 3],
    [99, 0.3, 104.7, true, 3],
    [100, null, 110, false, 3],
    [116, 0.2, 111, false, 3],
    [132, -0.1, 112, false, 3],
  ];
  for (const [elapsed, zqw, wall, coupled, cues] of steps) {
    await page.evaluate((t) => { window.__now = t * 1000; }, wall);
    await feed({ elapsed, zqw });
    assert.equal(await shown('#coupledInd'), coupled, 'coupled at ' + elapsed);
    assert.equal(await page.evaluate(() => window.__cues) - 1, cues, 'cues at ' + elapsed);  // 1 = the unlock
  }
});

test('the countdown: tones at 2 s, 1 s and at zero only while running', async () => {
  await liveView();
  const steps = [
    // [changes, text ('' when hidden), tones so far]
    [{ elapsed: 0 }, 'ZQW in 32 s', []],
    [{ elapsed: 16.4 }, 'ZQW in 16 s', []],
    [{ elapsed: 29.5 }, 'ZQW in 3 s', []],
    [{ elapsed: 30.1 }, 'ZQW in 2 s', [660]],
    [{ elapsed: 30.5 }, 'ZQW in 2 s', [660]],
    [{ elapsed: 31.2 }, 'ZQW in 1 s', [660, 660]],
    [{ elapsed: 32 }, 'ZQW active', [660, 660, 880]],
    [{ elapsed: 33 }, 'ZQW active', [660, 660, 880]],
    // A stopped replay seeked back and forth: the bar again, but silent.
    [{ elapsed: 10, running: false }, 'ZQW in 22 s', [660, 660, 880]],
    [{ elapsed: 31, running: false }, 'ZQW in 1 s', [660, 660, 880]],
    [{ elapsed: 40, running: false }, 'ZQW active', [660, 660, 880]],
  ];
  for (const [changes, want, tones] of steps) {
    await feed(changes);
    assert.equal(await text('#countdownText'), want, JSON.stringify(changes));
    assert.deepEqual(await page.evaluate(() => window.__tones), tones, JSON.stringify(changes));
  }
  await feed({ elapsed: 8, cycle_seconds: 10, running: false });
  assert.equal(await text('#countdownText'), 'ZQW in 12 s', 'need = two cycles');
  assert.equal(await page.$eval('#countdownFill', (e) => e.style.width), '40%');
  await feed({ elapsed: 20, cycle_seconds: 10, running: false });
  // Fading out now, hidden 1.2 s later.
  assert.deepEqual(await page.$eval('#countdown', (e) => [e.classList.contains('fade'), e.hidden]), [true, false]);
  await until(page, () => document.getElementById('countdown').hidden, null, 60000);
  await feed({ elapsed: 5, mode: 'idle' });
  assert.equal(await shown('#countdown'), false, 'hidden outside live and replay');

  // A live view opened after the countdown: "ZQW active" without a tone.
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.click('#startBtn');
  await until(page, () => window.__sources.length === 2);
  await feed({ elapsed: 50 });
  assert.equal(await text('#countdownText'), 'ZQW active');
  assert.equal((await page.evaluate(() => window.__tones)).length, 3);
});

test('the chart: time window, heart-rate axis, labels and markers', async () => {
  await liveView();
  const hrPoints = (from, to, ys) => {
    const pts = [];
    for (let x = from, i = 0; x <= to + 1e-9; x += 10, i++) pts.push({ x, y: ys[i % ys.length] });
    return pts;
  };
  const cases = [
    // [changes, time labels, heart-rate labels]
    [{ elapsed: 50 }, ['0s', '90s', '180s'], ['47', '70', '93']],
    [{ hr_series: hrPoints(0, 100, [60, 80]) }, ['0s', '90s', '180s'], ['59', '70', '81']],
    [{ hr_series: [{ x: 0, y: 200 }].concat(hrPoints(300, 400, [60, 80])) }, ['220s', '310s', '400s'], ['59', '70', '81']],
    [{ hr_series: hrPoints(0, 100, [70]) }, ['0s', '90s', '180s'], ['67', '70', '73']],
    [{ hr_series: hrPoints(0, 100, [70]), cycle_seconds: 40 }, ['0s', '120s', '240s'], ['67', '70', '73']],
    [{ hr_series: hrPoints(0, 300, [70]), cycle_seconds: 40 }, ['60s', '180s', '300s'], ['67', '70', '73']],
  ];
  for (const [changes, times, hrLabels] of cases) {
    await feed(changes);
    const drawn = await page.evaluate(() => window.__chart);
    assert.deepEqual(drawn.slice(0, 3), hrLabels, 'heart-rate labels ' + JSON.stringify(changes).slice(0, 80));
    assert.deepEqual(drawn.slice(3, 6), ['−1', '0', '+1']);
    assert.deepEqual(drawn.slice(6, 9), times, 'times ' + JSON.stringify(changes).slice(0, 80));
    assert.deepEqual(drawn.slice(9, 11), ['HR (bpm)', 'ZQW']);
  }
  // Markers inside the window are drawn with their key; older ones are not.
  await feed({ hr_series: hrPoints(300, 400, [70]), markers: [{ t: 100, k: 4 }, { t: 250, k: 6 }, { t: 400, k: 9 }] });
  assert.deepEqual((await page.evaluate(() => window.__chart)).slice(11), ['6', '9']);
});

test('live mode: title, Bluetooth hint, disabled scrubber and the target', async () => {
  await liveView();
  await feed({ mode: 'live', name_id: 'ZQ-1', bt_status: 'Streaming ECG', elapsed: 12.5, total: 256, frac: 0.0488, hr: 71.2 });
  assert.equal(await text('#liveTitle'), 'Live recording · ZQ-1');
  assert.equal(await text('#liveHint'), 'Bluetooth: Streaming ECG');
  assert.equal(await page.isDisabled('#scrubber'), true);
  assert.equal(await text('#scrubTotal'), '256 s target');
  assert.equal(await text('#scrubNow'), '12.5 s');
  assert.equal(await page.inputValue('#scrubber'), '49');
  assert.equal(await page.$eval('#scrubber', (e) => e.style.background.includes('4.88%')), true);
  assert.equal(await text('#hrVal'), '71.2');
  // A stopped link has no text, and the last one is not left standing.
  await feed({ mode: 'live', name_id: 'ZQ-1', bt_status: '', running: false });
  assert.equal(await text('#liveHint'), '');
  await feed({ mode: 'replay', name_id: 'ZQ-1', bt_status: 'Streaming ECG' });
  assert.equal(await text('#liveTitle'), 'Playback · ZQ-1');
  assert.equal(await page.isDisabled('#scrubber'), false);
});

test('the canvases follow their element size at the pixel ratio, and a resize redraws the last event', async () => {
  await liveView({ width: 1000, height: 800, scale: 2 });
  const ecg = Array.from({ length: 780 }, (_, i) => Math.round(400 * Math.sin(i / 10)));
  await feed({ elapsed: 20, ecg, hr_series: [{ x: 0, y: 60 }, { x: 20, y: 70 }] });
  const sizes = () => page.evaluate(() => ['ecg', 'chart'].map((id) => {
    const cv = document.getElementById(id);
    return [cv.width, cv.height, cv.clientWidth * 2, cv.clientHeight * 2];
  }));
  const lit = () => page.$eval('#ecg', (cv) => {
    const px = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i + 1] > 150) n++;
    return n;
  });
  for (const [w, h, cw, ch] of await sizes()) assert.deepEqual([w, h], [cw, ch]);
  assert.deepEqual((await sizes()).map((s) => s[1]), [360, 580], '180 and 290 CSS pixels high');
  const before = await lit();
  assert.ok(before > 1000, 'trace drawn: ' + before);
  await page.evaluate(() => { window.__chart = null; });
  await page.setViewportSize({ width: 600, height: 800 });
  // The resize handler runs when the page gets to it, later on a loaded machine.
  const fitted = async () => (await sizes()).every(([w, h, cw, ch]) => w === cw && h === ch);
  for (const end = Date.now() + 60000; !(await fitted()) && Date.now() < end;) await page.waitForTimeout(50);
  for (const [w, h, cw, ch] of await sizes()) assert.deepEqual([w, h], [cw, ch]);
  const after = await lit();
  assert.ok(after > 600 && after < before, 'redrawn at the new width without a new event: ' + before + ' -> ' + after);
  assert.ok((await page.evaluate(() => window.__chart || [])).includes('HR (bpm)'), 'chart redrawn');
});

test('a stopped session: header, and the TFR hint only after a cycle and only over the opening text', async () => {
  await liveView();
  const opening = 'Available after ~16 cycles. Takes ~30–60 s. You can recompute anytime.';
  await feed({ running: false, cycles_done: 0.5 });
  assert.equal(await text('#statusText'), 'Stopped');
  // Only "New" leaves the stopped view; a running session seen on the stream does not.
  await feed({ running: true, cycles_done: 0.6 });
  assert.equal(await text('#statusText'), 'Stopped');
  assert.equal(await page.$eval('#statusDot', (d) => d.classList.contains('on')), false);
  assert.equal(await text('#tfrHint'), opening);
  await feed({ running: false, cycles_done: 1 });
  assert.equal(await text('#tfrHint'),
    'Recording stopped — compute the time-frequency analysis, or press Save to export everything.');

  // A failed analysis stays readable while the stopped events go on.
  await page.route('**/tfr', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true,"status":"computing"}' }));
  await page.route('**/tfr_status', (route) => route.fulfill({ contentType: 'application/json', body: '{"status":"error","error":"Too little data."}' }));
  await page.click('#tfrBtn');
  assert.equal(await page.isDisabled('#tfrBtn'), true);
  await until(page, () => !document.getElementById('tfrBtn').disabled, null, 60000);
  await feed({ running: false, cycles_done: 3 });
  assert.equal(await text('#tfrHint'), 'Could not compute TFR: Too little data.');
});

test('Compute TFR shows the two images; Save shows the export folder or the failure', async () => {
  await liveView();
  // Pictures of the size the program draws, 1200 x 480.
  const png = await page.evaluate(() => {
    const cv = document.createElement('canvas');
    cv.width = 1200;
    cv.height = 480;
    const ctx = cv.getContext('2d');
    ctx.fillStyle = '#c33';
    ctx.fillRect(0, 0, 1200, 480);
    return cv.toDataURL('image/png');
  });
  let tfrPolls = 0;
  await page.route('**/tfr', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true,"status":"computing"}' }));
  await page.route('**/tfr_status', (route) => {
    tfrPolls++;
    route.fulfill({ contentType: 'application/json', body: tfrPolls < 2 ? '{"status":"computing"}' : '{"status":"done"}' });
  });
  await page.route('**/tfr_images', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ status: 'done', images: { tfr3: png + '#3', tfr10: png + '#10' } }),
  }));
  await page.click('#tfrBtn');
  assert.equal(await text('#tfrHint'), 'Computing time-frequency analysis (~30–60 s)…');
  await until(page, () => document.getElementById('tfrHint').textContent === 'Done. Recompute anytime.', null, 60000);
  assert.equal(await page.isDisabled('#tfrBtn'), false);
  const figures = await page.$$eval('#tfrOut figure', (fs) => fs.map((f) => [f.querySelector('img').src.split('#')[1],
    f.querySelector('figcaption').textContent, f.querySelector('.axis').textContent,
    Array.from(f.querySelectorAll('.ticks span')).map((s) => s.textContent).join(' ')]));
  assert.deepEqual(figures, [
    ['10', 'High frequency resolution (n = 10)', 'Frequency (Hz)', '0.18 0.10 0.02'],
    ['3', 'High time resolution (n = 3)', 'Frequency (Hz)', '0.18 0.10 0.02'],
  ]);
  await until(page, () => Array.from(document.querySelectorAll('#tfrOut img')).every((i) => i.complete));
  const tfrSizes = [
    // [width, height, side by side, screenshot]; narrow windows stack the two
    // figures, since a half-width image would be lower than its axis title.
    [1280, 800, true, true],
    [900, 800, true, false],
    [721, 800, true, false],
    [720, 800, false, false],
    [600, 800, false, false],
    [390, 844, false, true],
    [320, 640, false, false],
  ];
  for (const [width, height, sideBySide, shot] of tfrSizes) {
    await page.setViewportSize({ width, height });
    const figs = await page.$$eval('#tfrOut figure', (fs) => fs.map((f) => {
      const img = f.querySelector('img').getBoundingClientRect(), ticks = f.querySelector('.ticks').getBoundingClientRect();
      return { box: f.getBoundingClientRect().toJSON(), img: img.toJSON(), ticks: ticks.toJSON() };
    }));
    const [a, b] = figs.map((f) => f.box);
    if (sideBySide) assert.ok(Math.abs(a.top - b.top) < 1 && a.right <= b.left, 'side by side at ' + width);
    else assert.ok(Math.abs(a.left - b.left) < 1 && a.bottom <= b.top, 'one under the other at ' + width);
    for (const { img, ticks } of figs) {
      assert.ok(Math.abs(img.width / img.height - 2.5) < 0.025, 'proportions at ' + width + ': ' + img.width + ' x ' + img.height);
      assert.ok(Math.abs(ticks.top - img.top) < 1 && Math.abs(ticks.bottom - img.bottom) < 1, 'ticks span the image at ' + width);
    }
    if (shot) assert.deepEqual(await screenshotAndLayout(page, 'tfr-' + width), []);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  let exportReplies = ['{"status":"exporting"}', '{"status":"done","result":{"folder":"Sample_1.txt_export"}}'];
  await page.route('**/export', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true,"status":"exporting"}' }));
  await page.route('**/export_status', (route) => route.fulfill({
    contentType: 'application/json', body: exportReplies.length > 1 ? exportReplies.shift() : exportReplies[0],
  }));
  await page.click('#saveBtn');
  assert.equal(await page.isDisabled('#saveBtn'), true);
  assert.equal(await text('#exportOut'),
    'Exporting — saving raw data, computing the TFR and writing the PDF + CSV (up to ~1 minute)…');
  await until(page, () => !document.getElementById('saveBtn').disabled, null, 60000);
  assert.equal(await text('#exportOut'), 'Exported to exports/Sample_1.txt_export');
  await feed({ mode: 'live', bt_status: 'Streaming ECG' });
  assert.equal(await text('#liveHint'), '', 'the export panel keeps the Bluetooth hint away');

  exportReplies = ['{"status":"error","error":"Disk full."}'];
  await page.click('#saveBtn');
  await until(page, () => !document.getElementById('saveBtn').disabled, null, 60000);
  assert.equal(await text('#exportOut'), 'Export failed: Disk full.');
});

test('"New" ends the TFR and export polls, and a late answer does not reach the next session', async () => {
  await liveView();
  const polls = { tfr: 0, export: 0 };
  await page.route('**/tfr', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true,"status":"computing"}' }));
  await page.route('**/export', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true,"status":"exporting"}' }));
  await page.route('**/tfr_status', (route) => { polls.tfr++; route.fulfill({ contentType: 'application/json', body: '{"status":"computing"}' }); });
  await page.route('**/export_status', (route) => {
    polls.export++;
    route.fulfill({ contentType: 'application/json', body: '{"status":"exporting"}' });
  });
  await page.click('#tfrBtn');
  await page.click('#saveBtn');
  while (polls.tfr === 0 || polls.export === 0) await page.waitForTimeout(100);
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  const seen = { ...polls };
  await page.waitForTimeout(3500);
  assert.deepEqual(polls, seen, 'no polls after "New"');

  // The first session's jobs have ended by the time the next one opens
  // (while they run, its buttons wait for them: tfr.test.js).
  await page.unroute('**/tfr_status');
  await page.unroute('**/export_status');
  await page.route('**/tfr_status', (route) => route.fulfill({ contentType: 'application/json', body: '{"status":"idle"}' }));
  await page.route('**/export_status', (route) => route.fulfill({ contentType: 'application/json', body: '{"status":"done","result":{"folder":"x_export"}}' }));

  const opening = 'Available after ~16 cycles. Takes ~30–60 s. You can recompute anytime.';
  const fresh = async (why) => {
    // The page asks once for the last session's jobs before it frees their buttons.
    await until(page, () => !document.getElementById('tfrBtn').disabled && !document.getElementById('saveBtn').disabled);
    assert.equal(await text('#tfrHint'), opening, why);
    assert.equal(await text('#tfrOut'), '', why);
    assert.equal(await text('#exportOut'), '', why);
    assert.deepEqual([await page.isDisabled('#tfrBtn'), await page.isDisabled('#saveBtn')], [false, false], why);
  };
  await page.click('#startBtn');
  await until(page, () => window.__sources.length === 2);
  await fresh('after the second start');

  // The analysis is done, but its images are still on their way when "New" is pressed.
  let release;
  const gate = new Promise((r) => { release = r; });
  let asked = false;
  await page.unroute('**/tfr_status');
  await page.route('**/tfr_status', (route) => route.fulfill({ contentType: 'application/json', body: '{"status":"done"}' }));
  await page.route('**/tfr_images', async (route) => {
    asked = true;
    await gate;
    route.fulfill({ contentType: 'application/json', body: '{"status":"done","images":{"tfr3":"data:,3","tfr10":"data:,10"}}' });
  });
  await page.click('#tfrBtn');
  while (!asked) await page.waitForTimeout(100);
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.click('#startBtn');
  await until(page, () => window.__sources.length === 3);
  release();
  await page.waitForTimeout(500);
  await fresh('after the late images');
});

// A live session's header follows the link: recording only while the strap
// streams; a dropped link or a strap never reached is said there, not only
// in the hint line.
test('the header of a live session shows the state of the link', async () => {
  await liveView();
  const cases = [
    // [bt_status, header text, dot]
    ['', 'Connecting…', 'warn'],
    ['Starting…', 'Connecting…', 'warn'],
    ['Connecting… (attempt 2 of 4)', 'Connecting…', 'warn'],
    ['Connected. Starting ECG…', 'Connecting…', 'warn'],
    ['Streaming ECG…', 'Recording', 'on'],
    ['Disconnected.', 'Disconnected', 'bad'],
    ['Device not found. Try scanning again, or pair the H10 in Bluetooth settings first.', 'Not connected', 'bad'],
    ['Bluetooth connection failed. See Documents/ZQW-Live/zqw_log.txt.', 'Not connected', 'bad'],
    ['Streaming ECG…', 'Recording', 'on'],
  ];
  const dot = () => page.$eval('#statusDot', (d) => ['on', 'warn', 'bad'].filter((c) => d.classList.contains(c)).join(' '));
  for (const [bt, shown, colour] of cases) {
    await feed({ mode: 'live', bt_status: bt, source_label: 'Live — Polar H10 A1B2C3D4' });
    assert.equal(await text('#statusText'), shown, bt);
    assert.equal(await dot(), colour, bt);
  }
  // A replay has no link: it records while it runs.
  await feed({ mode: 'replay', bt_status: '' });
  assert.equal(await text('#statusText'), 'Recording');
  await feed({ mode: 'live', bt_status: 'Disconnected.', running: false });
  assert.equal(await text('#statusText'), 'Stopped');
  assert.equal(await dot(), '');
});

// A second session's view starts from nothing: until its first event the
// tiles do not show the figures of the session before it.
test('a new session\'s tiles start from nothing, not from the last session', async () => {
  await liveView();
  await feed({ elapsed: 31.5, hr: 72.4, cycles_done: 2 });
  assert.equal(await text('#elapsedVal'), '31.5');
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden && window.__sources.length > 1);
  assert.equal(await text('#elapsedVal'), '0');
  assert.equal(await text('#hrVal'), '–');
  assert.equal(await text('#cyclesVal'), '0.0');
});
