'use strict';
// A node that goes down under a connected app: home says what the app does
// about it while it moves to the other node, and after.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useEnv, screenshot, eventually, text, visible, color, RGB } = require('./harness');

const env = useEnv();

test('home: a node that stops answering is left for the other one, and the line says so', async (t) => {
  if (env.needsService(t)) return;
  let service;
  const app = await env.start({
    service: true,
    // Each node on a server of its own, so that one can go down alone.
    nodeServers: 2,
    beforeApp: async (svc) => {
      service = svc;
      await env.backend.admin('POST', '/admin/nodes', {
        nodes: (await env.backend.admin('GET', '/admin/nodes')).nodes
          .map((n, i) => ({ ...n, outbound: svc.nodeOutbound(i, i) })),
      });
    },
    // The node watch checks every second instead of every 30.
    appEnv: { ORVANTA_DEV_WATCH_SPEEDUP: '30' },
  });
  const { nodes } = await env.backend.admin('GET', '/admin/nodes');
  const page = await app.page();
  await eventually(async () => assert.equal(await text(page, '#toggle'), '连接'));
  assert.equal(await visible(page, '#heal'), false);

  await page.click('#toggle');
  await eventually(async () => assert.match(await text(page, '#status'), /^已连接 /), 20000);
  const first = await text(page, '#node-name-text');
  const dead = nodes.findIndex((n) => n.name === first);
  assert.ok(dead >= 0, first);
  const other = nodes[1 - dead].name;

  // The move's configuration comes slowly, so the move stays on screen a while.
  await env.backend.admin('POST', '/admin/faults', { path: '/v1/client/config', delayMs: 3000, count: 1 });
  await service.endNodeServer(dead);
  await eventually(async () => {
    assert.equal(await text(page, '#heal'), '节点无响应，正在切换到 ' + other);
    assert.equal(await text(page, '#status'), '连接中');
  }, 20000);
  assert.ok(await visible(page, '#heal'));
  assert.equal(await color(page, '#heal'), RGB.connecting);
  await screenshot(page, 'home-node-moving');

  await eventually(async () => {
    assert.match(await text(page, '#status'), /^已连接 /);
    assert.equal(await text(page, '#node-name-text'), other);
    assert.equal(await text(page, '#heal'), '原节点无响应，已切换到 ' + other);
  }, 20000);
  await screenshot(page, 'home-node-moved');

  // The user's disconnect ends the line with the tunnel.
  await page.click('#toggle');
  await eventually(async () => assert.equal(await text(page, '#status'), '未连接'), 20000);
  assert.equal(await visible(page, '#heal'), false);
});
