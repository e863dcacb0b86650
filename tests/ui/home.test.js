'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, nb, color, visible, RGB } = require('./harness');

const env = useEnv();

const BANNER = '后台服务未运行。点「连接」会自动启动；仍不行请重新安装 Orvanta';
// A VLESS node whose server accepts and then says nothing.
const silentNode = (port) => ({
  protocol: 'vless',
  settings: { vnext: [{ address: '127.0.0.1', port, users: [{ id: '6f6e2a3c-1d4b-4e8f-9a7d-2c5b8e1f0a01', encryption: 'none' }] }] },
});
// The colour of a measured latency: below 150 ms, below 400 ms, slower.
const latencyColor = (ms) => {
  const n = parseInt(ms, 10);
  return n < 150 ? RGB.connected : n < 400 ? RGB.connecting : RGB.failedText;
};
const RATES = /^↑ \d+(\.\d+)?\u00a0[KMG]?B\/s\u3000↓ \d+(\.\d+)?\u00a0[KMG]?B\/s$/;

test('number formats and remote switches', async () => {
  const app = await env.start();
  const page = await app.page();
  const cases = [
    ['fmt.rate(999)', '999 B/s'],
    ['fmt.rate(1000)', '1 KB/s'],
    ['fmt.rate(999999)', '1000 KB/s'],
    ['fmt.rate(1250000)', '1.3 MB/s'],
    ['fmt.rate(1450000)', '1.5 MB/s'],
    ['fmt.bytes(999)', '999 B'],
    ['fmt.bytes(1500)', '2 KB'],
    ['fmt.bytes(2500000)', '2.5 MB'],
    ['fmt.bytes(1500000000)', '1.50 GB'],
    ['fmt.bytes(999990000000)', '999.99 GB'],
    ['fmt.bytes(123456789000000)', '123.46 TB'],
    ['fmt.duration(90061000)', '25:01:01'],
    ['fmt.duration(-5000)', '00:00:00'],
    ['fmt.date("not a time")', '—'],
    ['fmt.date("2031-03-08T10:00:00+08:00")', '2031-03-08'],
    ['price("10.00")', '10'],
    ['price("9.90")', '9.9'],
    ['gb(100000000000)', '100 GB'],
    ['gb(1500000000)', '1.50 GB'],
    // Discount badges against the 10 U monthly plan.
    ['discount({price: "27", durationDays: 90}, {price: "10"})', '9 折'],
    ['discount({price: "96", durationDays: 365}, {price: "10"})', '8 折'],
    ['discount({price: "25.5", durationDays: 90}, {price: "10"})', '8.5 折'],
    ['discount({price: "29.85", durationDays: 90}, {price: "10"})', ''],
    ['discount({price: "96", durationDays: 365}, undefined)', ''],
    // Remote switches are on unless explicitly false; blank texts fall back.
    ['(appView = {flags: null, texts: null}, flag("invite"))', true],
    ['(appView = {flags: {invite: true}}, flag("invite"))', true],
    ['(appView = {flags: {invite: false}}, flag("invite"))', false],
    ['(appView = {texts: {k: "   "}}, text("k", "built-in"))', 'built-in'],
    ['(appView = {texts: {k: " remote "}}, text("k", "built-in"))', 'remote'],
  ];
  for (const [expr, want] of cases) {
    assert.equal(await page.evaluate(expr), typeof want === 'string' ? nb(want) : want, expr);
  }

  const latency = [[149, '149 ms', RGB.connected], [150, '150 ms', RGB.connecting], [399, '399 ms', RGB.connecting],
    [400, '400 ms', RGB.failedText], [-1, '超时', RGB.failedText], [undefined, '未测速', RGB.muted]];
  for (const [ms, want, rgb] of latency) {
    const got = await page.evaluate((v) => {
      const s = document.body.appendChild(document.createElement('span'));
      setLatency(s, v === null ? undefined : v);
      const out = [s.textContent, getComputedStyle(s).color];
      s.remove();
      return out;
    }, ms === undefined ? null : ms);
    assert.deepEqual(got, [nb(want), rgb], `latency ${ms}`);
  }

  // States the app does not produce on cue, drawn from views placed into the
  // page between two polls.
  const states = [
    [{ state: 'sleeping' }, '连接', ''],
    [{ state: 'connected', since: Date.now() + 3600e3 }, '断开', '已连接 00:00:00'],
    [{ state: 'connected', since: Date.now() - 90061000, upRate: 1250000, downRate: 999, total: 1500000000 },
      '断开', '已连接 25:01:01', '↑ 1.3 MB/s\u3000↓ 999 B/s', '本次 1.50 GB'],
    [{ state: 'failed', message: '节点拒绝连接' }, '重试', '连接失败：节点拒绝连接'],
  ];
  for (const [patch, label, status, rates = '↑ 0 B/s\u3000↓ 0 B/s', total = ''] of states) {
    const got = await page.evaluate((p) => {
      render({ ...view, since: 0, message: '', upRate: 0, downRate: 0, total: 0, ...p });
      return ['toggle', 'status', 'rates', 'total'].map((id) => $(id).textContent);
    }, patch);
    assert.deepEqual(got, [label, status, rates, total].map(nb), JSON.stringify(patch));
  }
});

