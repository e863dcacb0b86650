'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, needsFixture, screenshot, eventually, text, visible, RGB } = require('./harness');

const env = useEnv();

async function openAccount() {
  const page = await env.page();
  await page.click('#account-link');
  await eventually(async () => assert.match(await text(page, '#about'), /^版本 0\.1\.4 · 账号 /));
  return page;
}

const lastRequest = (pathPrefix) => env.fixture.state.requests.filter((r) => r.path.startsWith(pathPrefix)).pop();

test('account view follows the summary, the switches and the links', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  const page = await openAccount();
  assert.ok(lastRequest('/api/me'));
  assert.equal(await text(page, '#about'), '版本 0.1.4 · 账号 u-7f3a92');
  assert.equal(await text(page, '#acct-plan'), '试用');
  assert.equal(await text(page, '#acct-expiry'), '2031-03-08');
  assert.equal(await text(page, '#acct-traffic'), '250.0 MB / 1.00 GB');
  assert.equal(await text(page, '#acct-reset'), '流量将于 2031-03-01 重置');
  assert.equal(await text(page, '#entry-purchase-title'), '购买套餐');
  assert.ok(await page.locator('#entry-email').isEnabled());
  await screenshot(page, 'account');

  const sub = s.view.me.subscription;
  Object.assign(sub, { planId: 'y1', planName: '年付', trafficUsedBytes: 3e9, trafficResetAt: null });
  s.app.flags = { invite: false, emailBind: true };
  s.app.texts = { 'settings.purchaseSubtitle': '限时优惠' };
  await eventually(async () => {
    assert.equal(await text(page, '#entry-purchase-title'), '续费');
    assert.equal(await text(page, '#entry-purchase-sub'), '限时优惠');
    assert.equal(await page.locator('#acct-meter').evaluate((e) => e.style.width), '100%');
    assert.equal(await text(page, '#acct-reset'), '');
    assert.equal(await visible(page, '#entry-invite'), false);
  });

  sub.active = false;
  s.app.flags = { purchase: false };
  await eventually(async () => {
    assert.equal(await text(page, '#acct-plan'), '年付（已失效）');
    assert.equal(await visible(page, '#entry-purchase'), false);
  });

  s.view.me = { user: { id: 'u-7f3a92', email: 'me@orvanta.example' }, subscription: null };
  s.view.meError = '无法连接服务器，请检查网络';
  await eventually(async () => {
    assert.equal(await text(page, '#acct-plan'), '无套餐');
    assert.equal(await text(page, '#entry-email-sub'), '已绑定 me@orvanta.example，换电脑时可用它找回账号');
    assert.ok(await page.locator('#entry-email').isDisabled());
    assert.equal(await text(page, '#me-error'), '无法连接服务器，请检查网络');
  });

  await page.click('#entry-support');
  await page.click('#entry-privacy');
  await eventually(() => assert.deepEqual(s.opened, ['mailto:support@orvanta.example', env.fixture.links.privacyUrl]));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
  await page.close();
});

