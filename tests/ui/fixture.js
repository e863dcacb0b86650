'use strict';
// A stand-in for the app's local HTTP API: serves the page's files and answers
// /api/* with records shaped like the app's, keeping enough state for the
// page's flows (connecting, measuring, orders that get paid, update steps).
// Tests reach into `state` directly to steer it.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const crypto = require('node:crypto');

const FRONTEND = path.resolve(__dirname, '../../src/app/frontend');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const ORDER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const LINKS = {
  privacyUrl: 'https://orvanta.example/privacy',
  downloadUrl: 'https://orvanta.example/download',
  appleIdGuideUrl: 'https://orvanta.example/appleid',
};

function initialState() {
  return {
    // Milliseconds the fixture spends in "connecting", "disconnecting" and measuring.
    delay: 300,
    view: {
      state: 'idle',
      nodeId: 'auto',
      current: null,
      since: 0,
      message: '',
      mode: 'smart',
      upRate: 0,
      downRate: 0,
      total: 0,
      measuring: false,
      service: 'ok',
      version: '0.1.4',
      me: {
        user: { id: 'u-7f3a92', email: null },
        subscription: {
          planId: 'trial', planName: '试用', expiresAt: '2031-03-08T10:00:00Z',
          trafficLimitBytes: 1e9, trafficUsedBytes: 250e6, trafficResetAt: '2031-03-01T10:00:00Z', active: true,
        },
      },
      meError: '',
    },
    nodes: [
      { id: 'hk1', name: '香港 01', region: '中国香港' },
      { id: 'jp1', name: '东京 01', region: '日本' },
      { id: 'sg1', name: '新加坡 01', region: '新加坡' },
      { id: 'us1', name: '洛杉矶 01', region: '美国' },
    ],
    // Latencies that a measurement produces; the view holds none until then.
    measured: { hk1: 149, jp1: 150, sg1: 399, us1: -1 },
    latency: {},
    connected: { upRate: 1250000, downRate: 999, total: 1500000000 },
    app: { flags: null, texts: null, supportEmail: 'support@orvanta.example' },
    notice: null,
    seenNotice: '',
    update: null,
    updateStep: 'idle',
    updateProgress: 0,
    updateMessage: '',
    updateDismissed: false,
    updateFails: false,
    plans: [
      { id: 'm1', name: '月付', price: '10.00', durationDays: 30, trafficPeriodDays: 30, trafficLimitBytes: 100e9 },
      { id: 'q1', name: '季付', price: '27.00', durationDays: 90, trafficPeriodDays: 30, trafficLimitBytes: 100e9 },
      { id: 'y1', name: '年付', price: '96.00', durationDays: 365, trafficPeriodDays: 30, trafficLimitBytes: 1.5e9 },
    ],
    options: [
      { token: 'USDT', chain: 'tron', chainName: 'Tron (TRC20)' },
      { token: 'USDT', chain: 'polygon', chainName: 'Polygon' },
      { token: 'USDT', chain: 'bsc', chainName: 'BNB Chain (BEP20)' },
      { token: 'USDC', chain: 'solana', chainName: 'Solana' },
      { token: 'USDC', chain: 'base', chainName: 'Base' },
    ],
    orders: new Map(),
    invite: {
      code: 'K7Q2MZ', invitedCount: 3, rewardedCount: 1, rewardsLeftThisYear: 11,
      pendingBonus: false, canRedeem: true, redeemUntil: '2031-05-09T12:00:00Z',
    },
    subUrl: 'https://sub.orvanta.example/s/3f9c1a7e5b2d4c6e',
    emailCodes: new Map(),
    recoverable: new Set(['old@orvanta.example']),
    trialBonusGiven: false,
    // What the page asked of the window shell, and every API request seen.
    opened: [],
    copied: [],
    requests: [],
  };
}

function nodeView(s, n) {
  const v = { id: n.id, name: n.name, region: n.region };
  if (n.id in s.latency) v.latency = s.latency[n.id];
  return v;
}

function currentView(s) {
  const v = s.view;
  const out = { state: v.state };
  if (v.message) out.message = v.message;
  if (v.since) out.since = v.since;
  let node = null;
  if (v.state === 'connected' && v.current) node = v.current;
  else if (v.nodeId !== 'auto') node = s.nodes.find((n) => n.id === v.nodeId) || null;
  if (node) out.node = nodeView(s, node);
  out.nodeAuto = v.nodeId === 'auto';
  out.mode = v.mode;
  out.upRate = v.upRate;
  out.downRate = v.downRate;
  out.total = v.total;
  out.nodes = s.nodes.length ? s.nodes.map((n) => nodeView(s, n)) : null;
  out.measuring = v.measuring;
  if (v.me) out.me = v.me;
  if (v.meError) out.meError = v.meError;
  out.service = v.service;
  out.version = v.version;
  return out;
}

