'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, nb, visible, RGB, accountHelpers } = require('./harness');

const env = useEnv();
const { openAccount, reenterAccount } = accountHelpers(env);

const pageCalls = (path) => env.requests.filter((r) => r.path.startsWith(path));
const copied = () => pageCalls('/api/copy?text=').map((r) => new URL(r.path, 'http://x').searchParams.get('text'));
const opened = () => pageCalls('/api/open?url=').map((r) => new URL(r.path, 'http://x').searchParams.get('url'));
const admin = (...a) => env.backend.admin(...a);

test('account view follows the backend summary, the remote switches and the links', async () => {
  const { app, page, userId } = await openAccount();
  const v = await page.evaluate(() => view);
  assert.equal(await text(page, '#about'), `版本 ${v.version} · 账号 ${userId}`);
  assert.equal(await text(page, '#acct-plan'), '试用');
  assert.equal(await text(page, '#acct-expiry'), await page.evaluate(() => fmt.date(view.me.subscription.expiresAt)));
  assert.equal(await text(page, '#acct-traffic'), nb('0 B / 1.00 GB'));
  assert.equal(await text(page, '#entry-purchase-title'), '购买套餐');
  assert.ok(await page.locator('#entry-email').isEnabled());
  await screenshot(page, 'account');

  await admin('POST', '/admin/users/' + userId, {
    subscription: { planId: 'yearly', planName: '年付', expiresInSeconds: 86400 * 300, trafficLimitBytes: 100e9,
      trafficUsedBytes: 150e9, trafficResetInSeconds: -1 },
  });
  await reenterAccount(page);
  await eventually(async () => {
    assert.equal(await text(page, '#acct-plan'), '年付（已失效）');
    assert.equal(await text(page, '#acct-traffic'), nb('150.00 GB / 100.00 GB'));
    assert.equal(await page.locator('#acct-meter').evaluate((e) => e.style.width), '100%');
    assert.equal(await text(page, '#acct-reset'), '');
  });

  await admin('POST', '/admin/users/' + userId, { subscription: null, email: 'me@orvanta.example' });
  await reenterAccount(page);
  await eventually(async () => {
    assert.equal(await text(page, '#acct-plan'), '无套餐');
    assert.equal(await text(page, '#entry-email-sub'), '已绑定 me@orvanta.example，换电脑时可用它找回账号');
    assert.ok(await page.locator('#entry-email').isDisabled());
  });

  // A refused summary keeps the last one and says why.
  await admin('POST', '/admin/users/' + userId, { disabled: true });
  await reenterAccount(page);
  await eventually(async () => assert.equal(await text(page, '#me-error'), '账号已停用'));
  assert.equal(await text(page, '#acct-plan'), '无套餐');

  await page.click('#entry-support');
  await page.click('#entry-privacy');
  const privacy = await page.evaluate(() => LINKS.privacyUrl);
  await eventually(() => assert.deepEqual(opened(), ['mailto:support@orvanta.example', privacy]));
  await eventually(() => assert.match(app.log(), new RegExp('打开链接：' + privacy.replace(/[.?]/g, '\\$&'))));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#home'));
});

test('remote switches hide entries and replace texts', async () => {
  await admin('POST', '/admin/remote-values', {
    values: { version: 2, notice: null, flags: { invite: false, purchase: true },
      texts: { 'settings.purchaseSubtitle': '限时优惠' }, supportEmail: '' },
  });
  const { page } = await openAccount();
  await eventually(async () => {
    assert.equal(await text(page, '#entry-purchase-sub'), '限时优惠');
    assert.equal(await visible(page, '#entry-invite'), false);
    assert.equal(await visible(page, '#entry-support'), false);
    assert.ok(await visible(page, '#entry-apple'));
  });
});

test('e-mail binding switched off: the entry says it is unavailable, like a disabled entry', async () => {
  await admin('POST', '/admin/remote-values', {
    values: { version: 2, notice: null, flags: { emailBind: false }, texts: {}, supportEmail: '' },
  });
  const { page, userId } = await openAccount();
  const entry = page.locator('#entry-email');
  await eventually(async () => assert.equal(await text(page, '#entry-email-sub'), '暂时无法绑定邮箱'));
  assert.ok(await entry.isDisabled());
  assert.equal(await page.locator('#entry-email .chevron').isVisible(), false, 'no arrow into a dialog it cannot open');
  await entry.click({ force: true });
  assert.equal(await visible(page, '#email-dialog'), false);
  await screenshot(page, 'account-email-off');

  // An address already bound is still shown.
  await admin('POST', '/admin/users/' + userId, { email: 'me@orvanta.example' });
  await reenterAccount(page);
  await eventually(async () => assert.equal(await text(page, '#entry-email-sub'), '已绑定 me@orvanta.example，换电脑时可用它找回账号'));
  assert.ok(await entry.isDisabled());
});

