'use strict';
// The account side as a demanding user meets it: long values, zoom, an order
// left to expire, refused claims, a missing local API, second tries and contrast.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, nb, visible, accountHelpers } = require('./harness');
const { zoom, ZOOMS, layoutProblems, contrasts } = require('./inspect');

const env = useEnv();
const { openAccount, reenterAccount } = accountHelpers(env);
const admin = (...a) => env.backend.admin(...a);

const NO_APP = '无法连接 Orvanta 程序，请稍后重试';

// The visible view and its dialogs lay out cleanly at every zoom.
async function fitsAtEveryZoom(page, what) {
  try {
    for (const factor of ZOOMS) {
      await zoom(page, factor);
      assert.deepEqual(await layoutProblems(page), [], `${what} at ${factor * 100} %`);
    }
  } finally {
    await zoom(page, 1);
  }
}

// Whether the element lies inside the visible part of its scroll box.
const inSight = (page, selector) => page.locator(selector).evaluate((e) => {
  const r = e.getBoundingClientRect();
  const box = e.closest('.scroll').getBoundingClientRect();
  return r.height > 0 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
});

// Puts `selector` at the bottom edge of its scroll box, as after scrolling down to it.
const scrollToBottomEdge = (page, selector) => page.locator(selector).evaluate((e) => e.scrollIntoView({ block: 'end' }));

const orderFetches = () => env.requests.filter((r) => r.method === 'GET' && /^\/api\/orders\/./.test(r.path)).length;

test('long values wrap or cut inside their boxes at 100 to 150 % zoom; totals above 1000 GB in TB', async () => {
  const { page, userId } = await openAccount();
  const address = 'a.very.long.mailbox.name.for.checking.the.layout@mail.department.orvanta.example';
  const planName = '年付 · 家庭共享版（含五台设备，每月重置流量，到期前七天提醒续费）';
  await admin('POST', '/admin/users/' + userId, {
    email: address,
    subscription: { planId: 'family', planName, expiresInSeconds: 86400 * 300, trafficLimitBytes: 200e12,
      trafficUsedBytes: 123456789000000, trafficResetInSeconds: 86400 * 20 },
  });
  await reenterAccount(page);
  await eventually(async () => assert.equal(await text(page, '#acct-plan'), planName));
  assert.equal(await text(page, '#acct-traffic'), nb('123.46 TB / 200.00 TB'));
  assert.equal(await text(page, '#entry-email-sub'), `已绑定 ${address}，换电脑时可用它找回账号`);
  await screenshot(page, 'account-long-values');

  // A label whose text takes one line, however tall the value beside it.
  const labels = () => page.locator('.summary .row > :first-child').evaluateAll((spans) => spans.map((s) => {
    const r = document.createRange();
    r.selectNodeContents(s);
    return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size === 1;
  }));
  for (const factor of ZOOMS) {
    await zoom(page, factor);
    assert.deepEqual(await layoutProblems(page), [], `account at ${factor * 100} %`);
    assert.deepEqual(await labels(), [true, true, true, true], `labels on one line at ${factor * 100} %`);
  }
  await zoom(page, 1);
});

