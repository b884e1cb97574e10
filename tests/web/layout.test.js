// Screenshots of the setup view, the About dialog and the live view of a real
// replay, at a desktop and a phone-sized window, with checks that nothing
// overlaps, sticks out of its card or is pushed off the side of the window.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { sharedServerAndBrowser, openPage, until, artifactsDir } = require('./lib');

// Runs in the page. Boxes are taken of "leaves": controls, canvases, images,
// the gauge and the countdown bar (whose parts overlap on purpose), text
// blocks, and elements without visible children.
function layoutProblems() {
  const problems = [];
  const vw = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > vw) problems.push('horizontal scrolling: ' + document.documentElement.scrollWidth + ' > ' + vw);
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 0.5 || r.height < 0.5) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && Number(cs.opacity) > 0;
  };
  const atomic = 'button, input, select, canvas, img, .gauge, .countdown, p, .pill, .tile .name, .scale span, .legend > span, figcaption';
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
    (el.textContent ? ' "' + el.textContent.trim().slice(0, 24) + '"' : '');
  const leaves = [];
  for (const el of document.querySelectorAll('body *')) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'OPTGROUP', 'BR'].includes(el.tagName) || el.closest('svg')) continue;
    if (!shown(el)) continue;
    const outer = el.parentElement && el.parentElement.closest(atomic);
    if (outer) continue;  // inside an atomic element
    if (el.matches(atomic) || !Array.from(el.children).some(shown)) leaves.push(el);
  }
  const boxes = leaves.map((el) => ({ el, r: el.getBoundingClientRect() }));
  for (const { el, r } of boxes) {
    if (r.left < -0.5 || r.right > vw + 0.5) problems.push('off the window: ' + name(el));
    const frame = el.closest('.card, header, .dialog');
    if (frame && frame !== el) {
      const f = frame.getBoundingClientRect();
      if (r.left < f.left - 0.5 || r.right > f.right + 0.5 || r.top < f.top - 0.5 || r.bottom > f.bottom + 0.5) {
        problems.push('sticks out of its ' + name(frame).split(' ')[0] + ': ' + name(el));
      }
    }
    const cs = getComputedStyle(el);
    if (!['INPUT', 'SELECT', 'CANVAS', 'IMG'].includes(el.tagName) && cs.display !== 'inline' &&
        el.scrollWidth > el.clientWidth + 1) {
      problems.push('text cut or spilling: ' + name(el) + ' ' + el.scrollWidth + ' > ' + el.clientWidth);
    }
  }
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const a = boxes[i], b = boxes[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      // The dialog covers the page on purpose.
      if (!!a.el.closest('.overlay') !== !!b.el.closest('.overlay')) continue;
      const w = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const h = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (w > 1 && h > 1) problems.push('overlap: ' + name(a.el) + ' and ' + name(b.el));
    }
  }
  return problems;
}

const sizes = [
  { label: 'desktop', width: 1280, height: 800 },
  { label: 'phone', width: 390, height: 844 },
];

const shots = artifactsDir();

const shared = sharedServerAndBrowser();

async function check(page, label) {
  await page.screenshot({ path: path.join(shots, label + '.png'), fullPage: true });
  assert.deepEqual(await page.evaluate(layoutProblems), [], label);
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
    await check(page, 'about-' + size.label);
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