test('purchase: plans, networks, an order claimed, then one paid while watched', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  const page = await openAccount();
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));

  const plans = await page.locator('#plan-list .choice').evaluateAll((cards) => cards.map((c) => [
    c.querySelector('.card-title').textContent, c.querySelector('.choice-right').innerText.replace(/\n+/g, ' | '),
    c.querySelector('.card-main .small').textContent]));
  assert.deepEqual(plans, [
    ['月付', '10 U', '30 天 · 每 30 天 100 GB'],
    ['季付9 折', '27 U | 约 9.00 U / 月', '90 天 · 每 30 天 100 GB'],
    ['年付8 折', '96 U | 约 8.00 U / 月', '365 天 · 每 30 天 1.50 GB'],
  ]);
  assert.equal(await page.locator('#plan-list .badge').first().evaluate((e) => getComputedStyle(e).color), RGB.connected);

  const nets = () => page.locator('#net-list .card-title').allTextContents();
  const chosenNet = () => page.locator('#net-list .selected .card-title').textContent();
  assert.deepEqual(await nets(), ['BNB Chain (BEP20)', 'Polygon', 'Tron (TRC20)']);
  assert.deepEqual(await page.locator('#net-list .card-main .small').allTextContents(),
    ['手续费约 0.01 U，交易所提币方便', '手续费很低', '手续费较高，常在 1 U 以上']);
  assert.equal(await chosenNet(), 'BNB Chain (BEP20)');
  await page.locator('#net-list .choice').nth(1).click();
  assert.equal(await chosenNet(), 'Polygon');
  // A token without the chosen network falls back to its first network in order.
  await page.click('[data-token="USDC"]');
  assert.deepEqual(await nets(), ['Base', 'Solana']);
  assert.equal(await chosenNet(), 'Base');
  await page.click('[data-token="USDT"]');
  assert.equal(await chosenNet(), 'BNB Chain (BEP20)');

  await page.locator('#plan-list .choice').nth(1).click();
  await screenshot(page, 'purchase-plans');
  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  assert.deepEqual(JSON.parse(lastRequest('/api/orders').body), { planId: 'q1', chain: 'bsc', token: 'USDT' });
  const order = [...s.orders.values()][0];
  assert.equal(await text(page, '#order-id'), '订单号 ' + order.id + '（联系客服时提供）');
  assert.match(await text(page, '#order-timer'), /^请在 1[45]:\d\d 内转账$/);
  assert.equal(await text(page, '#order-amount'), '27.004183');
  assert.equal(await text(page, '#order-network'), 'BNB Chain (BEP20) 上的 USDT');
  const qr = page.locator('#order-qr');
  assert.equal(await qr.getAttribute('src'), 'api/qr?text=' + encodeURIComponent(order.address));
  await eventually(async () => assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0)));
  await screenshot(page, 'purchase-order');

  await page.locator('[data-copy="order-amount"]').click();
  await eventually(async () => assert.equal(await text(page, '#toast'), '已复制金额'));
  assert.deepEqual(s.copied, ['27.004183']);

  // The order survives leaving and re-entering the screen.
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#account'));
  await page.click('#entry-purchase');
  assert.equal(await text(page, '#order-amount'), '27.004183');

  const claim = page.locator('#claim');
  const hash = 'f'.repeat(64);
  await page.fill('#tx-hash', '  ' + hash.slice(1) + '  ');
  assert.ok(await claim.isDisabled());
  await page.fill('#tx-hash', '  ' + hash + '  ');
  assert.ok(await claim.isEnabled());
  await claim.click();
  await eventually(async () => assert.ok(await visible(page, '#order-paid')));
  assert.deepEqual(JSON.parse(lastRequest('/api/orders/' + order.id + '/claim').body), { txHash: hash });
  await screenshot(page, 'purchase-paid');

  // A paid order is dropped at the next entry; the next one is paid by the
  // backend and found by the five-second watch.
  await page.keyboard.press('Escape');
  await page.click('#entry-purchase');
  assert.ok(await visible(page, '#buy-choose'));
  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  const second = [...s.orders.values()][1];
  const meBefore = s.requests.filter((r) => r.path === '/api/me').length;
  second.status = 'paid';
  await eventually(async () => assert.ok(await visible(page, '#order-paid')), 8000);
  await eventually(() => assert.ok(s.requests.filter((r) => r.path === '/api/me').length > meBefore));

  // Countdown texts, drawn from orders placed into the page.
  const timerCases = [
    [{ status: 'pending', expiresAt: 65 }, '请在 1:05 内转账'],
    [{ status: 'expired', expiresAt: 600 }, '订单已过期。如果已经转账，可以在下方提交交易哈希。'],
    [{ status: 'pending', expiresAt: -1 }, '订单已过期。如果已经转账，可以在下方提交交易哈希。'],
  ];
  for (const [o, want] of timerCases) {
    const got = await page.evaluate((o) => {
      buy.order = { ...buy.order, status: o.status, expiresAt: new Date(Date.now() + o.expiresAt * 1000).toISOString() };
      renderOrder();
      return $('order-timer').textContent;
    }, o);
    assert.equal(got, want);
  }

  // With no payment options the order cannot be created.
  await page.evaluate(() => {
    buy.order = null;
  });
  s.options = [];
  await page.keyboard.press('Escape');
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#net-list .choice').count(), 0));
  assert.ok(await page.locator('#create-order').isDisabled());
  await page.close();
});

test('invitation: share text, a refused code, then a code typed loosely', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  const page = await openAccount();
  await page.click('#entry-invite');
  await eventually(async () => assert.equal(await text(page, '#invite-code'), 'K7Q2MZ'));
  assert.equal(await text(page, '#invite-stats'), '已邀请 3 人，1 人已付款并发放奖励。今年还能获得 11 次奖励。');
  assert.equal(await text(page, '#redeem-hint'), '首次购买多送 7 天。5 月 9 日前可填写');
  assert.equal(await text(page, '#invite-status'), '');
  await screenshot(page, 'invite');

  await page.getByText('复制邀请文字').click();
  await eventually(async () => assert.equal(await text(page, '#toast'), '已复制邀请文字'));
  assert.equal(s.copied.pop(), '我在用 Orvanta 一键加速。下载：' + env.fixture.links.downloadUrl + '\n' +
    '安装后 7 天内在「邀请好友」页填写我的邀请码 K7Q2MZ，首次购买多送 7 天。');

  const button = page.locator('#redeem-button');
  await page.fill('#redeem-code', 'zz99 9');
  assert.ok(await button.isDisabled());
  await page.fill('#redeem-code', 'zz9999');
  await button.click();
  await eventually(async () => assert.equal(await text(page, '#redeem-error'), '邀请码不存在'));
  assert.equal(await text(page, '#redeem-button'), '确定');
  assert.ok(await button.isEnabled());

  await page.fill('#redeem-code', 'ab1-2 cd');
  assert.ok(await button.isEnabled());
  await page.press('#redeem-code', 'Enter');
  await eventually(async () => {
    assert.equal(await text(page, '#invite-status'), '已填写好友的邀请码：首次购买套餐多送 7 天。');
    assert.equal(await visible(page, '#redeem'), false);
  });
  assert.deepEqual(JSON.parse(lastRequest('/api/invite/redeem').body), { code: 'AB12CD' });
  assert.equal(await page.locator('#invite-status').evaluate((e) => getComputedStyle(e).color), RGB.connected);
  await page.close();
});

