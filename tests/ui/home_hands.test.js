'use strict';
// The home and node views as a hurried, zoomed-in or keyboard-only user meets
// them: double clicks, long texts, page zoom, focus and what screen readers hear.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, visible } = require('./harness');
const { zoom, ZOOMS, layoutProblems } = require('./inspect');

const env = useEnv();

const posts = (path) => env.requests.filter((r) => r.method === 'POST' && r.path.startsWith(path)).length;
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());

// Two clicks 180 ms apart at the element's centre, as a hurried hand makes them
// (a locator click would wait for the element to take input again).
async function doubleClick(page, selector) {
  const box = await page.locator(selector).boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.click(x, y);
  await new Promise((r) => setTimeout(r, 180));
  await page.mouse.click(x, y);
}

test('double clicks: one connect, one disconnect, one measure; the toggle is named while it works', async (t) => {
  if (env.needsService(t)) return;
  // A slow engine configuration keeps "connecting" on screen for a while.
  await env.backend.admin('POST', '/admin/faults', { path: '/v1/client/config', delayMs: 1500, count: 1 });
  const longName = '香港 01 · IPLC 专线中转 · 多线 BGP 高速备用线路 A 组';
  const app = await env.start({
    service: true,
    // The nodes as the service's start made them (its own VLESS node), renamed.
    beforeApp: async () => env.backend.admin('POST', '/admin/nodes', {
      nodes: (await env.backend.admin('GET', '/admin/nodes')).nodes.map((n) => ({ ...n, name: n.id === 'hk1' ? longName : n.name + ' · 东京 NTT 直连 · 多线 BGP 高速备用线路 B 组' })),
    }),
  });
  const page = await app.page();
  await eventually(async () => {
    assert.equal(await text(page, '#toggle'), '连接');
    assert.equal(await visible(page, '#service-banner'), false);
  });

  await doubleClick(page, '#toggle');
  await eventually(async () => {
    assert.equal(await text(page, '#status'), '连接中');
    assert.equal(await page.getByRole('button', { name: '连接中' }).count(), 1, 'the toggle is named, not "…"');
    assert.equal(await text(page, '#status-live'), '连接中');
  });
  await eventually(async () => assert.match(await text(page, '#status'), /^已连接 /), 20000);
  assert.equal(await text(page, '#status-live'), '已连接', 'announced without the running duration');
  await env.polls(page);
  assert.equal(posts('/api/toggle'), 1, 'the second click of the double click was ignored');
  assert.equal(await text(page, '#toggle'), '断开');

  // The automatic choice keeps its suffix however long the node's name.
  assert.equal(await text(page, '#node-auto'), '（自动）');
  const fit = await page.evaluate(() => {
    const card = $('node-card').getBoundingClientRect();
    const suffix = $('node-auto').getBoundingClientRect();
    const name = $('node-name-text');
    return { inside: suffix.left >= card.left && suffix.right <= card.right, cut: name.scrollWidth > name.clientWidth };
  });
  assert.deepEqual(fit, { inside: true, cut: true });

  // Opening the list measures once; a double click on the link measures once
  // more, also when the app is slow to answer the first click (a loaded machine).
  await page.click('#node-card');
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速'), 20000);
  assert.equal(posts('/api/measure'), 1);
  await page.route(/\/api\/measure$/, async (route) => {
    await new Promise((r) => setTimeout(r, 400));
    await route.continue();
  });
  await eventually(async () => assert.equal(await page.locator('#measure').getAttribute('aria-disabled'), null));
  await doubleClick(page, '#measure');
  await eventually(async () => assert.equal(await text(page, '#measure'), '测速'), 20000);
  await env.polls(page);
  assert.equal(posts('/api/measure'), 2);
  const titles = await page.locator('.node-entry').evaluateAll((cards) => cards.map((c) => {
    const title = c.querySelector('.card-title');
    return [c.title, title.scrollWidth > title.clientWidth && getComputedStyle(title).textOverflow === 'ellipsis'];
  }));
  assert.deepEqual(titles[1], [longName, true], 'a long name is cut with an ellipsis and kept whole in the tooltip');
  await screenshot(page, 'nodes-long-names');
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'node-card', 'back on home, the focus is where the list was opened');

  // The keyboard's double press: the focus stays on the toggle while it waits.
  await page.focus('#toggle');
  await page.keyboard.press('Enter');
  await new Promise((r) => setTimeout(r, 180));
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await text(page, '#status'), '未连接'), 20000);
  await env.polls(page);
  assert.equal(posts('/api/toggle'), 2);
  assert.equal(await focused(page), 'toggle');
});

