'use strict';
// The problem report from the account view: made while the service is missing,
// while connected and after a failed connect, each holds what support needs,
// the page says where the file is, and the account's id never reaches it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useEnv, eventually, text, screenshot } = require('./harness');

const env = useEnv();

const SAVED = /^问题报告已保存到 (\/.+\/orvanta-report-\d{8}-\d{6}(-\d+)?\.txt)，已打开所在的文件夹，可以把这个文件发给客服。$/;

// Opens the account view, exports a report, and returns its text once the
// page has said where it is.
async function exportFrom(app, page) {
  await page.click('#account-link');
  await eventually(async () => assert.match(await text(page, '#about'), /^版本 \S+ · 账号 \S+$/));
  const userId = await page.evaluate(() => view.me.user.id);
  await page.click('#report-export');
  let file;
  await eventually(async () => {
    const m = SAVED.exec(await text(page, '#report-line'));
    assert.ok(m, await text(page, '#report-line'));
    file = m[1];
  }, 30000);
  await eventually(() => assert.ok(app.log().includes('打开文件夹：' + file)));
  const report = fs.readFileSync(file, 'utf8');
  assert.ok(!report.includes(userId), 'the account id is taken out');
  return { report, page };
}

function assertHas(report, parts) {
  for (const part of parts) assert.ok(report.includes(part), `${part}\n---\n${report}`);
}

test('with the service missing', async () => {
  const app = await env.start();
  const page = await app.page();
  const { report } = await exportFrom(app, page);
  assertHas(report, ['Orvanta 问题报告\n', '== 版本 ==\n应用 ', '系统 ', '状态 idle（未连接）', '服务状态 missing',
    '== 当前节点测速 ==\n', '== 服务端 ==\n后台服务未运行：无法取得服务日志和网络状态', '== app.log（最后 128 KiB）==\n']);
  await screenshot(page, 'account-report');
});

test('while connected', async (t) => {
  if (env.needsService(t)) return;
  const app = await env.start({ service: true });
  const page = await app.page();
  await eventually(async () => assert.equal(await text(page, '#toggle'), '连接'));
  await page.click('#toggle');
  await eventually(async () => assert.match(await text(page, '#status'), /^已连接 /), 20000);
  const { report } = await exportFrom(app, page);
  assertHas(report, ['状态 connected（已连接）', '服务状态 ok', '\n== 服务 ==\n版本 0.1.4（', '隧道：运行中，',
    '网卡 Orvanta：已启用', '路由表 20306：\n  0.0.0.0/0 dev Orvanta', 'not fwmark 0x4f52 lookup 20306',
    'table inet orvanta {', '== service.log（最后 128 KiB）==\n', '隧道已启动']);
  assert.match(report, /== 当前节点测速 ==\n(香港 01|日本 01)：\d+ ms\n/);
});

test('after a failed connect', async (t) => {
  if (env.needsService(t)) return;
  await env.backend.admin('POST', '/admin/faults', { path: '/v1/client/config', status: 500, error: 'internal' });
  const app = await env.start({ service: true });
  const page = await app.page();
  await eventually(async () => assert.equal(await text(page, '#toggle'), '连接'));
  await page.click('#toggle');
  await eventually(async () => assert.match(await text(page, '#status'), /^连接失败：/), 20000);
  const { report } = await exportFrom(app, page);
  assertHas(report, ['状态 failed（连接失败）', '\n== 服务 ==\n', '隧道：未运行', '网卡 Orvanta：不存在',
    '路由表 20306：\n  （无）']);
  assert.match(report, /\n失败信息 (连接失败：)?无法连接服务器，且没有可用的缓存配置\n/);
});