test('an expired order: shown as expired, watching stops, back to the plans; refusals in sight', async () => {
  const { page } = await openAccount();
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));
  await fitsAtEveryZoom(page, 'plans');

  // A refused order: its message appears at the top of the screen, scrolled to.
  await admin('POST', '/admin/faults', { path: '/v1/orders', method: 'POST', status: 403, error: 'subscription_required', count: 1 });
  await scrollToBottomEdge(page, '#create-order');
  assert.equal(await inSight(page, '#buy-error'), false);
  await page.click('#create-order');
  await eventually(async () => assert.equal(await text(page, '#buy-error'), '试用或套餐已到期，或流量已用完'));
  assert.ok(await inSight(page, '#buy-error'));

  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  const id = await page.evaluate(() => buy.order.id);
  // The address breaks, if at all, into two halves of equal length.
  for (const factor of ZOOMS) {
    await zoom(page, factor);
    const lines = await page.locator('#order-address').evaluate((e) => [...e.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => {
        const r = document.createRange();
        r.selectNodeContents(n);
        return [n.length, new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size];
      }));
    assert.equal(lines.length, 2);
    assert.ok(Math.abs(lines[0][0] - lines[1][0]) <= 1, JSON.stringify(lines));
    assert.deepEqual(lines.map((l) => l[1]), [1, 1], `each half on one line at ${factor * 100} %`);
    assert.deepEqual(await layoutProblems(page), [], `order at ${factor * 100} %`);
  }
  await zoom(page, 1);

  // A claim the backend cannot match: a message that says so, where the user looks.
  await scrollToBottomEdge(page, '#claim');
  await page.fill('#tx-hash', '0'.repeat(64));
  await scrollToBottomEdge(page, '#claim');
  assert.equal(await inSight(page, '#claim-error'), false);
  await page.click('#claim');
  await eventually(async () => assert.equal(await text(page, '#claim-error'), '没有找到这笔交易，请检查交易哈希和付款网络'));
  assert.ok(await inSight(page, '#claim-error'));

  // The backend ends the payment window; the next look of the watch sees it.
  await admin('POST', `/admin/orders/${id}/expire`);
  await eventually(async () => {
    assert.equal(await text(page, '#order-timer'), '订单已过期。如果已经转账，可以在下方提交交易哈希。');
    assert.ok(await visible(page, '#order-restart'));
    assert.equal(await visible(page, '#order-qr'), false);
    assert.equal(await visible(page, '#order-amount'), false);
    assert.ok(await visible(page, '#tx-hash'), 'a transfer made in time can still be claimed');
  }, 10000);
  await screenshot(page, 'purchase-expired');
  const fetched = orderFetches();
  await env.polls(page, 6);
  assert.equal(orderFetches(), fetched, 'no more looks at an expired order');

  // Leaving and coming back: still expired, still not watched.
  await page.keyboard.press('Escape');
  await page.click('#entry-purchase');
  assert.ok(await visible(page, '#order-restart'));
  await env.polls(page, 6);
  assert.equal(orderFetches(), fetched);

  await page.click('#order-restart');
  assert.ok(await visible(page, '#buy-choose'));
  assert.ok(await page.locator('#create-order').isEnabled());
  await page.click('#create-order');
  await eventually(async () => assert.match(await text(page, '#order-timer'), /^请在 \d+:\d\d 内转账$/));
  assert.notEqual(await page.evaluate(() => buy.order.id), id);
});

test('plans that fail to load: the failure and 重试 instead of an empty form; the retry loads them', async () => {
  const { page } = await openAccount();
  await admin('POST', '/admin/faults', { path: '/v1/plans', status: 500, error: 'internal' });
  await page.click('#entry-purchase');
  await eventually(async () => assert.ok(await visible(page, '#buy-retry')));
  assert.notEqual(await text(page, '#buy-error'), '');
  assert.equal(await text(page, '#buy-retry'), '重试');
  for (const gone of ['#buy-choose', '#buy-loading', '#create-order', '#plan-list']) {
    assert.equal(await visible(page, gone), false, gone);
  }
  assert.equal(await page.locator('#purchase h2').filter({ visible: true }).count(), 0, 'no headings over nothing');
  await screenshot(page, 'purchase-failed');
  await fitsAtEveryZoom(page, 'plans not loaded');

  // The retry shows the loading line until the plans come, then the form.
  await admin('DELETE', '/admin/faults');
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route(/\/api\/plans$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.focus('#buy-retry');
  await page.keyboard.press('Enter');
  await eventually(async () => assert.ok(await visible(page, '#buy-loading')));
  assert.equal(await text(page, '#buy-loading'), '加载中…');
  for (const gone of ['#buy-choose', '#buy-error', '#buy-retry']) assert.equal(await visible(page, gone), false, gone);
  release();
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));
  assert.ok(await visible(page, '#buy-choose'));
  assert.equal(await visible(page, '#buy-loading'), false);
  assert.equal(await page.evaluate(() => document.activeElement === $('purchase').querySelector('.back')), true,
    'the focus leaves the retry that went away for the back button, as on the other screens');
  await page.unroute(/\/api\/plans$/);

  // Failing again on the next entry: the plans of the last time are not offered with it.
  await admin('POST', '/admin/faults', { path: '/v1/pay/options', status: 500, error: 'internal' });
  await page.keyboard.press('Escape');
  await page.click('#entry-purchase');
  await eventually(async () => assert.ok(await visible(page, '#buy-retry')));
  assert.equal(await visible(page, '#buy-choose'), false);
});

test('numbers keep their units on one line at 100 to 150 % zoom', async () => {
  const { page } = await openAccount();
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));
  const subtitle = await page.locator('#plan-list .choice .card-main .small').first().textContent();
  assert.equal(subtitle, '30\u00a0天 · 每 30\u00a0天 100\u00a0GB');
  // layoutProblems reports a number and its unit on different lines.
  await fitsAtEveryZoom(page, 'plans');
  await page.keyboard.press('Escape');
  await fitsAtEveryZoom(page, 'account');
  await page.click('#entry-invite');
  await eventually(async () => assert.ok(await visible(page, '#invite-body')));
  await fitsAtEveryZoom(page, 'invite');
});

