'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, needsFixture, screenshot, eventually, text, visible } = require('./harness');

const env = useEnv();

const RELEASE = {
  versionCode: 6,
  versionName: '0.1.5',
  url: 'https://orvanta.example/download/Orvanta-Setup-0.1.5.exe',
  sha256: 'ab'.repeat(32),
  size: 48000000,
  force: false,
};

const NOTICE = {
  id: 'n-2031-03',
  title: '服务升级通知',
  body: '3 月 10 日凌晨维护一小时。\n<b>期间可能断线</b>',
  url: 'https://orvanta.example/news/2031-03',
  minVersionCode: 1,
  maxVersionCode: null,
  platforms: ['windows'],
};

const posts = (path) => env.fixture.state.requests.filter((r) => r.method === 'POST' && r.path.startsWith(path)).length;

test('forced update: no way around it, a failed download offers retry and the browser', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  s.update = { ...RELEASE, force: true };
  s.updateFails = true;
  s.notice = NOTICE;
  const page = await env.page();
  await eventually(async () => assert.ok(await visible(page, '#update-dialog')));
  assert.equal(await text(page, '#update-title'), '发现新版本 0.1.5');
  assert.equal(await text(page, '#update-text'), '当前版本已停止支持，需要更新后才能继续使用。\n安装包 48.0 MB。');
  assert.equal(await visible(page, '#update-later'), false);
  assert.equal(await visible(page, '#update-browser'), false);
  assert.equal(await text(page, '#update-start'), '立即更新');
  await screenshot(page, 'update-dialog');

  await page.keyboard.press('Escape');
  await page.waitForTimeout(1200);
  assert.ok(await visible(page, '#update-dialog'), 'Escape is ignored');
  assert.equal(posts('/api/update/dismiss'), 0);
  assert.equal(await visible(page, '#notice-dialog'), false, 'no notice while an update is offered');

  await page.click('#update-start');
  await eventually(async () => {
    assert.match(await text(page, '#update-text'), /^正在下载… \d+%$/);
    assert.ok(await visible(page, '#update-meter'));
    assert.equal(await visible(page, '#update-start'), false);
  });
  await eventually(async () => {
    assert.equal(await text(page, '#update-text'), '更新失败：下载失败（404）\n也可以用浏览器下载后手动安装。');
    assert.equal(await text(page, '#update-start'), '重试');
    assert.ok(await visible(page, '#update-browser'));
    assert.equal(await visible(page, '#update-meter'), false);
  });
  await screenshot(page, 'update-failed');
  await page.click('#update-browser');
  await eventually(() => assert.deepEqual(s.opened, [RELEASE.url]));
  assert.ok(await visible(page, '#update-dialog'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#update-dialog'));

  s.updateFails = false;
  await page.click('#update-start');
  await eventually(async () =>
    assert.equal(await text(page, '#update-text'), '正在安装… 完成后 Orvanta 会自动重新打开，加速连接会断开几秒。'));
  assert.equal(posts('/api/update/start'), 2);
  await page.close();
});

test('optional update: Escape dismisses it for good, then the waiting notice opens', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  s.update = { ...RELEASE, size: 0 };
  s.notice = NOTICE;
  const page = await env.page();
  await eventually(async () => assert.ok(await visible(page, '#update-dialog')));
  assert.equal(await text(page, '#update-text'), '更新后账号和设置都会保留。');
  assert.ok(await visible(page, '#update-later'));

  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#update-dialog'), false);
  await eventually(() => assert.equal(posts('/api/update/dismiss'), 1));
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  assert.equal(await visible(page, '#update-dialog'), false, 'a dismissed offer does not come back');
  await page.close();
});

test('notice: shown as text, marked seen on closing, not offered again after reload', async (t) => {
  if (needsFixture(env, t)) return;
  const s = env.fixture.state;
  s.notice = NOTICE;
  const page = await env.page();
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  assert.equal(await text(page, '#notice-title'), NOTICE.title);
  assert.equal(await text(page, '#notice-body'), NOTICE.body);
  assert.equal(await page.locator('#notice-body b').count(), 0, 'backend text never becomes markup');
  assert.equal(await text(page, '#notice-main'), '查看详情');
  assert.ok(await visible(page, '#notice-close'));
  await screenshot(page, 'notice-dialog');

  await page.click('#notice-main');
  assert.equal(await visible(page, '#notice-dialog'), false);
  await eventually(() => {
    assert.equal(s.seenNotice, NOTICE.id);
    assert.deepEqual(s.opened, [NOTICE.url]);
  });

  await page.reload();
  await page.waitForTimeout(2200);
  assert.equal(await visible(page, '#notice-dialog'), false);

  // Without a link the dialog has one button; Escape also marks it seen.
  s.notice = { ...NOTICE, id: 'n2', url: undefined };
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  assert.equal(await text(page, '#notice-main'), '知道了');
  assert.equal(await visible(page, '#notice-close'), false);
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#notice-dialog'), false);
  await eventually(() => assert.equal(s.seenNotice, 'n2'));
  assert.deepEqual(s.opened, [NOTICE.url]);
  await page.close();
});

test('a notice is opened once per page even when the app keeps sending it', async (t) => {
  if (needsFixture(env, t)) return;
  env.fixture.state.notice = NOTICE;
  const page = await env.page();
  await page.route(/\/api\/notice\/seen/, (route) => route.abort());
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  await page.click('#notice-close');
  await page.waitForTimeout(2200);
  assert.equal(await visible(page, '#notice-dialog'), false);
  assert.equal(env.fixture.state.seenNotice, '');
  await page.close();
});