test('purchase: plans, networks, an order claimed, then one paid while watched', async () => {
  const { page, userId } = await openAccount();
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#plan-list .choice').count(), 3));

  const plans = await page.locator('#plan-list .choice').evaluateAll((cards) => cards.map((c) => [
    c.querySelector('.card-title').textContent, c.querySelector('.choice-right').innerText.replace(/\n+/g, ' | '),
    c.querySelector('.card-main .small').textContent]));
  assert.deepEqual(plans, [
    ['月付', '10 U', '30 天 · 每 30 天 100 GB'],
    ['季付9 折', '27 U | 约 9.00 U / 月', '90 天 · 每 30 天 100 GB'],
    ['年付8 折', '96 U | 约 8.00 U / 月', '365 天 · 每 30 天 100 GB'],
  ].map((row) => row.map(nb)));
  assert.equal(await page.locator('#plan-list .badge').first().evaluate((e) => getComputedStyle(e).color), RGB.connected);

  const nets = () => page.locator('#net-list .card-title').allTextContents();
  const chosenNet = () => page.locator('#net-list .selected .card-title').textContent();
  assert.deepEqual(await nets(), ['BNB Smart Chain (BEP20)', 'Polygon', 'Arbitrum One', 'Solana', 'TRON (TRC20)']);
  assert.equal(await chosenNet(), 'BNB Smart Chain (BEP20)');
  await page.locator('#net-list .choice').nth(4).click();
  assert.equal(await chosenNet(), 'TRON (TRC20)');
  // A token without the chosen network falls back to its first network in order.
  await page.click('[data-token="USDC"]');
  assert.deepEqual(await nets(), ['BNB Smart Chain (BEP20)', 'Polygon', 'Arbitrum One', 'Base', 'Solana']);
  assert.equal(await chosenNet(), 'BNB Smart Chain (BEP20)');
  await page.click('[data-token="USDT"]');
  await page.locator('#net-list .choice').nth(1).click();

  await page.locator('#plan-list .choice').nth(1).click();
  await screenshot(page, 'purchase-plans');
  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  assert.deepEqual(JSON.parse(pageCalls('/api/orders').pop().body), { planId: 'quarterly', chain: 'polygon', token: 'USDT' });
  const order = await admin('GET', '/admin/orders/' + await page.evaluate(() => buy.order.id));
  assert.equal(order.userId, userId);
  assert.equal(await text(page, '#order-id'), '订单号 ' + order.id + '（联系客服时提供）');
  assert.match(await text(page, '#order-timer'), /^请在 (30:00|29:[0-5]\d) 内转账$/);
  assert.match(order.amount, /^27\.\d+$/);
  assert.equal(await text(page, '#order-amount'), order.amount);
  assert.equal(await text(page, '#order-network'), 'Polygon 上的 USDT');
  const qr = page.locator('#order-qr');
  assert.equal(await qr.getAttribute('data-src'), 'api/qr?text=' + encodeURIComponent(order.address));
  await eventually(async () => assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0)));
  await screenshot(page, 'purchase-order');

  await page.locator('[data-copy="order-amount"]').click();
  await eventually(async () => assert.equal(await text(page, '#toast'), '已复制金额'));
  assert.deepEqual(copied(), [order.amount]);

  // The order survives leaving and re-entering the screen.
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#account'));
  await page.click('#entry-purchase');
  assert.equal(await text(page, '#order-amount'), order.amount);

  const claim = page.locator('#claim');
  const hash = 'f'.repeat(64);
  await page.fill('#tx-hash', '  ' + hash.slice(1) + '  ');
  assert.ok(await claim.isDisabled());
  await page.fill('#tx-hash', '  ' + hash + '  ');
  assert.ok(await claim.isEnabled());
  await claim.click();
  await eventually(async () => assert.ok(await visible(page, '#order-paid')));
  const claims = await env.backend.requests(0, `/v1/orders/${order.id}/claim`);
  assert.deepEqual(claims.map((r) => r.body), [{ txHash: hash }]);
  assert.equal((await admin('GET', '/admin/orders/' + order.id)).status, 'paid');
  await screenshot(page, 'purchase-paid');

  // The claim refreshes the summary: the plan is running.
  await page.keyboard.press('Escape');
  await eventually(async () => {
    assert.equal(await text(page, '#acct-plan'), '季付');
    assert.equal(await text(page, '#entry-purchase-title'), '续费');
  });

  // A paid order is dropped at the next entry; the next one is paid by the
  // backend and found by the page's watch.
  await page.click('#entry-purchase');
  assert.ok(await visible(page, '#buy-choose'));
  await page.click('#create-order');
  await eventually(async () => assert.ok(await visible(page, '#buy-order')));
  const second = await page.evaluate(() => buy.order.id);
  assert.notEqual(second, order.id);
  const meBefore = pageCalls('/api/me').length;
  await admin('POST', `/admin/orders/${second}/pay`);
  await eventually(async () => assert.ok(await visible(page, '#order-paid')), 10000);
  await eventually(() => assert.ok(pageCalls('/api/me').length > meBefore));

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
  await admin('POST', '/admin/faults', { path: '/v1/pay/options', status: 200, body: '{"options":[]}' });
  await page.keyboard.press('Escape');
  await page.click('#entry-purchase');
  await eventually(async () => assert.equal(await page.locator('#net-list .choice').count(), 0));
  assert.ok(await page.locator('#create-order').isDisabled());
});