test('placeholders in the page font: a number and the word after it one space apart', async () => {
  const app = await env.start();
  const page = await app.page();
  const gaps = await page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d');
    const space = (family) => {
      ctx.font = '14px ' + family;
      return ctx.measureText(' ').width;
    };
    const page = getComputedStyle(document.body).fontFamily;
    return [...document.querySelectorAll('input[placeholder]')].map((i) => {
      const family = getComputedStyle(i, '::placeholder').fontFamily;
      return [i.placeholder, family === page, Math.round(space(family) * 100) / 100, Math.round(space(page) * 100) / 100];
    });
  });
  assert.ok(gaps.some((g) => g[0] === '6 位邀请码') && gaps.some((g) => g[0] === '6 位验证码'), JSON.stringify(gaps));
  for (const [placeholder, samefont, gap, pageGap] of gaps) {
    assert.ok(samefont, placeholder);
    assert.equal(gap, pageGap, placeholder);
  }
});

test("without the app's API: the page's own message; every loading screen offers a retry", async () => {
  const { page, userId } = await openAccount();
  const gone = (pattern) => page.route(pattern, (route) => route.abort());

  const screens = [
    ['#entry-invite', /\/api\/invite$/, '#invite-loading', '#invite-retry', '#invite-code'],
    ['#entry-apple', /\/api\/sub$/, '#apple-loading', '#apple-retry', '#apple-url'],
    ['#entry-purchase', /\/api\/plans$/, '#buy-error', '#buy-retry', '#plan-list .selected'],
  ];
  for (const [entry, pattern, line, retry, loaded] of screens) {
    await gone(pattern);
    await page.click(entry);
    await eventually(async () => assert.equal(await text(page, line), NO_APP));
    assert.ok(await visible(page, retry), retry);
    await page.unroute(pattern);
    await page.click(retry);
    await eventually(async () => assert.ok(await visible(page, loaded)));
    assert.equal(await visible(page, retry), false);
    if (entry === '#entry-apple') {
      await gone(/\/api\/copy/);
      await page.getByText('复制订阅链接').click();
      await eventually(async () => assert.equal(await text(page, '#toast'), NO_APP));
      await page.unroute(/\/api\/copy/);
    }
    await page.keyboard.press('Escape');
  }
  assert.equal(await page.evaluate(() => document.body.innerText.includes('Failed to fetch')), false);

  // The account summary: refused, then fetched again on request.
  await admin('POST', '/admin/users/' + userId, { disabled: true });
  await reenterAccount(page);
  await eventually(async () => assert.equal(await text(page, '#me-error'), '账号已停用'));
  await admin('POST', '/admin/users/' + userId, { disabled: false });
  await page.click('#me-retry');
  await eventually(async () => assert.equal(await visible(page, '#me-failed'), false));
});

test('e-mail dialog: named, the address changed and the code sent again; focus comes back', async () => {
  const { page } = await openAccount();
  const dialog = page.getByRole('dialog', { name: '绑定邮箱' });
  await page.click('#entry-email');
  assert.ok(await dialog.isVisible());
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'entry-email');

  await page.click('#entry-email');
  await page.fill('#email-address', 'typo@orvanta.exmaple');
  await page.click('#email-main');
  await eventually(async () => assert.equal(await text(page, '#email-msg'), '验证码已发送，请查收邮件（也看看垃圾箱）'));
  await screenshot(page, 'email-dialog-sent');
  await page.click('#email-change');
  assert.ok(await page.locator('#email-address').isEnabled());
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email-address');
  assert.equal(await visible(page, '#email-code'), false);
  assert.equal(await text(page, '#email-main'), '发送验证码');
  await page.fill('#email-address', 'right@orvanta.example');
  await page.click('#email-main');
  await eventually(async () => assert.ok(await visible(page, '#email-code')));
  await page.click('#email-resend');
  await eventually(async () => {
    const sent = await env.backend.requests(0, '/v1/auth/email/code');
    assert.deepEqual(sent.map((r) => r.body.email), ['typo@orvanta.exmaple', 'right@orvanta.example', 'right@orvanta.example']);
  });
  await eventually(async () => assert.equal(await text(page, '#email-msg'), '验证码已发送，请查收邮件（也看看垃圾箱）'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'email-code');
  const { code } = await admin('GET', '/admin/email-code?email=right%40orvanta.example');
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal(await text(page, '#toast'), '邮箱已绑定，试用已延长'));
  // The entry that opened it is disabled once the address shows as bound: the
  // focus goes to the view rather than being dropped.
  await eventually(async () => assert.ok(await page.locator('#entry-email').isDisabled()));
  assert.equal(await page.evaluate(() => document.activeElement === $('account').querySelector('.back')), true);
});

