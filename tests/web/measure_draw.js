// Measures how long the page spends on one status event (parse, both
// canvases, tiles, and the layout that follows) while it replays a
// 60-minute recording, so that the heart-rate and score series span the
// whole hour. A measurement, not a test: run it by hand with
//   [SCALE=2] node tests/web/measure_draw.js [path/to/zqw_live]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser, openPage, until, tempDir } = require('./lib');

const minutes = 60;
const events = 400;

// Times every call of the handler the page gives its event stream.
const timing = () => {
  window.__draw = [];
  const slot = Object.getOwnPropertyDescriptor(EventSource.prototype, 'onmessage');
  Object.defineProperty(EventSource.prototype, 'onmessage', {
    configurable: true,
    get() { return slot.get.call(this); },
    set(handler) {
      slot.set.call(this, function (ev) {
        const t0 = performance.now();
        handler.call(this, ev);
        void document.body.offsetHeight;  // include the layout the event caused
        window.__draw.push(performance.now() - t0);
      });
    },
  });
};

function longRecording(home) {
  const sample = fs.readFileSync(path.join(__dirname, '..', '..', 'Resources', 'sample_data', 'Sample 1.txt'), 'utf8')
    .split(/\r?\n/).filter((l) => l.trim() !== '');
  const want = minutes * 60 * 130;
  const lines = [];
  while (lines.length < want) lines.push(...sample.slice(0, want - lines.length));
  const dir = path.join(home, 'Documents', 'ZQW-Live', 'recordings');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'hour.txt'), lines.join('\r\n') + '\r\n');
}

(async () => {
  const home = tempDir('zqw-web-measure-');
  longRecording(home);
  const server = await startServer({ home });
  const browser = await launchBrowser();
  const scale = Number(process.env.SCALE || 1);  // device pixel ratio, e.g. SCALE=2
  const tab = await openPage(browser, { scale, initScript: timing });
  const page = tab.page;
  try {
    await page.goto(server.url);
    await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
    await page.click('text=Open a recording');
    await page.selectOption('#recordingSel', { label: 'hour.txt' });
    await page.click('#speedSwitch >> text=8×');
    await page.click('#startBtn');
    await until(page, () => Number(document.getElementById('elapsedVal').textContent) > 1);
    await page.request.get(server.url + 'seek?frac=0.93');
    // Wait until a metrics pass has covered the hour.
    for (;;) {
      const s = await (await page.request.get(server.url + 'status')).json();
      const lastX = s.hr_series.length ? s.hr_series[s.hr_series.length - 1].x : 0;
      if (lastX > minutes * 60 * 0.92) {
        console.log('series: ' + s.hr_series.length + ' heart-rate points, ' + s.zqw_series.length +
          ' score points, last at ' + lastX + ' s; ECG window ' + s.ecg.length + ' samples; running ' + s.running);
        break;
      }
      await page.waitForTimeout(200);
    }
    await page.evaluate(() => { window.__draw = []; });
    await until(page, (n) => window.__draw.length >= n, events, 60000);
    const times = (await page.evaluate(() => window.__draw)).slice().sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    console.log('one status event at pixel ratio ' + scale + ', over ' + times.length + ' events: mean ' + mean.toFixed(2) + ' ms, median ' +
      at(0.5).toFixed(2) + ' ms, 95th percentile ' + at(0.95).toFixed(2) + ' ms, max ' + times[times.length - 1].toFixed(2) + ' ms');
    if (tab.problems.length) console.log('page problems: ' + tab.problems.join('; '));
  } finally {
    await tab.close();
    await browser.close();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