// The app's own views with some members changed, answered through routing
// (without a service the app shows neither connecting nor connected).
const VIEW = /\/api\/view$/;
const placeView = (page, patch) => page.route(VIEW, async (route) => {
  const response = await route.fetch();
  await route.fulfill({ response, json: { ...(await response.json()), ...patch } });
});
const showsState = (page, state) => eventually(async () => {
  assert.equal(await page.locator('#toggle').getAttribute('data-state'), state);
});

test('connecting and disconnecting show motion round the toggle; reduced motion keeps it still', async () => {
  const app = await env.start();
  const page = await app.page();
  // Running animations on the toggle's arc, and where the arc is turned to now.
  const turning = () => page.evaluate(() => $('toggle').getAnimations({ subtree: true })
    .filter((a) => a.playState === 'running' && a.effect.pseudoElement === '::after').length);
  const arc = () => page.evaluate(() => {
    const s = getComputedStyle($('toggle'), '::after');
    return { content: s.content, transform: s.transform };
  });
  for (const state of ['connecting', 'disconnecting']) {
    await placeView(page, { state });
    await showsState(page, state);
    assert.equal(await turning(), 1, state);
    const first = await arc();
    assert.notEqual(first.content, 'none');
    await eventually(async () => assert.notEqual((await arc()).transform, first.transform, 'the arc turns'));
    if (state === 'connecting') await screenshot(page, 'home-connecting');

    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await turning(), 0, state + ' with reduced motion');
    assert.notEqual((await arc()).content, 'none', 'a still ring marks the wait');
    await page.emulateMedia({ reducedMotion: null });
    await page.unroute(VIEW);
  }
  for (const state of ['idle', 'connected', 'failed']) {
    await placeView(page, { state, since: Date.now() });
    await showsState(page, state);
    assert.equal(await turning(), 0, state);
    assert.equal((await arc()).content, 'none', state);
    await page.unroute(VIEW);
  }
});

test('screen readers: card names without the arrow; the status line read once', async () => {
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => assert.ok(await visible(page, '#service-banner')));
  const home = () => page.locator('#home').ariaSnapshot();
  const times = (s, part) => s.split(part).length - 1;
  let tree = await home();
  assert.equal(times(tree, '未连接'), 1, tree);
  assert.equal(times(tree, '›'), 0, tree);
  assert.ok(await page.getByRole('status').filter({ hasText: /^未连接$/ }).isVisible(), 'the status line is the live region');
  assert.match(await page.locator('#node-card').evaluate((e) => e.textContent), /›/);

  // Connected: the state once (announced), the running time once (not announced).
  await placeView(page, { state: 'connected', since: Date.now() - 61000 });
  await showsState(page, 'connected');
  tree = await home();
  assert.equal(times(tree, '已连接'), 1, tree);
  assert.equal(times(tree, '00:01:0'), 1, tree);
  assert.equal(await text(page, '#status-live'), '已连接');
  await page.unroute(VIEW);

  await page.click('#account-link');
  await eventually(async () => assert.match(await text(page, '#about'), / · 账号 /));
  tree = await page.locator('#account').ariaSnapshot();
  assert.equal(times(tree, '›'), 0, tree);
  assert.ok(await page.getByRole('button', { name: /^邀请好友/ }).isVisible());
});

