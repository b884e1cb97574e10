// The live view's header follows the link of the simulated strap
// (ZQW_BLE=sim with faults): "Recording" only while it streams, then the
// dropped link, or a strap that was never reached, in the header itself.
'use strict';

const { test, after, before } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launchBrowser, openPage, until } = require('./lib');

let browser;
const servers = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  if (browser) await browser.close();
  for (const s of servers) await s.stop();
});

// Scans on a program whose simulated radio has `faults`, starts the strap
// and returns the tab in the live view.
async function liveWith(faults) {
  const server = await startServer({ env: { ZQW_BLE: 'sim', ZQW_BLE_SIM_FAULTS: faults } });
  servers.push(server);
  const tab = await openPage(browser);
  const page = tab.page;
  await page.goto(server.url);
  await until(page, () => document.querySelector('#recordingSel optgroup') !== null);
  await page.click('#scanBtn');
  await until(page, () => !document.getElementById('scanBtn').disabled, null, 30000);
  await page.click('#startBtn');
  await until(page, () => !document.getElementById('liveView').hidden);
  return tab;
}
const dot = (page) => page.$eval('#statusDot', (d) => ['on', 'warn', 'bad'].filter((c) => d.classList.contains(c)).join(' '));

test('a link that drops shows "Disconnected" in the header', async () => {
  const tab = await liveWith('drop-after=3');
  const page = tab.page;
  await until(page, () => document.getElementById('statusText').textContent === 'Recording', null, 20000);
  assert.equal(await dot(page), 'on');
  await until(page, () => document.getElementById('statusText').textContent === 'Disconnected', null, 30000);
  assert.equal(await dot(page), 'bad');
  assert.equal(await page.textContent('#liveHint'), 'Bluetooth: Disconnected.');
  await page.click('#stopBtn');
  await until(page, () => document.getElementById('statusText').textContent === 'Stopped', null, 10000);
  assert.equal(await dot(page), '');
  await tab.close();
  assert.deepEqual(tab.problems, []);
});

test('a strap that is never reached shows "Not connected" in the header', async () => {
  const tab = await liveWith('no-device');
  const page = tab.page;
  await until(page, () => document.getElementById('statusText').textContent === 'Not connected', null, 30000);
  assert.equal(await dot(page), 'bad');
  assert.match(await page.textContent('#liveHint'), /^Bluetooth: Device not found\./);
  await tab.close();
  assert.deepEqual(tab.problems, []);
});