test('without a service the banner says so', async () => {
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => {
    assert.ok(await visible(page, '#service-banner'));
    assert.equal(await text(page, '#service-banner'), BANNER);
  });
  assert.equal(await text(page, '#status'), '未连接');
  assert.equal(await text(page, '#mode-hint'), '国内网站与局域网直连，其余走加速');
  await screenshot(page, 'home-service-missing');
});

test('connect and disconnect: status line, rates and total, node, colours', async (t) => {
  if (env.needsService(t)) return;
  // A slow engine configuration keeps "connecting" on screen for a while.
  await env.backend.admin('POST', '/admin/faults', { path: '/v1/client/config', delayMs: 1500, count: 1 });
  const app = await env.start({ service: true });
  const page = await app.page();
  await eventually(async () => assert.equal(await text(page, '#toggle'), '连接'));
  assert.equal(await text(page, '#status'), '未连接');
  assert.equal(await visible(page, '#service-banner'), false);
  await screenshot(page, 'home-idle');

  const bg = () => page.locator('#toggle').evaluate((e) => getComputedStyle(e).backgroundColor);
  await page.click('#toggle');
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '连接中');
    assert.equal(await text(page, '#toggle'), '…');
    assert.ok(await page.locator('#toggle').isDisabled());
  });
  await eventually(async () => {
    assert.match(await text(page, '#status'), /^已连接 00:00:0\d$/);
    assert.equal(await text(page, '#toggle'), '断开');
    assert.match(await text(page, '#node-name'), /^(香港 01|日本 01)（自动）$/);
    assert.equal(await bg(), RGB.connected);
  }, 20000);
  // No datapath moves bytes yet: the lines are there in their format.
  assert.match(await text(page, '#rates'), RATES);
  assert.match(await text(page, '#total'), /^(本次 \d+(\.\d+)?\u00a0[KMG]?B)?$/);
  await eventually(async () => assert.match(await text(page, '#status'), /^已连接 00:00:0[1-9]$/));
  await screenshot(page, 'home-connected');

  await page.click('#toggle');
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '未连接');
    assert.equal(await text(page, '#toggle'), '连接');
    assert.equal(await text(page, '#total'), '');
    assert.equal(await text(page, '#node-name'), '自动选择');
    assert.equal(await bg(), RGB.idle);
  }, 20000);
});

test('a backend failure shows on the status line, and retry connects', async (t) => {
  if (env.needsService(t)) return;
  await env.backend.admin('POST', '/admin/faults', { path: '/v1/client/config', status: 500, error: 'internal' });
  const app = await env.start({ service: true });
  const page = await app.page();
  await eventually(async () => assert.equal(await visible(page, '#service-banner'), false));
  await page.click('#toggle');
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '连接失败：无法连接服务器，且没有可用的缓存配置');
    assert.equal(await text(page, '#toggle'), '重试');
    assert.equal(await page.locator('#toggle').evaluate((e) => getComputedStyle(e).backgroundColor), RGB.failed);
  }, 20000);
  await screenshot(page, 'home-failed');

  await env.backend.admin('DELETE', '/admin/faults');
  await page.click('#toggle');
  await eventually(async () => assert.match(await text(page, '#status'), /^已连接 /), 20000);
});

