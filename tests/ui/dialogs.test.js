'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, nb, visible } = require('./harness');

const env = useEnv();

// Newer than any build of the app.
const RELEASE = { versionCode: 100000, versionName: '9.0.0', size: 48000000 };

const NOTICE = {
  id: 'n-2031-03',
  title: '服务升级通知',
  body: '3 月 10 日凌晨维护一小时。\n<b>期间可能断线</b>',
  url: 'https://orvanta.example/news/2031-03',
  minVersionCode: 1,
  maxVersionCode: null,
  platforms: ['windows'],
};

// The app reads remote values and the latest release when it starts.
const publishNotice = (notice) => env.backend.admin('POST', '/admin/remote-values', {
  values: { version: 2, notice, flags: {}, texts: {}, supportEmail: 'support@orvanta.example' },
});

const pageCalls = (path) => env.requests.filter((r) => r.method === 'POST' && r.path.startsWith(path));
const opened = () => pageCalls('/api/open?url=').map((r) => new URL(r.path, 'http://x').searchParams.get('url'));

test('forced update: no way around it, a failed download offers retry and the browser', async () => {
  await env.backend.admin('POST', '/admin/release', { ...RELEASE, force: true });
  // The download is slow to fail, so its progress shows first.
  await env.backend.admin('POST', '/admin/faults', { path: '/download/*', status: 404, delayMs: 1500 });
  await publishNotice(NOTICE);
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => assert.ok(await visible(page, '#update-dialog')));
  assert.equal(await text(page, '#update-title'), '发现新版本 9.0.0');
  assert.equal(await text(page, '#update-text'), nb('当前版本已停止支持，需要更新后才能继续使用。\n安装包 48.0 MB。'));
  assert.ok(await page.getByRole('dialog', { name: '发现新版本 9.0.0' }).isVisible(), 'named by its title');
  assert.equal(await visible(page, '#update-later'), false);
  assert.equal(await visible(page, '#update-browser'), false);
  assert.equal(await text(page, '#update-start'), '立即更新');
  await screenshot(page, 'update-dialog');

  await page.keyboard.press('Escape');
  await env.polls(page);
  assert.ok(await visible(page, '#update-dialog'), 'Escape is ignored');
  assert.equal(pageCalls('/api/update/dismiss').length, 0);
  assert.equal(await visible(page, '#notice-dialog'), false, 'no notice while an update is offered');

  await page.click('#update-start');
  await eventually(async () => {
    assert.match(await text(page, '#update-text'), /^正在下载… \d+%$/);
    assert.ok(await visible(page, '#update-meter'));
    assert.equal(await visible(page, '#update-start'), false);
  });
  await eventually(async () => {
    assert.match(await text(page, '#update-text'), /^更新失败：.*404.*\n也可以用浏览器下载后手动安装。$/);
    assert.equal(await text(page, '#update-start'), '重试');
    assert.ok(await visible(page, '#update-browser'));
    assert.equal(await visible(page, '#update-meter'), false);
  });
  await screenshot(page, 'update-failed');
  const url = await page.evaluate(() => updateOffer.url);
  assert.ok(url.startsWith(env.backend.url + '/download/'), url);
  await page.click('#update-browser');
  await eventually(() => assert.deepEqual(opened(), [url]));
  assert.ok(await visible(page, '#update-dialog'));
  await page.keyboard.press('Escape');
  assert.ok(await visible(page, '#update-dialog'));

  // Retrying downloads again; it fails the same way while the fault holds.
  const before = (await env.backend.requests(0, '/download/')).length;
  await page.click('#update-start');
  await eventually(async () => assert.match(await text(page, '#update-text'), /^正在下载… \d+%$/));
  await eventually(async () => assert.equal(await text(page, '#update-start'), '重试'));
  assert.equal((await env.backend.requests(0, '/download/')).length, before + 1);
  assert.equal(pageCalls('/api/update/start').length, 2);
});

test('optional update: Escape dismisses it for good, then the waiting notice opens', async () => {
  await env.backend.admin('POST', '/admin/release', { ...RELEASE, size: 65536 });
  await publishNotice(NOTICE);
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => assert.ok(await visible(page, '#update-dialog')));
  assert.equal(await text(page, '#update-text'), nb('更新后账号和设置都会保留。\n安装包 66 KB。'));
  assert.ok(await visible(page, '#update-later'));

  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#update-dialog'), false);
  await eventually(() => assert.equal(pageCalls('/api/update/dismiss').length, 1));
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  await page.reload();
  await env.polls(page);
  assert.equal(await visible(page, '#update-dialog'), false, 'a dismissed offer does not come back');
});

test('notice: shown as text, marked seen on closing, not offered again after reload', async () => {
  await publishNotice(NOTICE);
  const app = await env.start();
  const page = await app.page();
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  assert.equal(await text(page, '#notice-title'), NOTICE.title);
  assert.ok(await page.getByRole('dialog', { name: NOTICE.title }).isVisible(), 'named by its title');
  assert.equal(await text(page, '#notice-body'), NOTICE.body);
  assert.equal(await page.locator('#notice-body b').count(), 0, 'backend text never becomes markup');
  assert.equal(await text(page, '#notice-main'), '查看详情');
  assert.ok(await visible(page, '#notice-close'));
  await screenshot(page, 'notice-dialog');

  await page.click('#notice-main');
  assert.equal(await visible(page, '#notice-dialog'), false);
  await eventually(() => {
    assert.deepEqual(pageCalls('/api/notice/seen').map((r) => r.path), ['/api/notice/seen?id=' + NOTICE.id]);
    assert.deepEqual(opened(), [NOTICE.url]);
  });

  await page.reload();
  await env.polls(page);
  assert.equal(await visible(page, '#notice-dialog'), false);

  // Without a link the dialog has one button; Escape also marks it seen.
  await publishNotice({ ...NOTICE, id: 'n2', url: undefined });
  const second = await env.start();
  const page2 = await second.page();
  await eventually(async () => assert.ok(await visible(page2, '#notice-dialog')));
  assert.equal(await text(page2, '#notice-main'), '知道了');
  assert.equal(await visible(page2, '#notice-close'), false);
  await page2.keyboard.press('Escape');
  assert.equal(await visible(page2, '#notice-dialog'), false);
  await page2.reload();
  await env.polls(page2);
  assert.equal(await visible(page2, '#notice-dialog'), false);
  assert.deepEqual(opened(), [NOTICE.url]);
});

test('a notice is opened once per page even when the app keeps sending it', async () => {
  await publishNotice(NOTICE);
  const app = await env.start();
  const page = await app.page();
  await page.route(/\/api\/notice\/seen/, (route) => route.abort());
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
  await page.click('#notice-close');
  await env.polls(page);
  assert.equal(await visible(page, '#notice-dialog'), false);
  // The app still offers it: a reload opens it again.
  await page.reload();
  await eventually(async () => assert.ok(await visible(page, '#notice-dialog')));
});
