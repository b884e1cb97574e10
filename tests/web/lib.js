// Shared helpers of the browser tests: the real program on a free port with a
// temporary home, Debian's chromium driven by playwright-core, and a watch on
// console errors and uncaught exceptions.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repoDir = path.resolve(__dirname, '..', '..');

// The program under test: the first argument, else $ZQW_LIVE, else the first
// build folder of the repository that holds one.
function programPath() {
  const given = process.argv[2] || process.env.ZQW_LIVE;
  if (given) return path.resolve(given);
  for (const entry of fs.readdirSync(repoDir).sort()) {
    const candidate = path.join(repoDir, entry, 'src', 'server', 'zqw_live');
    if (entry.startsWith('build') && fs.existsSync(candidate)) return candidate;
  }
  throw new Error('zqw_live not found: pass its path as the first argument');
}

// The browser is the one Debian installs; the tests never download one.
function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) { /* keep looking */ }
    }
  }
  throw new Error('chromium not found on PATH (apt-get install chromium)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the program with a temporary HOME (unless one is given) and resolves
// once its banner names the address it listens on.
async function startServer({ env = {}, home, cwd, timeoutMs = 20000 } = {}) {
  const ownHome = !home;
  home = home || tempDir('zqw-web-home-');
  const port = await freePort();
  const child = spawn(programPath(), [String(port)], {
    cwd: cwd || home,
    env: { HOME: home, PATH: process.env.PATH, BROWSER: 'true', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no banner within ' + timeoutMs + ' ms: ' + out + err)), timeoutMs);
    const look = () => {
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    };
    child.stdout.on('data', look);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('program exited with ' + code + ': ' + err)); });
    look();
  });
  return {
    url,
    home,
    dataDir: path.join(home, 'Documents', 'ZQW-Live'),
    output: () => out,
    errors: () => err,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      if (ownHome) fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'],
  });
}

// A page in its own context that records console errors, uncaught exceptions
// and every request the page makes.
async function openPage(browser, { width = 1280, height = 800, scale = 1, initScript } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('request', (r) => requests.push(r.url()));
  if (initScript) await page.addInitScript(initScript);
  return {
    page,
    context,
    problems,
    requests,
    // Paths (with their queries) the page asked for, in order.
    paths: () => requests.map((u) => { const x = new URL(u); return x.pathname + x.search; }),
    async close() { await context.close(); },
  };
}

// Chromium logs each refused or broken request on the console. A test that
// provokes one takes those lines off its tab's list of problems and returns them.
function takeProblems(tab, pattern) {
  const taken = tab.problems.filter((p) => pattern.test(p));
  const kept = tab.problems.filter((p) => !pattern.test(p));
  tab.problems.splice(0, tab.problems.length, ...kept);
  return taken;
}

// Runs in the page: the ids of the given elements that are not wholly inside
// the window (an empty list when all of them can be seen without scrolling).
function outsideWindow(ids) {
  return ids.filter((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return !(r.width > 0 && r.height > 0 && r.top >= -0.5 && r.left >= -0.5 &&
      r.bottom <= window.innerHeight + 0.5 && r.right <= document.documentElement.clientWidth + 0.5);
  });
}

// Polls `fn` in the page until it returns a truthy value.
async function until(page, fn, arg, timeout = 60000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  return handle.jsonValue();
}

// Opens the page on its setup view, ready (both lists answered once). A
// session that an earlier test left in the program opens its live view at
// load; "New" leaves it, as a user would.
async function openSetup(page, url) {
  await page.goto(url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
  if (await page.isVisible('#liveView')) {
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/recordings');
    await page.click('#newBtn');
    await listed;
    await until(page, () => !document.getElementById('setupView').hidden &&
      document.querySelector('#recordingSel optgroup') !== null);
  }
}

function query(url) {
  return Object.fromEntries(new URL(url, 'http://x').searchParams);
}

// One program and one browser for a whole test file: the fields of the
// returned object are set before the first test and closed after the last.
// `then` runs once both are up (top-level before hooks of node:test do not
// wait for each other, so further set-up goes here).
function sharedServerAndBrowser(options = {}, then = null) {
  const { before, after } = require('node:test');
  const shared = {};
  before(async () => {
    shared.server = await startServer(options);
    shared.browser = await launchBrowser();
    if (then) await then(shared);
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.server) await shared.server.stop();
  });
  return shared;
}

// For test files whose tests each open their own tab: `open` closes the one
// before, and after each test the open tab (`current`) is closed and must
// have logged no console errors or uncaught exceptions.
function tabPerTest(shared) {
  const { afterEach } = require('node:test');
  const assert = require('node:assert/strict');
  const tabs = {
    current: null,
    async open(view) {
      await tabs.close();
      tabs.current = await openPage(shared.browser, view);
      return tabs.current;
    },
    async close() {
      const tab = tabs.current;
      if (!tab) return;
      tabs.current = null;
      const problems = tab.problems.slice();
      await tab.close();
      assert.deepEqual(problems, [], 'console errors or uncaught exceptions');
    },
  };
  afterEach(() => tabs.close());
  return tabs;
}

function artifactsDir() {
  const dir = process.env.ZQW_WEB_ARTIFACTS || path.join(__dirname, 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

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

// Saves a full-page screenshot under the artefacts folder and returns the
// layout problems found in the page as it is.
async function screenshotAndLayout(page, label, { fullPage = true } = {}) {
  await page.screenshot({ path: path.join(artifactsDir(), label + '.png'), fullPage });
  return page.evaluate(layoutProblems);
}

module.exports = {
  repoDir, programPath, chromiumPath, startServer, launchBrowser, openPage, until, openSetup, query, tempDir, artifactsDir,
  sharedServerAndBrowser, tabPerTest, screenshotAndLayout, takeProblems, outsideWindow,
};
