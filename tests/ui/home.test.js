'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, needsFixture, screenshot, eventually, text, color, visible, RGB } = require('./harness');

const env = useEnv();

test('number formats and remote switches', async () => {
  const page = await env.page();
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
    assert.equal(await page.evaluate(expr), want, expr);
  }

  const latency = [[149, '149 ms', RGB.connected], [150, '150 ms', RGB.connecting], [399, '399 ms', RGB.connecting],
    [400, '400 ms', RGB.failed], [-1, '超时', RGB.failed], [undefined, '未测速', RGB.muted]];
  for (const [ms, want, rgb] of latency) {
    const got = await page.evaluate((v) => {
      const s = document.body.appendChild(document.createElement('span'));
      setLatency(s, v === null ? undefined : v);
      const out = [s.textContent, getComputedStyle(s).color];
      s.remove();
      return out;
    }, ms === undefined ? null : ms);
    assert.deepEqual(got, [want, rgb], `latency ${ms}`);
  }
  await page.close();
});

test('connect and disconnect show state, rates and total', async (t) => {
  if (needsFixture(env, t)) return;
  env.fixture.state.delay = 800;
  const page = await env.page();
  assert.equal(await text(page, '#status'), '未连接');
  await screenshot(page, 'home-idle');

  await page.click('#toggle');
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '连接中');
    assert.equal(await text(page, '#toggle'), '…');
    assert.ok(await page.locator('#toggle').isDisabled());
  });
  const bg = () => page.locator('#toggle').evaluate((e) => getComputedStyle(e).backgroundColor);
  await eventually(async () => {
    assert.match(await text(page, '#status'), /^已连接 00:00:0\d$/);
    assert.equal(await text(page, '#toggle'), '断开');
    assert.equal(await text(page, '#rates'), '↑ 1.3 MB/s\u3000↓ 999 B/s');
    assert.equal(await text(page, '#total'), '本次 1.50 GB');
    assert.equal(await text(page, '#node-name'), '香港 01（自动）');
    assert.equal(await bg(), RGB.connected);
  });
  await screenshot(page, 'home-connected');

  await page.click('#toggle');
  await eventually(async () => assert.equal(await text(page, '#status'), '断开中'));
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '未连接');
    assert.equal(await text(page, '#toggle'), '连接');
    assert.equal(await text(page, '#total'), '');
    assert.equal(await text(page, '#node-name'), '自动选择');
    assert.equal(await bg(), RGB.idle);
  });
  await page.close();
});

test('odd states: unknown state, future start, failure message', async (t) => {
  if (needsFixture(env, t)) return;
  const v = env.fixture.state.view;
  const page = await env.page();
  const cases = [
    [{ state: 'sleeping' }, '连接', ''],
    [{ state: 'connected', since: Date.now() + 3600e3 }, '断开', '已连接 00:00:00'],
    [{ state: 'failed', message: '节点拒绝连接' }, '重试', '连接失败：节点拒绝连接'],
  ];
  for (const [patch, label, status] of cases) {
    Object.assign(v, { since: 0, message: '' }, patch);
    await eventually(async () => {
      assert.equal(await text(page, '#toggle'), label);
      assert.equal(await text(page, '#status'), status);
    });
  }
  await page.close();
});

