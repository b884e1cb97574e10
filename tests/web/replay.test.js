// A replay of "Sample 1.txt" at 8x through the real program, from the setup
// view to the end of the recording and back with "New".
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { sharedServerAndBrowser, openPage, until, query } = require('./lib');

// Records what the page does with sound and keys, without changing it.
const spies = () => {
  window.__tones = [];
  window.__cues = [];
  window.__keys = [];
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    window.__tones.push(this.frequency.value);
    return start.apply(this, args);
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...args) {
    // The unlock at start is played at once and paused; only real cues count.
    const elapsed = document.getElementById('elapsedVal');
    const coupled = document.getElementById('coupledInd');
    window.__cues.push({ wall: performance.now() / 1000, elapsed: elapsed ? Number(elapsed.textContent) : null,
      coupled: coupled ? !coupled.hidden : null });
    return play.apply(this, args);
  };
  window.addEventListener('keydown', (ev) => window.__keys.push([ev.key, ev.defaultPrevented]));
  document.addEventListener('DOMContentLoaded', () => {
    window.__countdown = [];
    new MutationObserver(() => {
      const t = document.getElementById('countdownText').textContent;
      if (window.__countdown[window.__countdown.length - 1] !== t) window.__countdown.push(t);
    }).observe(document.getElementById('countdownText'), { childList: true, characterData: true, subtree: true });
  });
};

