// A page of another origin, as any site the user visits could serve it, tries
// to start a replay through <img> requests to the program: with a short
// target (refused as cross-site) and with a target of 1.2 MB, whose head does
// not end within the program's limit and so hides its Sec-Fetch-Site past
// the point where a cut head used to be routed. Neither may change what the
// program does.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startServer, launchBrowser, openPage, takeProblems } = require('./lib');

let server, browser, foreign, foreignUrl;

// The program's "/status", asked from here (not from the foreign page).
function status() {
  return new Promise((resolve, reject) => {
    http.get(server.url + 'status', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  const replay = server.url + 'start_replay?dir=samples&file=Sample%201.txt&speed=8';
  const page = `<!doctype html><meta charset="utf-8"><title>another site</title>
<body><script>
  window.outcomes = {};
  for (const [name, src] of [['short', ${JSON.stringify(replay)}],
                             ['long', ${JSON.stringify(replay)} + '&pad=' + 'x'.repeat(1200000)]]) {
    const img = new Image();
    img.onload = () => { window.outcomes[name] = 'load'; };
    img.onerror = () => { window.outcomes[name] = 'error'; };
    img.src = src;
  }
</script></body>`;
  // Another port of this computer: another origin, and "same-site" to the browser.
  foreign = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreignUrl = 'http://127.0.0.1:' + foreign.address().port + '/';
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) await new Promise((resolve) => foreign.close(resolve));
  if (server) await server.stop();
});

test('a page of another origin cannot start a replay, with a short or a 1.2 MB target', async () => {
  const before = await status();
  assert.equal(before.mode, 'idle');
  assert.equal(before.running, false);

  const tab = await openPage(browser);
  // The status lines as they came off the wire: the browser blocks both
  // answers from the page (they are JSON, not images), so only the network
  // layer sees them.
  const cdp = await tab.context.newCDPSession(tab.page);
  await cdp.send('Network.enable');
  const urls = {}, lines = {};
  cdp.on('Network.requestWillBeSent', (e) => { urls[e.requestId] = e.request.url; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { lines[e.requestId] = (e.headersText || '').split('\r\n')[0]; });
  await tab.page.goto(foreignUrl);
  const outcomes = await tab.page.waitForFunction(
    () => window.outcomes.short && window.outcomes.long && window.outcomes, null, { timeout: 60000, polling: 100 });
  assert.deepEqual(await outcomes.jsonValue(), { short: 'error', long: 'error' });
  // Chromium names each refused image on the console.
  takeProblems(tab, /Failed to load resource/);
  await tab.close();
  assert.deepEqual(tab.problems, []);

  const after = await status();
  assert.equal(after.mode, 'idle', 'the program started a session for another site');
  assert.equal(after.running, false);
  assert.equal(after.source_label, before.source_label);
  // Both requests reached the program and were refused there.
  const answers = {};
  for (const [id, line] of Object.entries(lines)) {
    if (urls[id] && urls[id].startsWith(server.url)) answers[urls[id].length > 100000 ? 'long' : 'short'] = line;
  }
  assert.deepEqual(answers, { short: 'HTTP/1.1 403 Forbidden', long: 'HTTP/1.1 431 Request Header Fields Too Large' });
  assert.equal(server.errors(), '');
});