function appView(s) {
  const out = { flags: s.app.flags, texts: s.app.texts };
  if (s.app.supportEmail) out.supportEmail = s.app.supportEmail;
  const n = s.notice;
  if (n && n.id !== s.seenNotice && (n.platforms || []).includes('windows')) out.notice = n;
  if (s.update && (!s.updateDismissed || s.update.force)) {
    out.update = { ...s.update, step: s.updateStep, progress: s.updateProgress };
    if (s.updateMessage) out.update.message = s.updateMessage;
  }
  return out;
}

function fastest(s) {
  let best = null;
  for (const n of s.nodes) {
    const l = s.measured[n.id];
    if (l >= 0 && (!best || l < s.measured[best.id])) best = n;
  }
  return best || s.nodes[0] || null;
}

// ---------------------------------------------------------------- QR images

// A deterministic QR-looking picture (finder squares, noise from the text's
// digest) at the app's scale: 6 px per module with a 4-module quiet zone.
function qrPng(textValue) {
  const n = 25;
  const digest = crypto.createHash('sha256').update(textValue).digest();
  const dark = (x, y) => {
    for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const dx = x - fx, dy = y - fy;
      if (dx >= 0 && dx < 7 && dy >= 0 && dy < 7) {
        const ring = Math.min(dx, dy, 6 - dx, 6 - dy);
        return ring !== 1;
      }
      if (dx >= -1 && dx <= 7 && dy >= -1 && dy <= 7) return false;
    }
    const i = y * n + x;
    return ((digest[i % 32] >> (i % 8)) ^ (i * 7 >> 3)) & 1;
  };
  const size = (n + 8) * 6;
  const rows = [];
  for (let py = 0; py < size; py++) {
    const row = Buffer.alloc(size + 1);
    for (let px = 0; px < size; px++) {
      const mx = Math.floor(px / 6) - 4, my = Math.floor(py / 6) - 4;
      const on = mx >= 0 && my >= 0 && mx < n && my < n && dark(mx, my);
      row[px + 1] = on ? 0 : 255;
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------- server

function startFixture() {
  const state = initialState();
  const timers = new Set();
  const later = (ms, fn) => {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  };

  const setState = (name, extra = {}) => Object.assign(state.view, { state: name, message: '' }, extra);

  const actions = {
    'POST /api/toggle': () => {
      const v = state.view;
      if (v.state === 'idle' || v.state === 'failed') {
        setState('connecting');
        later(state.delay, () => {
          const node = v.nodeId === 'auto' ? fastest(state) : state.nodes.find((n) => n.id === v.nodeId);
          setState('connected', { current: node, since: Date.now(), ...state.connected });
        });
      } else if (v.state === 'connected') {
        setState('disconnecting');
        later(state.delay, () => setState('idle', { current: null, since: 0, upRate: 0, downRate: 0, total: 0 }));
      }
    },
    'POST /api/mode': (q) => {
      const m = q.get('m') || '';
      if (m !== 'global' && m !== 'smart') throw new Error('未知模式 ' + JSON.stringify(m));
      state.view.mode = m;
    },
    'POST /api/node': (q) => {
      state.view.nodeId = q.get('id') || '';
    },
    'POST /api/measure': () => {
      if (state.view.measuring) return;
      state.view.measuring = true;
      later(state.delay, () => {
        state.latency = { ...state.measured };
        state.view.measuring = false;
      });
    },
    'POST /api/me': noop,
    'POST /api/notice/seen': (q) => {
      state.seenNotice = q.get('id') || '';
    },
    'POST /api/update/dismiss': () => {
      state.updateDismissed = true;
    },
    'POST /api/update/start': () => {
      if (!state.update || state.updateStep === 'downloading') return;
      Object.assign(state, { updateStep: 'downloading', updateProgress: 0, updateMessage: '' });
      const tick = () => {
        state.updateProgress = Math.min(1, state.updateProgress + 0.25);
        if (state.updateProgress < 1) return later(500, tick);
        if (state.updateFails) {
          Object.assign(state, { updateStep: 'failed', updateMessage: '更新失败：下载失败（404）' });
        } else {
          state.updateStep = 'launched';
        }
      };
      later(500, tick);
    },
    'POST /api/open': (q) => {
      const url = q.get('url') || '';
      if (!url.startsWith('https://') && !url.startsWith('mailto:')) throw new Error('不支持的链接');
      state.opened.push(url);
    },
    'POST /api/copy': (q) => {
      state.copied.push(q.get('text') || '');
    },
  };

  const values = {
    'GET /api/plans': () => ({ plans: state.plans }),
    'GET /api/pay/options': () => ({ options: state.options }),
    'POST /api/orders': (q, body) => {
      const plan = state.plans.find((p) => p.id === body.planId);
      const opt = state.options.find((o) => o.chain === body.chain && o.token === body.token);
      if (!plan || !opt) throw new Error('套餐或付款方式不存在');
      const order = {
        id: crypto.randomUUID(),
        status: 'pending',
        expiresAt: new Date(Date.now() + 15 * 60 * 1000).toISOString(),
        token: body.token,
        amount: (Number(plan.price) + 0.004183).toFixed(6),
        chainName: opt.chainName,
        address: 'TQ4nZ8b3WcX1yPvL7kR2sD9fG5hJ6mN0aB',
        planId: plan.id,
      };
      state.orders.set(order.id, order);
      return order;
    },
    'GET /api/invite': () => state.invite,
    'POST /api/invite/redeem': (q, body) => {
      const code = String(body.code || '').trim();
      if (code !== 'AB12CD') throw new Error('邀请码不存在');
      Object.assign(state.invite, { pendingBonus: true, invitedBy: 'u-friend', canRedeem: false });
      return state.invite;
    },
    'GET /api/sub': () => ({ url: state.subUrl }),
    'POST /api/sub/reset': () => {
      state.subUrl = 'https://sub.orvanta.example/s/' + crypto.randomBytes(8).toString('hex');
      return { url: state.subUrl };
    },
    'POST /api/email/code': (q, body) => {
      const email = String(body.email || '').trim();
      if (!email.includes('@')) throw new Error('邮箱格式不正确');
      state.emailCodes.set(email, '246810');
      return { ok: true };
    },
    'POST /api/email/verify': (q, body) => {
      const email = String(body.email || '').trim();
      if (state.emailCodes.get(email) !== String(body.code || '').trim()) throw new Error('验证码不正确');
      const recovered = state.recoverable.has(email);
      const trialBonus = !recovered && !state.trialBonusGiven;
      if (trialBonus) state.trialBonusGiven = true;
      state.view.me = { ...state.view.me, user: { ...state.view.me.user, email } };
      return { recovered, trialBonus };
    },
  };

  const send = (res, status, type, body, extra = {}) => {
    res.writeHead(status, { 'Content-Type': type, ...extra });
    res.end(body);
  };
  const json = (res, status, value) =>
    send(res, status, 'application/json', JSON.stringify(value) + '\n', { 'Cache-Control': 'no-store' });

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    const key = req.method + ' ' + p;
    let body = '';
    for await (const chunk of req) body += chunk;
    if (p.startsWith('/api/')) state.requests.push({ method: req.method, path: p + url.search, body });
    try {
      if (key === 'GET /api/view') return json(res, 200, currentView(state));
      if (key === 'GET /api/app') return json(res, 200, appView(state));
      if (key === 'GET /api/qr') return send(res, 200, 'image/png', qrPng(url.searchParams.get('text') || ''));
      if (actions[key]) {
        actions[key](url.searchParams);
        return json(res, 200, currentView(state));
      }
      let order = /^\/api\/orders\/([^/]+)(\/claim)?$/.exec(p);
      if (order && (req.method === 'GET' && !order[2] || req.method === 'POST' && order[2])) {
        if (!ORDER_ID.test(order[1])) throw new Error('订单号格式不对');
        const o = state.orders.get(order[1]);
        if (!o) throw new Error('订单不存在');
        if (order[2]) {
          const tx = JSON.parse(body || '{}').txHash || '';
          if (tx.length < 64) throw new Error('未找到这笔交易');
          o.status = 'paid';
        }
        return json(res, 200, o);
      }
      if (values[key]) {
        let parsed = {};
        if (req.method === 'POST' && body) {
          try {
            parsed = JSON.parse(body);
          } catch {
            throw new Error('输入格式不正确');
          }
        }
        return json(res, 200, values[key](url.searchParams, parsed));
      }
      if (key === 'GET /config.js') {
        return send(res, 200, TYPES['.js'], 'window.ORVANTA_CONFIG = ' + JSON.stringify(LINKS) + ';\n');
      }
      if (req.method === 'GET' && !p.startsWith('/api/')) {
        const name = p === '/' ? 'index.html' : decodeURIComponent(p.slice(1));
        const file = path.join(FRONTEND, name);
        if (file.startsWith(FRONTEND + path.sep) && fs.existsSync(file)) {
          return send(res, 200, TYPES[path.extname(file)] || 'application/octet-stream', fs.readFileSync(file));
        }
      }
      send(res, 404, 'text/plain; charset=utf-8', '404 page not found\n');
    } catch (e) {
      json(res, 400, { error: e.message });
    }
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}/`;
      resolve({
        url,
        state,
        links: LINKS,
        // Back to the initial records, with pending state changes dropped.
        reset() {
          for (const t of timers) clearTimeout(t);
          timers.clear();
          Object.assign(state, initialState());
        },
        close: () => new Promise((done) => {
          for (const t of timers) clearTimeout(t);
          server.closeAllConnections();
          server.close(done);
        }),
      });
    });
  });
}

function noop() {}

module.exports = { startFixture };

if (require.main === module) {
  // Serves the page for a look by hand: node fixture.js
  startFixture().then((f) => console.log('fixture at ' + f.url));
}