let tab, page;
const shared = sharedServerAndBrowser({}, async ({ browser, server }) => {
  tab = await openPage(browser, { initScript: spies });
  page = tab.page;
  await page.goto(server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
});
after(() => {
  assert.deepEqual(tab ? tab.problems : [], [], 'console errors or uncaught exceptions');
});

const status = async () => (await page.request.get(shared.server.url + 'status')).json();
const elapsedShown = () => page.evaluate(() => Number(document.getElementById('elapsedVal').textContent));

// The steps below share one replay and run in order.
test('the live view opens with "Recording" and a green dot', async () => {
  await page.click('text=Open a recording');
  await page.selectOption('#recordingSel', { label: 'Sample 1.txt' });
  await page.click('#speedSwitch >> text=8×');
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  assert.equal(await page.isVisible('#setupView'), false);
  assert.equal(await page.textContent('#statusText'), 'Recording');
  assert.equal(await page.$eval('#statusDot', (d) => getComputedStyle(d).backgroundColor), 'rgb(48, 209, 88)');
  const start = tab.paths().find((p) => p.startsWith('/start_replay'));
  assert.equal(query(start).speed, '8');
  assert.equal(query(start).file, 'Sample 1.txt');
  assert.equal(await page.textContent('#tfrHint'), 'Available after ~16 cycles. Takes ~30–60 s. You can recompute anytime.');
});

test('the countdown runs from "ZQW in 32 s" or less to "ZQW active" with its tones', async () => {
  await until(page, () => (window.__countdown || []).includes('ZQW active'));
  const seen = await page.evaluate(() => window.__countdown.filter((t) => t !== ''));
  const counts = seen.slice(0, -1).map((t) => Number((t.match(/^ZQW in (\d+) s$/) || [])[1]));
  assert.ok(counts.length >= 3 && counts.every(Number.isInteger), 'counts: ' + seen.join(' | '));
  assert.ok(counts[0] <= 32, 'first count ' + counts[0]);
  for (let i = 1; i < counts.length; i++) assert.ok(counts[i] < counts[i - 1], 'counts go down: ' + counts);
  assert.equal(counts[counts.length - 1], 1);
  assert.equal(seen[seen.length - 1], 'ZQW active');
  assert.deepEqual(await page.evaluate(() => window.__tones), [660, 660, 880]);
  await until(page, () => document.getElementById('countdown').hidden, null, 60000);
});

test('the ECG canvas shows the trace and the tiles fill', async () => {
  await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 8);
  const trace = await page.$eval('#ecg', (cv) => {
    const { width, height } = cv;
    const px = cv.getContext('2d').getImageData(0, 0, width, height).data;
    let count = 0, top = height, bottom = 0, leftmost = width, rightmost = 0;
    const scope = [0x0b, 0x12, 0x20];
    let scopeCount = 0;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        const r = px[i], g = px[i + 1], b = px[i + 2];
        if (Math.abs(r - scope[0]) < 6 && Math.abs(g - scope[1]) < 6 && Math.abs(b - scope[2]) < 6) scopeCount++;
        // The trace colour #34d3a6, allowing for anti-aliasing.
        if (Math.abs(r - 0x34) < 40 && Math.abs(g - 0xd3) < 40 && Math.abs(b - 0xa6) < 40) {
          count++;
          top = Math.min(top, y); bottom = Math.max(bottom, y);
          leftmost = Math.min(leftmost, x); rightmost = Math.max(rightmost, x);
        }
      }
    }
    return { width, height, count, top, bottom, leftmost, rightmost, scopeShare: scopeCount / (width * height) };
  });
  assert.equal(trace.height, 180);
  assert.ok(trace.count > trace.width, 'trace pixels: ' + JSON.stringify(trace));
  assert.ok(trace.leftmost < 3 && trace.rightmost > trace.width - 4, 'the trace spans the width');
  // The window's range plus 12 % on each side: the trace fills about 3/4 of the height.
  assert.ok(trace.bottom - trace.top > 0.6 * trace.height && trace.top > 0.05 * trace.height, JSON.stringify(trace));
  assert.ok(trace.scopeShare > 0.8, 'dark scope background');

  const hr = await page.textContent('#hrVal');
  assert.ok(Number(hr) > 40 && Number(hr) < 150, 'heart rate ' + hr);
  assert.match(await page.textContent('#cyclesVal'), /^\d+\.\d$/);
  assert.ok(Number(await page.textContent('#cyclesVal')) > 0);
  assert.equal(await page.textContent('#cyclesUnit'), ' / 16');
  assert.ok((await elapsedShown()) > 8);
  assert.equal(await page.textContent('#liveTitle'), 'Playback');
  assert.equal(await page.textContent('#liveMeta'), 'Sex M · Age 40 · In 5 s / Out 11 s · Cycle 16s · Expected 0.0625 Hz');
  assert.equal(await page.textContent('#sourceLabel'), 'Sample 1.txt');
  assert.equal(await page.textContent('#tfrFreq'), '0.0625');
  assert.equal(await page.isDisabled('#scrubber'), false);
  assert.equal(await page.textContent('#scrubTotal'), '257.2 s total · drag to jump');
  assert.match(await page.textContent('#scoreVal'), /^(–|[+-]\d\.\d\d)$/);
});

test('keys 1 to 9 place markers that show in the markers line, but not from a text field', async () => {
  assert.equal(await page.isVisible('#markersLine'), false);
  await page.keyboard.press('3');
  await until(page, () => document.getElementById('markersLine').textContent.includes('3'));
  await page.waitForTimeout(250);  // the markers are at different samples
  await page.keyboard.press('7');
  await until(page, () => document.querySelectorAll('#markersLine b').length === 2);
  const marks = (await status()).markers;
  assert.deepEqual(marks.map((m) => m.k), [3, 7]);
  assert.equal(await page.textContent('#markersLine'),
    'Markers: 3 ' + marks[0].t + ' s \u00a0 7 ' + marks[1].t + ' s');
  assert.deepEqual(await page.$$eval('#markersLine b', (bs) => bs.map((b) => b.textContent)), ['3', '7']);
  const keys = await page.evaluate(() => window.__keys);
  assert.deepEqual(keys, [['3', true], ['7', true]], 'the page takes the keys it uses');

  // A text field in the live view keeps its keys.
  await page.evaluate(() => {
    const field = document.createElement('input');
    field.id = 'probeField';
    document.getElementById('liveSessionCard').appendChild(field);
  });
  await page.focus('#probeField');
  await page.keyboard.press('5');
  await page.keyboard.press('a');
  await page.waitForTimeout(400);
  assert.equal(await page.inputValue('#probeField'), '5a');
  await page.evaluate(() => document.getElementById('probeField').remove());
  assert.deepEqual((await status()).markers.map((m) => m.k), [3, 7]);
  assert.equal(tab.paths().filter((p) => p.startsWith('/mark')).length, 2);
});