test('invitation: share text, a refused code, then a code typed loosely', async () => {
  const { page, userId } = await openAccount();
  const mine = (await admin('GET', '/admin/users/' + userId)).invite;
  const friend = (await admin('POST', '/admin/users', {})).invite.code;
  await page.click('#entry-invite');
  await eventually(async () => assert.equal(await text(page, '#invite-code'), mine.code));
  assert.equal(await text(page, '#invite-stats'),
    nb(`已邀请 0 人，0 人已付款并发放奖励。今年还能获得 ${mine.rewardsLeftThisYear} 次奖励。`));
  assert.match(await text(page, '#redeem-hint'), /^首次购买多送 7\u00a0天。\d+\u00a0月 \d+\u00a0日前可填写$/);
  assert.equal(await text(page, '#invite-status'), '');
  await screenshot(page, 'invite');

  await page.getByText('复制邀请文字').click();
  await eventually(async () => assert.equal(await text(page, '#toast'), '已复制邀请文字'));
  const download = await page.evaluate(() => LINKS.downloadUrl);
  assert.deepEqual(copied(), ['我在用 Orvanta 一键加速。下载：' + download + '\n' +
    `安装后 7 天内在「邀请好友」页填写我的邀请码 ${mine.code}，首次购买多送 7 天。`]);

  const button = page.locator('#redeem-button');
  await page.fill('#redeem-code', 'zz99 9');
  assert.ok(await button.isDisabled());
  await page.fill('#redeem-code', 'zz9999');
  await button.click();
  await eventually(async () => assert.equal(await text(page, '#redeem-error'), '邀请码不存在，请检查后重试'));
  assert.equal(await text(page, '#redeem-button'), '确定');
  assert.ok(await button.isEnabled());

  const loose = friend.toLowerCase();
  await page.fill('#redeem-code', `${loose.slice(0, 3)}-${loose.slice(3, 5)} ${loose.slice(5)}`);
  assert.ok(await button.isEnabled());
  await page.press('#redeem-code', 'Enter');
  await eventually(async () => {
    assert.equal(await text(page, '#invite-status'), nb('已填写好友的邀请码：首次购买套餐多送 7 天。'));
    assert.equal(await visible(page, '#redeem'), false);
  });
  const redeems = await env.backend.requests(0, '/v1/invite/redeem');
  assert.deepEqual(redeems.map((r) => r.body), [{ code: 'ZZ9999' }, { code: friend }]);
  assert.equal(await page.locator('#invite-status').evaluate((e) => getComputedStyle(e).color), RGB.connected);
});