test('node list: measuring, choosing, back with Escape, no needless rebuild', async (t) => {
  if (needsFixture(env, t)) return;
  const page = await env.page();
  await eventually(async () => assert.equal(await page.locator('.node-entry').count(), 5));

  await page.click('#node-card');
  assert.ok(await visible(page, '#nodes'));
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速中…'));
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速'));

  const entries = page.locator('.node-entry');
  const rows = await entries.evaluateAll((cards) => cards.map((c) => [
    c.querySelector('.check').textContent, c.querySelector('.card-title').textContent,
    c.querySelector('.latency')?.textContent ?? null,
    c.querySelector('.latency') ? getComputedStyle(c.querySelector('.latency')).color : null,
  ]));
  assert.deepEqual(rows, [
    ['✓', '自动选择', null, null],
    ['', '香港 01', '149 ms', RGB.connected],
    ['', '东京 01', '150 ms', RGB.connecting],
    ['', '新加坡 01', '399 ms', RGB.connecting],
    ['', '洛杉矶 01', '超时', RGB.failed],
  ]);
  await screenshot(page, 'nodes');

  // Unchanged content keeps the same elements across polls.
  const marked = await entries.nth(2).evaluate((e) => {
    e.dataset.mark = 'kept';
    return true;
  });
  assert.ok(marked);
  await page.waitForTimeout(2200);
  assert.equal(await entries.nth(2).getAttribute('data-mark'), 'kept');

  await entries.nth(2).click();
  await eventually(async () => {
    assert.ok(await visible(page, '#home'));
    assert.equal(await text(page, '#node-name'), '东京 01');
    assert.equal(await text(page, '#node-latency'), '150 ms');
    assert.equal(await color(page, '#node-latency'), RGB.connecting);
  });
  assert.ok(env.fixture.state.requests.some((r) => r.path === '/api/node?id=jp1'));

  await page.click('#node-card');
  await eventually(async () => assert.equal(await entries.nth(2).locator('.check').textContent(), '✓'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
  await page.close();
});

test('mode switch and smart hint', async (t) => {
  if (needsFixture(env, t)) return;
  const page = await env.page();
  const checked = () => page.locator('#home [aria-checked="true"]').textContent();
  await eventually(async () => assert.equal(await checked(), '智能分流'));
  assert.equal(await text(page, '#mode-hint'), '国内网站与局域网直连，其余走加速');

  await page.click('[data-mode="global"]');
  await eventually(async () => {
    assert.equal(await checked(), '全局代理');
    assert.equal(await visible(page, '#mode-hint'), false);
  });
  assert.equal(env.fixture.state.view.mode, 'global');

  env.fixture.state.app.texts = { 'home.smartHint': '国内直连' };
  await page.click('[data-mode="smart"]');
  await eventually(async () => {
    assert.equal(await checked(), '智能分流');
    assert.equal(await text(page, '#mode-hint'), '国内直连');
  });
  await page.close();
});

test('service banner follows the service channel', async (t) => {
  if (needsFixture(env, t)) return;
  const page = await env.page();
  await page.waitForTimeout(1200);
  assert.equal(await visible(page, '#service-banner'), false);
  env.fixture.state.view.service = 'missing';
  await eventually(async () => {
    assert.ok(await visible(page, '#service-banner'));
    assert.equal(await text(page, '#service-banner'), '后台服务未运行。点「连接」会自动启动；仍不行请重新安装 Orvanta');
  });
  await screenshot(page, 'home-service-missing');
  env.fixture.state.view.service = 'error';
  await eventually(async () => assert.equal(await visible(page, '#service-banner'), false));
  await page.close();
});

test('without an answering API the page keeps its static texts and recovers', async () => {
  const context = env.context;
  const page = await context.newPage();
  let blocked = 0;
  await page.route(/\/api\//, (route) => {
    blocked++;
    return route.abort();
  });
  await page.goto(env.base);
  await page.waitForTimeout(2500);
  assert.ok(blocked >= 4, `polls kept going (${blocked})`);
  assert.equal(await text(page, '#toggle'), '连接');
  assert.equal(await text(page, '#status'), '未连接');
  assert.equal(await text(page, '#rates'), '↑ 0 B/s\u3000↓ 0 B/s');
  assert.equal(await text(page, '#node-name'), '自动选择');
  assert.equal(await page.locator('#toast').evaluate((e) => e.matches(':popover-open')), false);

  await page.unroute(/\/api\//);
  await eventually(async () => assert.equal(await page.evaluate('view !== null'), true));
  await page.close();
});