test('node list: measuring colours, choosing, back with Escape, no needless rebuild', async (t) => {
  if (env.needsService(t)) return;
  const app = await env.start({
    service: true,
    // The nodes as the service's start made them (its own VLESS node), plus two.
    beforeApp: async (service) => env.backend.admin('POST', '/admin/nodes', {
      nodes: [...(await env.backend.admin('GET', '/admin/nodes')).nodes,
        // An outbound that reaches nothing: its probe fails at once.
        { id: 'us1', name: '洛杉矶 01', region: 'US', ipv6: false, outbound: { protocol: 'blackhole' } },
        // A node that never answers: its probe gives up after the app's limit.
        { id: 'sg1', name: '新加坡 01', region: 'SG', ipv6: false, outbound: silentNode(service.silentPort) }],
    }),
  });
  const page = await app.page();
  const entries = page.locator('.node-entry');
  await eventually(async () => assert.equal(await entries.count(), 5));

  await page.click('#node-card');
  assert.ok(await visible(page, '#nodes'));
  // Opening the list measures; the silent node keeps the pass going for seconds.
  await eventually(async () => {
    assert.equal(await text(page, '#measure'), '测速中…');
    assert.ok(await page.locator('#measure').isDisabled());
  });
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速'), 20000);

  const rows = await entries.evaluateAll((cards) => cards.map((c) => [
    c.querySelector('.check').textContent, c.querySelector('.card-title').textContent,
    c.querySelector('.latency')?.textContent ?? null,
    c.querySelector('.latency') ? getComputedStyle(c.querySelector('.latency')).color : null,
  ]));
  assert.deepEqual(rows.map((r) => r.slice(0, 2)),
    [['✓', '自动选择'], ['', '香港 01'], ['', '日本 01'], ['', '洛杉矶 01'], ['', '新加坡 01']]);
  // Loopback probes are quick, but a loaded machine can push one past a band.
  for (const [, , ms, rgb] of rows.slice(1, 3)) {
    assert.match(ms, /^\d+\u00a0ms$/);
    assert.equal(rgb, latencyColor(ms), ms);
  }
  assert.deepEqual(rows[3].slice(2), ['超时', RGB.failedText]);
  assert.deepEqual(rows[4].slice(2), ['超时', RGB.failedText]);
  await screenshot(page, 'nodes');

  // The button's own answer already shows the pass under way, before any poll.
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/measure')),
    page.click('#measure'),
  ]);
  assert.equal((await answer.json()).measuring, true);
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速中…'));
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速'), 20000);

  // Unchanged content keeps the same elements across polls.
  await entries.nth(2).evaluate((e) => {
    e.dataset.mark = 'kept';
  });
  await env.polls(page);
  assert.equal(await entries.nth(2).getAttribute('data-mark'), 'kept');

  await entries.nth(2).click();
  await eventually(async () => {
    assert.ok(await visible(page, '#home'));
    assert.equal(await text(page, '#node-name'), '日本 01');
    assert.match(await text(page, '#node-latency'), /^\d+\u00a0ms$/);
    assert.equal(await color(page, '#node-latency'), latencyColor(await text(page, '#node-latency')));
  });
  assert.ok(env.requests.some((r) => r.path === '/api/node?id=jp1'));

  // The choice holds across a reload (it is the app's setting, not the page's).
  await page.reload();
  await eventually(async () => assert.equal(await text(page, '#node-name'), '日本 01'));
  await page.click('#node-card');
  await eventually(async () => assert.equal(await entries.nth(2).locator('.check').textContent(), '✓'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
});

test('mode switch and smart hint, kept by the app', async () => {
  await env.backend.admin('POST', '/admin/remote-values', {
    values: { version: 2, notice: null, flags: {}, texts: { 'home.smartHint': '国内直连' } },
  });
  const app = await env.start();
  const page = await app.page();
  const checked = () => page.locator('#home [aria-checked="true"]').textContent();
  await eventually(async () => {
    assert.equal(await checked(), '智能分流');
    assert.equal(await text(page, '#mode-hint'), '国内直连');
  });

  await page.click('[data-mode="global"]');
  await eventually(async () => {
    assert.equal(await checked(), '全局代理');
    assert.equal(await visible(page, '#mode-hint'), false);
  });
  await page.reload();
  await eventually(async () => assert.equal(await checked(), '全局代理'));

  await page.click('[data-mode="smart"]');
  await eventually(async () => {
    assert.equal(await checked(), '智能分流');
    assert.equal(await text(page, '#mode-hint'), '国内直连');
  });
});

test('without an answering API the page keeps its static texts and recovers', async () => {
  const app = await env.start();
  const page = await app.page();
  await page.route(/\/api\//, (route) => route.abort());
  let blocked = 0;
  page.on('requestfailed', (r) => {
    if (r.url().includes('/api/')) blocked++;
  });
  await page.reload();
  await eventually(() => assert.ok(blocked >= 4, `polls kept going (${blocked})`), 30000);
  assert.equal(await text(page, '#toggle'), '连接');
  assert.equal(await text(page, '#status'), '未连接');
  assert.equal(await text(page, '#rates'), nb('↑ 0 B/s\u3000↓ 0 B/s'));
  assert.equal(await text(page, '#node-name'), '自动选择');
  assert.equal(await page.locator('#toast').evaluate((e) => e.matches(':popover-open')), false);

  await page.unroute(/\/api\//);
  await eventually(async () => assert.equal(await page.evaluate('view !== null'), true));
});
