'use strict';
// Memory of the page after a stretch of polling against the fixture: DOM
// nodes (live and detached), event listeners and the JS heap after a forced
// collection. Run by hand: node bench.js [minutes], default 3.
// While it runs the tunnel is connected (the status line redraws every
// second), the latencies change every 10 s (the node list is rebuilt) and an
// unpaid order is watched (its countdown redraws every second).

const { setup } = require('./harness');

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
  const env = await setup();
  const s = env.fixture.state;
  const page = await env.page();
  const cdp = await env.context.newCDPSession(page);
  await cdp.send('Performance.enable');

  await page.click('#toggle');
  await page.click('#account-link');
  await page.click('#entry-purchase');
  await page.waitForSelector('#plan-list .choice');
  await page.click('#create-order');
  await page.waitForSelector('#buy-order:not([hidden])');

  await page.waitForTimeout(5000);
  const start = await sample(page, cdp);
  const end = Date.now() + minutes * 60e3;
  let round = 0;
  while (Date.now() < end) {
    await page.waitForTimeout(10000);
    round++;
    for (const id of Object.keys(s.measured)) s.latency[id] = 100 + ((round * 37 + id.length * 11) % 300);
  }
  const finish = await sample(page, cdp);
  const polls = s.requests.filter((r) => r.path === '/api/view').length;
  console.log(JSON.stringify({ minutes, polls, start, end: finish }, null, 2));
  await env.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