test('Apple devices: link with QR, reset cancelled by Escape, then confirmed', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  const page = await openAccount();
  const first = s.subUrl;
  await page.click('#entry-apple');
  await eventually(async () => assert.equal(await text(page, '#apple-url'), first));
  assert.equal(await page.locator('#apple-qr').getAttribute('src'), 'api/qr?text=' + encodeURIComponent(first));
  await screenshot(page, 'apple');

  await page.click('#apple-reset');
  assert.ok(await visible(page, '#reset-dialog'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-cancel');
  await screenshot(page, 'reset-dialog');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#reset-dialog'), false);
  assert.ok(await visible(page, '#apple'), 'Escape closes only the dialog');
  assert.equal(lastRequest('/api/sub/reset'), undefined);

  await page.click('#apple-reset');
  await page.click('#reset-confirm');
  await eventually(async () => {
    assert.notEqual(s.subUrl, first);
    assert.equal(await text(page, '#apple-url'), s.subUrl);
    assert.equal(await text(page, '#toast'), '已重置，请在苹果设备上重新导入');
  });
  assert.equal(await page.locator('#apple-qr').getAttribute('src'), 'api/qr?text=' + encodeURIComponent(s.subUrl));
  await page.close();
});

test('e-mail dialog: bind, already-claimed trial, recover, wrong code', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  const page = await openAccount();
  const main = page.locator('#email-main');
  const cases = [
    ['new@orvanta.example', '邮箱已绑定，试用已延长'],
    ['second@orvanta.example', '邮箱已绑定。这台电脑领过试用延长，不再重复赠送'],
    ['  old@orvanta.example ', '已找回原账号，正在切换'],
  ];
  for (const [address, message] of cases) {
    s.view.me.user.email = null;
    await eventually(async () => assert.ok(await page.locator('#entry-email').isEnabled()));
    await page.click('#entry-email');
    // Every opening starts at the address step.
    assert.equal(await page.inputValue('#email-address'), '');
    assert.equal(await visible(page, '#email-code'), false);
    assert.equal(await text(page, '#email-main'), '发送验证码');
    assert.ok(await main.isDisabled());
    await page.fill('#email-address', address);
    await main.click();
    await eventually(async () => assert.equal(await text(page, '#email-msg'), '验证码已发送，请查收邮件（也看看垃圾箱）'));
    assert.equal(JSON.parse(lastRequest('/api/email/code').body).email, address.trim());
    assert.ok(await page.locator('#email-address').isDisabled());
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email-code');
    assert.equal(await text(page, '#email-main'), '确定');
    assert.ok(await main.isDisabled());
    if (address === cases[0][0]) await screenshot(page, 'email-dialog');

    await page.keyboard.type('13579x');
    assert.equal(await page.inputValue('#email-code'), '13579');
    await page.keyboard.type('9');
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await text(page, '#email-msg'), '验证码不正确'));
    assert.ok(await visible(page, '#email-dialog'));

    await page.fill('#email-code', '');
    await page.keyboard.type('2a46810');
    assert.equal(await page.inputValue('#email-code'), '246810');
    await page.keyboard.press('Enter');
    await eventually(async () => {
      assert.equal(await visible(page, '#email-dialog'), false);
      assert.equal(await text(page, '#toast'), message);
    });
  }
  await eventually(async () => assert.ok(await page.locator('#entry-email').isDisabled()));

  // Cancelling and Escape both close without a request.
  s.view.me.user.email = null;
  await eventually(async () => assert.ok(await page.locator('#entry-email').isEnabled()));
  const sent = s.requests.length;
  await page.click('#entry-email');
  await page.click('#email-cancel');
  assert.equal(await visible(page, '#email-dialog'), false);
  await page.click('#entry-email');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#email-dialog'), false);
  assert.ok(await visible(page, '#account'));
  assert.equal(s.requests.slice(sent).filter((r) => r.path.startsWith('/api/email')).length, 0);
  await page.close();
});