// Text below 4.5:1, with what was read for it.
const faint = (list) => list.filter((c) => c.ratio < 4.5);

test('contrast: text at 4.5:1 or more on every screen, dialog and toggle state; secondary buttons visible', async () => {
  await admin('POST', '/admin/release', { versionCode: 100000, versionName: '9.0.0', size: 65536 });
  await admin('POST', '/admin/remote-values', {
    values: { version: 2, notice: { id: 'n1', title: '通知', body: '正文', url: 'https://orvanta.example/n1', minVersionCode: 1, platforms: ['windows'] },
      flags: {}, texts: {}, supportEmail: 'support@orvanta.example' },
  });
  const app = await env.start();
  const page = await app.page();
  const checked = [];
  const check = async (what) => {
    const list = await contrasts(page);
    assert.ok(list.length > 0, what);
    assert.deepEqual(faint(list), [], what);
    checked.push(what);
  };
  // Each visible secondary button's fill stands out from what is behind it.
  const secondaries = () => page.evaluate(() => [...document.querySelectorAll('.secondary')]
    .filter((b) => b.getClientRects().length && !b.closest('[hidden]'))
    .map((b) => [b.textContent, getComputedStyle(b).backgroundColor, getComputedStyle(b.closest('dialog, .card') || document.body).backgroundColor]));

  // The update dialog with both secondary buttons, then the notice with its close button.
  await eventually(async () => assert.ok(await visible(page, '#update-dialog')));
  await page.evaluate(() => renderUpdate({ ...updateOffer, step: 'failed', message: '更新失败：下载中断' }));
  assert.ok(await visible(page, '#update-browser'));
  await check('update dialog');
  const buttons = await secondaries();
  assert.deepEqual(buttons.map((b) => b[0]), ['以后再说', '用浏览器下载']);
  for (const [label, fill, behind] of buttons) assert.notEqual(fill, behind, label);
  await page.click('#update-later');
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  await check('notice dialog');
  await page.click('#notice-close');

  // Home in every state of the toggle and the node list with every latency band.
  // Without a service the app shows neither, so its views are answered through
  // routing, as the app's own with those members changed.
  const VIEW = /\/api\/view$/;
  const placed = (patch) => page.route(VIEW, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, json: { ...(await response.json()), ...patch } });
  });
  await eventually(async () => assert.ok(await visible(page, '#service-banner')));
  for (const state of ['idle', 'connecting', 'connected', 'disconnecting', 'failed']) {
    await placed({ state, message: '节点拒绝连接', since: Date.now() });
    await eventually(async () => assert.equal(await page.locator('#toggle').getAttribute('data-state'), state));
    await check('home ' + state);
    await page.unroute(VIEW);
  }
  await placed({ nodes: [100, 200, 500, -1, null].map((ms, i) => ({ id: 'n' + i, name: '节点 ' + i, region: 'HK', latency: ms ?? undefined })) });
  await page.evaluate(() => show('nodes'));
  await eventually(async () => assert.equal(await page.locator('.node-entry').count(), 6));
  await check('nodes');
  await page.unroute(VIEW);
  await page.keyboard.press('Escape');

  await page.click('#account-link');
  await eventually(async () => assert.match(await text(page, '#about'), / · 账号 /));
  await page.click('#entry-email');
  await page.fill('#email-address', 'me@orvanta.example');
  await check('e-mail dialog');
  await page.keyboard.press('Escape');

  // Account with a bound address (its entry is disabled but still informs).
  const userId = await page.evaluate(() => view.me.user.id);
  await admin('POST', '/admin/users/' + userId, { email: 'me@orvanta.example' });
  await reenterAccount(page);
  await eventually(async () => assert.ok(await page.locator('#entry-email').isDisabled()));
  await check('account');

  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));
  await check('plans');
  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  await check('order');
  await page.locator('[data-copy="order-amount"]').click();
  await eventually(async () => assert.equal(await text(page, '#toast'), '已复制金额'));
  await check('toast');
  await page.keyboard.press('Escape');

  await page.click('#entry-invite');
  await eventually(async () => assert.ok(await visible(page, '#invite-body')));
  await check('invite');
  await page.keyboard.press('Escape');
  await page.click('#entry-apple');
  await eventually(async () => assert.ok(await visible(page, '#apple-body')));
  await check('apple');
  await page.click('#apple-reset');
  await check('reset dialog');
  assert.equal((await secondaries()).length, 1);
  await page.keyboard.press('Escape');
  assert.equal(checked.length, 16);
});
