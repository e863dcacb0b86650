'use strict';
// The headless listener's door as a browser meets it: the session lives in the
// tab that traded the one-time token, never in a cookie (a browser sends cookies
// to every port of 127.0.0.1, so another local server would receive it).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { useEnv, eventually, text } = require('./harness');

const env = useEnv();

const REFUSAL = '请打开启动时显示的地址';

// A web server of another local user on another loopback port: keeps the
// headers of every request it is sent.
async function otherServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.headers);
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>other</title><img src="/pixel.png">');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    seen,
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test('the session stays in its tab: no cookie, reloads keep it, other tabs and ports get nothing', async () => {
  const app = await env.start();
  const page = await app.page();
  assert.equal(page.url(), app.base, 'the used token leaves the address bar');
  await env.polls(page);
  assert.deepEqual(await env.context.cookies(), [], 'no cookie at all');

  const session = await page.evaluate(() => sessionStorage.getItem('orvanta-session'));
  const other = await otherServer();
  try {
    const visit = await env.context.newPage();
    await visit.goto(other.url);
    await eventually(() => assert.ok(other.seen.length >= 2, 'the page and its image'));
    for (const headers of other.seen) {
      assert.equal(headers.cookie, undefined, 'a cookie reached another port');
      assert.ok(!JSON.stringify(headers).includes(session), 'the session reached another port');
    }
  } finally {
    await other.close();
  }

  const answered = page.waitForResponse((r) => r.url().endsWith('/api/view') && r.status() === 200);
  await page.reload();
  await answered;
  assert.equal(await text(page, '#status-live'), '未连接');

  // A tab without the session, and the printed URL a second time: the gate's
  // page, saying which address to open.
  for (const url of [app.base, app.loginUrl]) {
    const stranger = await env.context.newPage();
    await stranger.goto(url);
    await eventually(async () => assert.equal(await text(stranger, 'h1'), REFUSAL, url));
    assert.equal(await stranger.evaluate(() => sessionStorage.getItem('orvanta-session')), null);
  }
  assert.equal(await text(page, '#status-live'), '未连接', 'the first tab goes on');
});