test('"Coupled" and the cue follow sustained positive scores', async () => {
  await until(page, () => window.__cues.length >= 3, null, 60000);
  const cues = await page.evaluate(() => window.__cues.slice(1));  // [0] is the unlock
  for (let i = 1; i < cues.length; i++) {
    assert.ok(cues[i].elapsed - cues[i - 1].elapsed >= 16, 'once per cycle: ' + JSON.stringify(cues));
    assert.ok(cues[i].wall - cues[i - 1].wall >= 1.2, 'never twice within 1.2 s: ' + JSON.stringify(cues));
  }
  assert.ok(cues[0].elapsed >= 48, 'two cycles of countdown, then one cycle of positive scores');
  assert.ok(cues.every((c) => c.coupled), '"Coupled" shows whenever the cue plays');
});

test('the scrubber follows the replay and seeks on release', async () => {
  const before = await elapsedShown();
  // Far enough ahead that the replay cannot get there by itself in the time allowed below.
  assert.ok(before < 0.9 * 257.2 - 60, 'the replay is at ' + before + ' s');
  assert.ok(Math.abs(Number(await page.inputValue('#scrubber')) - before / 257.2 * 1000) < 30, 'follows the replay');
  const box = await page.locator('#scrubber').boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 8 + (box.width - 16) * 0.3, y);
  await page.mouse.down();
  await page.mouse.move(box.x + 8 + (box.width - 16) * 0.9, y, { steps: 5 });
  const dragged = await page.inputValue('#scrubber');
  assert.ok(Math.abs(Number(dragged) - 900) <= 15, 'dragged to ' + dragged);
  assert.equal(await page.textContent('#scrubNow'), (Number(dragged) / 1000 * 257.2).toFixed(1) + ' s');
  await page.waitForTimeout(400);
  assert.equal(await page.inputValue('#scrubber'), dragged, 'events do not move it while dragged');
  assert.equal(tab.paths().some((p) => p.startsWith('/seek')), false, 'no seek before the release');
  await page.mouse.up();
  const target = Number(dragged) / 1000 * 257.2;
  await until(page, (t) => Number(document.getElementById('elapsedVal').textContent) >= t - 3, target, 5000);
  const seek = tab.paths().filter((p) => p.startsWith('/seek'));
  assert.equal(seek.length, 1);
  assert.equal(query(seek[0]).frac, String(Number(dragged) / 1000));
});

test('at the end of the replay the header reads "Stopped", and "New" returns to the setup view', async () => {
  await until(page, () => document.getElementById('statusText').textContent === 'Stopped', null, 60000);
  assert.equal(await page.$eval('#statusDot', (d) => getComputedStyle(d).backgroundColor), 'rgb(161, 161, 166)');
  assert.equal(await page.textContent('#tfrHint'),
    'Recording stopped — compute the time-frequency analysis, or press Save to export everything.');
  assert.equal(await page.textContent('#scrubNow'), '257.2 s');
  assert.equal(await page.inputValue('#scrubber'), '1000');
  const before = tab.requests.length;
  await page.click('#newBtn');
  await until(page, () => !document.getElementById('setupView').hidden);
  assert.equal(await page.isVisible('#liveView'), false);
  assert.equal(await page.textContent('#statusText'), 'Setup');
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
  await page.waitForTimeout(300);
  const asked = tab.requests.slice(before).map((u) => new URL(u).pathname);
  assert.deepEqual(asked.filter((p) => p !== '/piano.wav').sort(), ['/bt_available', '/recordings', '/stop']);
  assert.equal(await page.inputValue('#recordingSel'), 'Sample 1.txt', 'the chosen recording stays chosen');
});