test('a long failure message: home scrolls instead of overlapping, at 100 to 150 % zoom', async (t) => {
  if (env.needsService(t)) return;
  // An engine configuration the service refuses, naming a long unknown field.
  const field = '这是一个名字很长的配置字段，用来检查失败消息很长的时候首页的布局是否仍然完整可读，不会盖住下面的速率行、节点卡片和模式切换，在页面放大到百分之一百五十的时候也一样，也不会把底部的账号与套餐链接挤出窗口之外';
  await env.backend.admin('POST', '/admin/faults', {
    path: '/v1/client/config', status: 200, body: JSON.stringify({ config: { [field]: true } }),
  });
  const app = await env.start({ service: true });
  const page = await app.page();
  await eventually(async () => assert.equal(await visible(page, '#service-banner'), false));
  await page.click('#toggle');
  await eventually(async () => {
    assert.match(await text(page, '#status'), /^连接失败：.*这是一个名字很长的配置字段/);
  }, 20000);
  assert.ok((await text(page, '#status')).length >= 110, await text(page, '#status'));
  assert.equal(await text(page, '#status-live'), await text(page, '#status'));
  await screenshot(page, 'home-long-failure');

  for (const factor of ZOOMS) {
    await zoom(page, factor);
    assert.deepEqual(await layoutProblems(page), [], `home at ${factor * 100} %`);
    // What lies below the window is reached by scrolling the view.
    await page.click('[data-mode="global"]');
    await eventually(async () => assert.equal(await page.locator('#home [aria-checked="true"]').textContent(), '全局代理'));
    await page.click('[data-mode="smart"]');
    await page.click('#account-link');
    assert.ok(await visible(page, '#account'));
    assert.deepEqual(await layoutProblems(page), [], `account at ${factor * 100} %`);
    await page.keyboard.press('Escape');
  }
  await zoom(page, 1);
});

test('without a service its message shows once; keyboard: mode arrows, focus back from views', async () => {
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => assert.ok(await visible(page, '#service-banner')));
  await page.click('#toggle');
  // The app tries to start the service for a few seconds, then gives up.
  await eventually(async () => assert.equal(await text(page, '#toggle'), '重试'), 20000);
  assert.equal(await text(page, '#status'), '连接失败');
  const said = await page.evaluate(() => document.body.innerText.split('后台服务未运行').length - 1);
  assert.equal(said, 1, 'the banner alone says that the service is missing');

  // The mode switch is one stop in the tab order; the arrows move and choose.
  const checked = () => page.locator('#home [aria-checked="true"]').textContent();
  await eventually(async () => assert.equal(await checked(), '智能分流'));
  const stops = () => page.locator('#home [data-mode]').evaluateAll((b) => b.map((e) => e.tabIndex));
  assert.deepEqual(await stops(), [-1, 0]);
  await page.focus('[data-mode="smart"]');
  await page.keyboard.press('ArrowLeft');
  await eventually(async () => assert.equal(await checked(), '全局代理'));
  assert.equal(await focused(page), '全局代理');
  assert.deepEqual(await stops(), [0, -1]);
  await page.keyboard.press('ArrowDown');
  await eventually(async () => assert.equal(await checked(), '智能分流'));
  assert.equal(await focused(page), '智能分流');
  assert.deepEqual(env.requests.filter((r) => r.path.startsWith('/api/mode')).map((r) => r.path),
    ['/api/mode?m=global', '/api/mode?m=smart']);

  // Into a view the focus goes to its back button; out again, to what opened it.
  await page.focus('#account-link');
  await page.keyboard.press('Enter');
  assert.ok(await visible(page, '#account'));
  assert.equal(await page.evaluate(() => document.activeElement === $('account').querySelector('.back')), true);
  await page.focus('#entry-invite');
  await page.keyboard.press('Enter');
  assert.ok(await visible(page, '#invite'));
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'entry-invite');
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), 'account-link');
});