test('Apple devices: link with QR, reset cancelled by Escape, then confirmed', async () => {
  const { page } = await openAccount();
  await page.click('#entry-apple');
  await eventually(async () => assert.match(await text(page, '#apple-url'), /^https:\/\/127\.0\.0\.1:\d+\/sub\/\S+$/));
  const first = await text(page, '#apple-url');
  assert.equal(await page.locator('#apple-qr').getAttribute('data-src'), 'api/qr?text=' + encodeURIComponent(first));
  await screenshot(page, 'apple');

  await page.click('#apple-reset');
  assert.ok(await visible(page, '#reset-dialog'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reset-cancel');
  await screenshot(page, 'reset-dialog');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#reset-dialog'), false);
  assert.ok(await visible(page, '#apple'), 'Escape closes only the dialog');
  assert.equal(pageCalls('/api/sub/reset').length, 0);

  await page.click('#apple-reset');
  await page.click('#reset-confirm');
  await eventually(async () => assert.equal(await text(page, '#toast'), '已重置，请在苹果设备上重新导入'));
  const second = await text(page, '#apple-url');
  assert.notEqual(second, first);
  assert.equal((await env.backend.requests(0, '/v1/sub/reset')).length, 1);
  assert.equal(await page.locator('#apple-qr').getAttribute('data-src'), 'api/qr?text=' + encodeURIComponent(second));
});

test('e-mail dialog: bind, already-claimed trial, recover, wrong code', async () => {
  const { page, userId } = await openAccount();
  const main = page.locator('#email-main');
  const old = await admin('POST', '/admin/users', { email: 'old@orvanta.example' });
  const cases = [
    ['new@orvanta.example', '邮箱已绑定，试用已延长', userId],
    ['second@orvanta.example', '邮箱已绑定。这台电脑领过试用延长，不再重复赠送', userId],
    ['  old@orvanta.example ', '已找回原账号，正在切换', old.id],
  ];
  for (const [address, message, owner] of cases) {
    await admin('POST', '/admin/users/' + userId, { email: '' });
    await reenterAccount(page);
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
    const { code } = await admin('GET', '/admin/email-code?email=' + encodeURIComponent(address.trim()));
    assert.ok(await page.locator('#email-address').isDisabled());
    // What the locked field shows (its value reads trimmed either way): the
    // same as a field given the trimmed address.
    const field = page.locator('#email-address');
    const shown = await field.screenshot();
    await field.evaluate((e, a) => {
      e.value = a;
    }, address.trim());
    assert.ok(shown.equals(await field.screenshot()), 'the locked field shows the address as sent, without spaces');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'email-code');
    assert.equal(await text(page, '#email-main'), '确定');
    assert.ok(await main.isDisabled());
    if (owner === userId && message === cases[0][1]) await screenshot(page, 'email-dialog');

    const wrong = String((Number(code) + 1) % 1e6).padStart(6, '0');
    await page.keyboard.type(wrong.slice(0, 5) + 'x');
    assert.equal(await page.inputValue('#email-code'), wrong.slice(0, 5));
    await page.keyboard.type(wrong.slice(5));
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await text(page, '#email-msg'), '验证码错误或已过期'));
    assert.ok(await visible(page, '#email-dialog'));

    await page.fill('#email-code', '');
    await page.keyboard.type(code.slice(0, 2) + 'a' + code.slice(2) + '7');
    assert.equal(await page.inputValue('#email-code'), code);
    await page.keyboard.press('Enter');
    await eventually(async () => {
      assert.equal(await visible(page, '#email-dialog'), false);
      assert.equal(await text(page, '#toast'), message);
    });
    await eventually(async () => {
      assert.equal(await page.evaluate(() => view.me.user.id), owner);
      assert.ok(await page.locator('#entry-email').isDisabled());
    });
  }
  const sent = await env.backend.requests(0, '/v1/auth/email/code');
  assert.deepEqual(sent.map((r) => r.body.email), cases.map((c) => c[0].trim()));

  // Cancelling and Escape both close without a request.
  await admin('POST', '/admin/users/' + old.id, { email: '' });
  await reenterAccount(page);
  await eventually(async () => assert.ok(await page.locator('#entry-email').isEnabled()));
  const before = pageCalls('/api/email').length;
  await page.click('#entry-email');
  await page.click('#email-cancel');
  assert.equal(await visible(page, '#email-dialog'), false);
  await page.click('#entry-email');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#email-dialog'), false);
  assert.ok(await visible(page, '#account'));
  assert.equal(pageCalls('/api/email').length, before);
});
