'use strict';
// Memory of the page after a stretch of polling against the real app in
// headless mode: DOM nodes (live and detached), event listeners and the JS heap
// after a forced collection. Run by hand: node bench.js [minutes], default 3.
// While it runs, an unpaid order is watched (its countdown redraws every
// second and the page asks for it every five), the nodes are measured every
// 10 s (the list is rebuilt when a latency changes) and, when root can run a
// service, the tunnel is connected (the status line redraws every second).

const assert = require('node:assert/strict');
const { launchBrowser, openApp, eventually } = require('./harness');
const { startBackend } = require('./backend');
const { startService, serviceUnavailable } = require('./service');
const { closeAll } = require('./processes');

const minutes = Number(process.argv[2]) || 3;

async function sample(page, cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return {
    domElements: await page.evaluate(() => document.getElementsByTagName('*').length),
    nodes: m.Nodes,
    listeners: m.JSEventListeners,
    heapMB: +(m.JSHeapUsedSize / 1e6).toFixed(2),
  };
}

(async () => {
  // Closed last-opened first whatever happens, so that a failed run leaves no
  // process, namespace or folder behind.
  const open = [];
  try {
    const backend = await startBackend();
    open.push(backend);
    const browser = await launchBrowser();
    open.push(browser);
    const why = serviceUnavailable();
    const service = why ? null : await startService(backend);
    open.push(service);
    if (why) console.error('bench: without a service (' + why + '); the tunnel stays idle');
    const app = await openApp(browser, backend, service);
    open.push(app);
    const page = await app.page();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');

    if (service) {
      await page.click('#toggle');
      await eventually(async () => assert.match(await page.locator('#status').textContent(), /^已连接 /), 30000);
    }
    await page.click('#account-link');
    await page.click('#entry-purchase');
    await page.waitForSelector('#plan-list .choice');
    await page.click('#create-order');
    await page.waitForSelector('#buy-order:not([hidden])');

    // The first sample once the page is in its steady round: the order asked for
    // again (every fifth second) while the view is polled.
    const asked = (prefix) => browser.requests.filter((r) => r.method === 'GET' && r.path.startsWith(prefix)).length;
    await eventually(() => assert.ok(asked('/api/orders/') >= 1 && asked('/api/view') >= 5, 'the page polls'), 30000);
    const start = await sample(page, cdp);
    const end = Date.now() + minutes * 60e3;
    while (Date.now() < end) {
      // The bench's own pace: a measurement every 10 s while the page polls.
      await page.waitForTimeout(10000);
      if (service) await page.evaluate(() => call('api/measure'));
    }
    const finish = await sample(page, cdp);
    const polls = browser.requests.filter((r) => r.path === '/api/view').length;
    const connected = /^已连接 /.test(await page.locator('#status').textContent());
    console.log(JSON.stringify({ minutes, polls, connected, start, end: finish }, null, 2));
  } finally {
    await closeAll(open);
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
