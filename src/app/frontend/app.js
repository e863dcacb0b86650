'use strict';

// Everything the page shows comes from the app's local API; nothing is kept
// beyond the page's lifetime.

// Page links are build-time settings that the app hands over in config.js.
const LINKS = Object.assign(
  { privacyUrl: '', downloadUrl: '', appleIdGuideUrl: '' },
  (typeof window.ORVANTA_CONFIG === 'object' && window.ORVANTA_CONFIG) || {});

const $ = (id) => document.getElementById(id);
const noop = () => {};

let view = null;
let appView = { flags: {}, texts: {} };
let toastTimer = null;
let noticeShown = null; // id of the last notice opened by this page
let updateShown = false; // the update dialog was opened by the polls

// Polls overlap by design; these keep an older answer from undoing a newer one.
let pollSeq = 0;
let renderedSeq = 0;
let updateQuietUntil = 0;

// ---------------------------------------------------------------- frame

// Shown when the app's local API gives no answer at all; the web view's own
// message for that is English.
const NO_APP = '无法连接 Orvanta 程序，请稍后重试';

// The headless listener (a browser on 127.0.0.1) serves its API only to the tab that
// traded the printed one-time token for a session secret, sent in a header with
// every request: a cookie would reach every port of 127.0.0.1. The tab keeps it for
// reloads. The window shells load the page without a token and need none.
const SESSION_KEY = 'orvanta-session';
let session = null;
try { session = sessionStorage.getItem(SESSION_KEY); } catch { /* storage off: memory only */ }
let refused = false;
const loggedIn = logIn();

async function logIn() {
  const token = new URLSearchParams(location.search).get('token');
  if (!token) return;
  history.replaceState(null, '', location.pathname);  // used up below either way
  try {
    const res = await fetch('api/session', { method: 'POST', headers: { 'X-Orvanta-Token': token } });
    if (!res.ok) return;
    session = String((await res.json()).session);
    try { sessionStorage.setItem(SESSION_KEY, session); } catch { /* memory only */ }
  } catch { /* the page's first poll shows what is wrong */ }
}

// fetch with the session; a refusal of the listener's gate replaces the page with
// its own (which says which address to open).
async function send(path, init = {}) {
  await loggedIn;
  if (session) init.headers = { ...init.headers, 'X-Orvanta-Session': session };
  const res = await fetch(path, init);
  if (res.status === 403 && (res.headers.get('Content-Type') || '').startsWith('text/html')) {
    const page = await res.text();
    if (!refused) {
      refused = true;
      const doc = new DOMParser().parseFromString(page, 'text/html');
      document.replaceChild(document.adoptNode(doc.documentElement), document.documentElement);
    }
    throw new Error('refused');
  }
  return res;
}

async function api(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res, raw;
  try {
    res = await send(path, init);
    raw = await res.text();
  } catch {
    throw new Error(NO_APP);
  }
  let data;
  try {
    data = JSON.parse(raw);
  } catch {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    throw new Error(typeof data.error === 'string' && data.error ? data.error : '无法连接服务器');
  }
  return data;
}

async function call(path) {
  const v = await api('POST', path);
  render(v);
  return v;
}

async function refresh() {
  if (refused) return;
  const seq = ++pollSeq;
  let v, a;
  try {
    const [vr, ar] = await Promise.all([send('api/view'), send('api/app')]);
    [v, a] = await Promise.all([vr.text(), ar.text()]).then((t) => t.map((x) => JSON.parse(x)));
    if (!v || typeof v !== 'object' || !a || typeof a !== 'object') return;
  } catch {
    return;
  }
  if (seq < renderedSeq) return;
  renderedSeq = seq;
  appView = a;
  render(v);
  renderDialogs(seq);
}

// The control that opened each view, to be focused again when the view is left
// by its back button, Escape or a choice.
const openers = {};

function show(id) {
  const from = visibleView();
  const section = $(id);
  let restore = null;
  if (from && from.id !== id) {
    const back = from.querySelector('.back');
    if (back && back.dataset.back === id) restore = openers[from.id];
    else openers[id] = document.activeElement;
  }
  for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== id;
  section.scrollTop = 0;
  for (const sc of section.querySelectorAll('.scroll')) sc.scrollTop = 0;
  if (!from || from.id === id) return;
  if (restore && focusable(restore) && section.contains(restore)) restore.focus();
  else section.querySelector('.back')?.focus();
}

function focusable(e) {
  return e && e.isConnected && !e.disabled && e.getClientRects().length > 0;
}

function visibleView() {
  return document.querySelector('.view:not([hidden])');
}

function toast(message) {
  const box = $('toast');
  box.textContent = message;
  // Re-entering the top layer keeps the toast above any dialog opened since.
  if (box.matches(':popover-open')) box.hidePopover();
  box.showPopover();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.hidePopover(), 2000);
}

async function copy(value, label) {
  try {
    await api('POST', 'api/copy?text=' + encodeURIComponent(value));
    toast('已复制' + label);
  } catch (e) {
    toast(e.message);
  }
}

async function openURL(url) {
  try {
    await api('POST', 'api/open?url=' + encodeURIComponent(url));
  } catch (e) {
    toast(e.message);
  }
}

// `reveal` scrolls a new message into sight: errors of an action show where the
// user is looking, also when the line lies below the visible part of a view.
function setError(el, message, reveal = false) {
  const changed = el.textContent !== (message || '') || el.hidden;
  el.textContent = message || '';
  el.hidden = !message;
  if (message && reveal && changed) el.scrollIntoView({ block: 'nearest' });
}

// Controls that stay focusable while closed to input (a disabled button would
// drop the keyboard focus to the page); their click handlers check `closed`.
function setClosed(el, closed) {
  if (closed) el.setAttribute('aria-disabled', 'true');
  else el.removeAttribute('aria-disabled');
}

const closed = (el) => el.getAttribute('aria-disabled') === 'true';

function flag(key) {
  const flags = appView && appView.flags;
  return !(flags && typeof flags === 'object' && flags[key] === false);
}

function text(key, def) {
  const texts = appView && appView.texts;
  const t = texts && typeof texts === 'object' ? texts[key] : undefined;
  return units(typeof t === 'string' && t.trim() ? t.trim() : def);
}

// A number keeps the unit after it on its line ("100 GB", "30 天"): the space
// between them does not break. Not for text that leaves the page (copied).
const UNIT_GAP = /(\d) (?=(?:[KMGT]?B|ms|U|天|折|人|次|月|日|分钟)(?![A-Za-z]))/g;
const NB = '\u00a0';

function units(s) {
  return String(s).replace(UNIT_GAP, '$1' + NB);
}

// Rounds halves up; toPrecision absorbs the binary noise of values like 1.45 × 10.
function round(x, places) {
  const m = 10 ** places;
  return Math.round(Number((x * m).toPrecision(12))) / m;
}

const pad2 = (n) => String(n).padStart(2, '0');

// Sizes, rates and times with a no-break space before the unit (see `units`).
const fmt = {
  rate(v) {
    v = Number(v) || 0;
    if (v >= 1e6) return round(v / 1e6, 1).toFixed(1) + NB + 'MB/s';
    if (v >= 1e3) return round(v / 1e3, 0).toFixed(0) + NB + 'KB/s';
    return v + NB + 'B/s';
  },
  bytes(v) {
    v = Number(v) || 0;
    if (v >= 1e12) return round(v / 1e12, 2).toFixed(2) + NB + 'TB';
    if (v >= 1e9) return round(v / 1e9, 2).toFixed(2) + NB + 'GB';
    if (v >= 1e6) return round(v / 1e6, 1).toFixed(1) + NB + 'MB';
    if (v >= 1e3) return round(v / 1e3, 0).toFixed(0) + NB + 'KB';
    return v + NB + 'B';
  },
  duration(ms) {
    const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor(s / 60) % 60) + ':' + pad2(s % 60);
  },
  date(iso) {
    const d = typeof iso === 'string' && iso ? new Date(iso) : null;
    if (!d || isNaN(d.getTime())) return '—';
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
  },
  // Gives the text and the class that colours it.
  latency(ms) {
    if (ms === undefined || ms === null) return { text: '未测速', cls: 'lat-none' };
    if (ms < 0) return { text: '超时', cls: 'lat-bad' };
    const cls = ms < 150 ? 'lat-good' : ms < 400 ? 'lat-mid' : 'lat-bad';
    return { text: ms + NB + 'ms', cls };
  },
};

function setLatency(el, ms) {
  const l = fmt.latency(ms);
  el.textContent = l.text;
  el.className = 'latency ' + l.cls;
}

function el(tag, cls, content) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (content !== undefined) e.append(content);
  return e;
}

function render(v) {
  if (!v || typeof v !== 'object') return;
  view = v;
  renderHome(v);
  renderNodes(v);
  renderAccount(v);
}

// ---------------------------------------------------------------- home

const TOGGLE_LABEL = { idle: '连接', connecting: '…', disconnecting: '…', connected: '断开', failed: '重试' };
// What a screen reader says for the toggle while its label is only "…".
const TOGGLE_NAME = { connecting: '连接中', disconnecting: '断开中' };
const SERVICE_MISSING = '后台服务未运行';

// Against double clicks: the toggle stays closed from a click until a view shows
// another state (its own answer can still show the old one, as the app connects
// on a task of its own), the measure link until its answer has come; either for
// a few seconds at most.
const HOLD_MS = 3000;
const hold = { toggle: null, measure: null };
// A second click this soon after the first belongs to the same double click,
// even when the first one's work is already done (a quick disconnect).
const DOUBLE_CLICK_MS = 500;
const clickedAt = { toggle: 0, measure: 0 };

function doubleClicked(name) {
  const now = Date.now();
  const second = now - clickedAt[name] < DOUBLE_CLICK_MS;
  if (!second) clickedAt[name] = now;
  return second;
}

function held(name, done) {
  const h = hold[name];
  if (h && (done || Date.now() > h.until)) hold[name] = null;
  return !!hold[name];
}

function renderHome(v) {
  const state = v.state;
  const toggle = $('toggle');
  const transitional = state === 'connecting' || state === 'disconnecting';
  toggle.textContent = TOGGLE_LABEL[state] || '连接';
  if (TOGGLE_NAME[state]) toggle.setAttribute('aria-label', TOGGLE_NAME[state]);
  else toggle.removeAttribute('aria-label');
  toggle.dataset.state = typeof state === 'string' ? state : '';
  const toggleHeld = held('toggle', hold.toggle && state !== hold.toggle.from);
  setClosed(toggle, transitional || toggleHeld);

  // The banner already says that the service is missing; the status line does
  // not repeat it.
  const bannerShown = v.service === 'missing';
  const message = v.message || '';
  let status = '';
  let time = '';
  if (state === 'idle') status = '未连接';
  else if (state === 'connecting') status = '连接中';
  else if (state === 'disconnecting') status = '断开中';
  else if (state === 'failed') status = bannerShown && message.startsWith(SERVICE_MISSING) ? '连接失败' : '连接失败：' + message;
  else if (state === 'connected') {
    status = '已连接';
    time = ' ' + fmt.duration(Date.now() - (v.since || Date.now()));
  }
  // The state is the live region, announced on its changes only; the running
  // time beside it is not announced at every tick.
  if ($('status-live').textContent !== status) $('status-live').textContent = status;
  $('status-time').textContent = time;
  // A heal of a dead node: one line under the status, while the app moves or retries.
  const heal = typeof v.heal === 'string' ? v.heal : '';
  $('heal').hidden = !heal;
  $('heal').textContent = heal;

  $('rates').textContent = '↑ ' + fmt.rate(v.upRate) + '\u3000↓ ' + fmt.rate(v.downRate);
  $('total').textContent = v.total > 0 ? '本次 ' + fmt.bytes(v.total) : '';
  $('service-banner').hidden = !bannerShown;

  const node = v.node;
  // The suffix sits beside the name, so a long name is cut and the suffix stays.
  $('node-name-text').textContent = node ? String(node.name ?? '') : '自动选择';
  $('node-auto').textContent = node && v.nodeAuto ? '（自动）' : '';
  $('node-name').title = node ? String(node.name ?? '') : '';
  const lat = $('node-latency');
  if (node) setLatency(lat, node.latency);
  else {
    lat.textContent = '';
    lat.className = 'latency';
  }

  for (const b of document.querySelectorAll('#home [data-mode]')) {
    b.setAttribute('aria-checked', String(b.dataset.mode === v.mode));
  }
  syncRadios($('mode-switch'));
  const hint = $('mode-hint');
  hint.hidden = v.mode !== 'smart';
  hint.textContent = text('home.smartHint', '国内网站与局域网直连，其余走加速');
}

// ---------------------------------------------------------------- node list

let nodesDrawn = null;

function renderNodes(v) {
  const link = $('measure');
  link.textContent = v.measuring ? '测速中…' : '测速';
  setClosed(link, !!v.measuring || held('measure', false));

  const entries = [{ id: 'auto', name: '自动选择', region: '连接时选延迟最低的节点' }]
    .concat(Array.isArray(v.nodes) ? v.nodes : []);
  const selected = v.nodeAuto ? 'auto' : v.node ? v.node.id : null;
  // Rebuilding under the pointer would make hovering flicker.
  const key = JSON.stringify([entries, selected]);
  if (key === nodesDrawn) return;
  nodesDrawn = key;

  $('node-list').replaceChildren(...entries.map((n) => {
    const card = el('button', 'card node-entry');
    card.type = 'button';
    card.dataset.id = n.id;
    card.title = String(n.name ?? '');
    const main = el('span', 'card-main');
    main.append(el('span', 'card-title', String(n.name ?? '')), el('span', 'small muted', String(n.region ?? '')));
    card.append(el('span', 'check', n.id === selected ? '✓' : ''), main);
    if (n.id !== 'auto') {
      const lat = el('span');
      setLatency(lat, n.latency);
      card.append(lat);
    }
    card.addEventListener('click', () => selectNode(n.id));
    return card;
  }));
}

async function selectNode(id) {
  try {
    await call('api/node?id=' + encodeURIComponent(id));
    show('home');
  } catch {
    // The list stays open; the next poll shows the real choice.
  }
}

// ---------------------------------------------------------------- account

const EMAIL_BIND_OFF = '暂时无法绑定邮箱';

function renderAccount(v) {
  const me = v.me && typeof v.me === 'object' ? v.me : null;
  const user = me && me.user ? me.user : null;
  const sub = me && me.subscription ? me.subscription : null;

  $('about').textContent = '版本 ' + (v.version || '') + (user && user.id ? ' · 账号 ' + user.id : '');
  setError($('me-error'), v.meError || '');
  $('me-failed').hidden = !v.meError;

  $('entry-purchase').hidden = !flag('purchase');
  $('entry-purchase-title').textContent = sub && sub.active && sub.planId !== 'trial' ? '续费' : '购买套餐';
  $('entry-purchase-sub').textContent = text('settings.purchaseSubtitle', '月付 / 季付 / 年付 · USDT / USDC，支持多条链');

  $('entry-invite').hidden = !flag('invite');
  $('entry-invite-sub').textContent = text('settings.inviteSubtitle', '好友首次付款后你得 30 天；新用户 7 天内可在此填写好友的邀请码');

  const bound = user && user.email ? user.email : '';
  const bindOff = !flag('emailBind');
  // Like every disabled entry, it informs rather than invites: the bound
  // address, or that binding is unavailable for now.
  $('entry-email-sub').textContent = bound
    ? '已绑定 ' + bound + '，换电脑时可用它找回账号'
    : bindOff
      ? EMAIL_BIND_OFF
      : text('settings.emailUnbound', '未绑定：试用 7 天 / 1 GB。绑定后 30 天 / 6 GB，换机可找回；已有账号的邮箱在此输入即可找回');
  const emailEntry = $('entry-email');
  const emailOff = !me || !!bound || bindOff;
  // Disabling the focused entry (an address just bound) would drop the focus.
  if (emailOff && document.activeElement === emailEntry) $('account').querySelector('.back').focus();
  emailEntry.disabled = emailOff;

  const support = typeof appView.supportEmail === 'string' ? appView.supportEmail : '';
  $('entry-support').hidden = !support;
  $('entry-support-sub').textContent = support;

  $('entry-privacy').hidden = !LINKS.privacyUrl;

  if (!me) return;
  $('acct-id').textContent = user && user.id ? user.id : '—';
  if (!sub) {
    $('acct-plan').textContent = '无套餐';
    return;
  }
  $('acct-plan').textContent = (sub.planName || '') + (sub.active ? '' : '（已失效）');
  $('acct-expiry').textContent = fmt.date(sub.expiresAt);
  const used = Number(sub.trafficUsedBytes) || 0;
  const limit = Number(sub.trafficLimitBytes) || 0;
  $('acct-traffic').textContent = fmt.bytes(used) + ' / ' + fmt.bytes(limit);
  $('acct-meter').style.width = (limit > 0 ? Math.min(100, (used / limit) * 100) : 0) + '%';
  $('acct-reset').textContent = sub.trafficResetAt ? '流量将于 ' + fmt.date(sub.trafficResetAt) + ' 重置' : '';
}

// ---------------------------------------------------------------- purchase

const CHAIN_ORDER = ['bsc', 'polygon', 'arbitrum', 'base', 'solana', 'tron'];
const CHAIN_HINT = {
  tron: '手续费较高，常在 1 U 以上',
  bsc: '手续费约 0.01 U，交易所提币方便',
  polygon: '手续费很低',
  arbitrum: '手续费很低',
  base: '手续费很低',
  solana: '手续费很低',
};

// `load`: 'loading', 'failed' or 'loaded', for the plans and payment options
// (the last fetch of them); the form is shown only once both have come.
const buy = {
  plans: [], options: [], load: 'loading', planId: null, token: 'USDT', chain: null,
  order: null, busy: false, timer: null,
};

function price(amount) {
  const n = Number(amount);
  return Number.isFinite(n) ? String(n) : String(amount ?? '');
}

function gb(bytes) {
  const n = Number(bytes) || 0;
  return n % 1e9 === 0 ? n / 1e9 + NB + 'GB' : fmt.bytes(n);
}

function planMonths(plan) {
  return Math.max(1, Math.round((Number(plan.durationDays) || 0) / 30));
}

// The discount against paying month by month, such as "9 折"; empty when none.
function discount(plan, monthly) {
  const months = planMonths(plan);
  if (!monthly || months <= 1) return '';
  const ratio = Number(plan.price) / (Number(monthly.price) * months);
  if (!(ratio < 0.995)) return '';
  return round(ratio * 10, 1).toFixed(1).replace(/\.0$/, '') + NB + '折';
}

function choice(selected, titleParts, subtitle, right, onClick) {
  const card = el('button', 'card choice' + (selected ? ' selected' : ''));
  card.type = 'button';
  card.setAttribute('aria-pressed', String(selected));
  const main = el('span', 'card-main');
  const title = el('span', 'card-title');
  title.append(...titleParts);
  main.append(title);
  if (subtitle) main.append(el('span', 'small muted', subtitle));
  card.append(el('span', 'check', selected ? '✓' : ''), main);
  if (right) card.append(right);
  card.addEventListener('click', onClick);
  return card;
}

function selectedPlan() {
  return buy.plans.find((p) => p.id === buy.planId) || buy.plans[0] || null;
}

function chainRank(chain) {
  return CHAIN_ORDER.indexOf(chain);
}

async function openPurchase() {
  show('purchase');
  if (buy.order && buy.order.status === 'paid') buy.order = null;
  await loadPurchase();
}

// As the other screens load: a loading line, then the form, or the failure
// with a retry instead of a form with nothing to choose. Plans loaded before
// stay on screen while they are fetched again, unless that fails.
async function loadPurchase() {
  const retry = $('buy-retry');
  const retryFocused = document.activeElement === retry;
  setError($('buy-error'), '');
  retry.hidden = true;
  if (buy.load !== 'loaded') buy.load = 'loading';
  renderPurchase();
  try {
    const [p, o] = await Promise.all([api('GET', 'api/plans'), api('GET', 'api/pay/options')]);
    buy.plans = Array.isArray(p.plans) ? p.plans : [];
    buy.options = Array.isArray(o.options) ? o.options : [];
    buy.load = 'loaded';
    if (retryFocused) $('purchase').querySelector('.back').focus();
  } catch (e) {
    buy.load = 'failed';
    setError($('buy-error'), e.message, true);
    retry.hidden = false;
    if (retryFocused) retry.focus();
  }
  renderPurchase();
  try {
    const inv = await api('GET', 'api/invite');
    $('buy-bonus').hidden = inv.pendingBonus !== true;
  } catch {
    // Only a hint; the next entry asks again.
  }
}

function renderPurchase() {
  const order = buy.order;
  $('buy-loading').hidden = !!order || buy.load !== 'loading';
  $('buy-choose').hidden = !!order || buy.load !== 'loaded';
  $('buy-order').hidden = !order;
  if (order) {
    renderOrder();
    return;
  }

  const plan = selectedPlan();
  const monthly = buy.plans.find((p) => Number(p.durationDays) === 30);
  $('plan-list').replaceChildren(...buy.plans.map((p) => {
    const months = planMonths(p);
    const title = [String(p.name ?? '')];
    const badge = discount(p, monthly);
    if (badge) title.push(el('span', 'badge', badge));
    const right = el('span', 'choice-right');
    right.append(el('div', 'choice-price', price(p.price) + NB + 'U'));
    if (months > 1) {
      right.append(el('div', 'small muted', '约 ' + round(Number(p.price) / months, 2).toFixed(2) + NB + 'U / 月'));
    }
    const subtitle = p.durationDays + NB + '天 · 每 ' + p.trafficPeriodDays + NB + '天 ' + gb(p.trafficLimitBytes);
    return choice(p === plan, title, subtitle, right, () => {
      buy.planId = p.id;
      renderPurchase();
    });
  }));

  $('renew-note').textContent = text('purchase.renewNote', '未到期时续费：到期时间顺延，流量照常每 30 天重置');
  for (const b of document.querySelectorAll('[data-token]')) {
    b.setAttribute('aria-checked', String(b.dataset.token === buy.token));
  }

  const nets = buy.options
    .filter((o) => o && o.token === buy.token)
    .sort((a, b) => chainRank(a.chain) - chainRank(b.chain));
  if (!nets.some((n) => n.chain === buy.chain)) buy.chain = nets.length ? nets[0].chain : null;
  $('net-list').replaceChildren(...nets.map((n) =>
    choice(n.chain === buy.chain, [String(n.chainName ?? n.chain)], CHAIN_HINT[n.chain] || '', null, () => {
      buy.chain = n.chain;
      renderPurchase();
    })));

  const create = $('create-order');
  create.textContent = buy.busy ? '正在生成…' : '生成付款信息';
  create.disabled = buy.busy || !plan || !buy.chain;
}

async function createOrder() {
  const plan = selectedPlan();
  if (buy.busy || !plan || !buy.chain) return;
  buy.busy = true;
  setError($('buy-error'), '');
  $('buy-retry').hidden = true;
  renderPurchase();
  try {
    buy.order = await api('POST', 'api/orders', { planId: plan.id, chain: buy.chain, token: buy.token });
    $('tx-hash').value = '';
    setError($('claim-error'), '');
    $('purchase').querySelector('.scroll').scrollTop = 0;
    watchOrder();
  } catch (e) {
    setError($('buy-error'), e.message, true);
  }
  buy.busy = false;
  renderPurchase();
}

function stopWatch() {
  clearInterval(buy.timer);
  buy.timer = null;
}

// An order can no longer be paid by a transfer: the backend says so, or its
// payment window has run out here.
function orderExpired(o) {
  return o.status === 'expired' || secondsLeft(o.expiresAt) === 0;
}

function watchOrder() {
  stopWatch();
  let ticks = 0;
  const redraw = () => {
    if (!$('purchase').hidden) renderPurchase();
  };
  buy.timer = setInterval(() => {
    const order = buy.order;
    if (!order || order.status === 'paid' || order.status === 'expired') {
      stopWatch();
      return;
    }
    ticks++;
    // At the end of the window one last look, for a payment confirmed just
    // before it; after that only a claim can settle the order.
    const ended = orderExpired(order);
    if (ended) stopWatch();
    if (ended || ticks % 5 === 0) {
      const id = order.id;
      api('GET', 'api/orders/' + encodeURIComponent(id)).then((ans) => {
        if (buy.order && buy.order.id === id) buy.order = ans;
        if (ans.status === 'paid') api('POST', 'api/me').catch(noop);
        redraw();
      }, noop);
    }
    redraw();
  }, 1000);
}

function secondsLeft(iso) {
  const t = Date.parse(iso);
  if (isNaN(t)) return 0;
  // Rounded up, so the last second still counts down before the expiry text.
  return Math.max(0, Math.ceil((t - Date.now()) / 1000));
}

function renderOrder() {
  const o = buy.order;
  $('order-id').textContent = '订单号 ' + (o.id ?? '') + '（联系客服时提供）';
  const paid = o.status === 'paid';
  $('order-paid').hidden = !paid;
  $('order-pending').hidden = paid;
  if (paid) return;

  const left = secondsLeft(o.expiresAt);
  const expired = orderExpired(o);
  $('order-timer').textContent = expired
    ? '订单已过期。如果已经转账，可以在下方提交交易哈希。'
    : '请在 ' + Math.floor(left / 60) + ':' + pad2(left % 60) + ' 内转账';
  // An expired order no longer invites a transfer: the payment details give way
  // to the way back to the plans, and the claim stays for a transfer made in time.
  $('order-payinfo').hidden = expired;
  $('order-restart').hidden = !expired;
  $('order-amount-head').textContent = '转账金额（' + (o.token ?? '') + '）';
  $('order-amount').textContent = String(o.amount ?? '');
  $('order-network').textContent = (o.chainName ?? '') + ' 上的 ' + (o.token ?? '');
  setQR($('order-qr'), String(o.address ?? ''));
  setBalanced($('order-address'), String(o.address ?? ''));

  const claim = $('claim');
  claim.textContent = buy.busy ? '查询中…' : '提交';
  claim.disabled = buy.busy || $('tx-hash').value.trim().length < 64;
}

// A long unbroken value (an address) in two even halves when it does not fit on
// one line, instead of a line with a single character left over.
function setBalanced(e, value) {
  if (e.textContent === value) return;
  const half = Math.ceil(value.length / 2);
  e.replaceChildren(value.slice(0, half), document.createElement('wbr'), value.slice(half));
}

function restartPurchase() {
  stopWatch();
  buy.order = null;
  $('tx-hash').value = '';
  setError($('claim-error'), '');
  renderPurchase();
  $('plan-list').querySelector('.selected')?.focus();
}

// Replaced only on change: a new source would reload the image every tick. An <img>
// cannot send the session, so the image is fetched and shown from memory.
async function setQR(img, value) {
  const src = 'api/qr?text=' + encodeURIComponent(value);
  if (img.dataset.src === src) return;
  img.dataset.src = src;
  try {
    const res = await send(src);
    if (!res.ok) throw new Error('no image');
    const blob = await res.blob();
    if (img.dataset.src !== src) return;  // a newer value came meanwhile
    if (img.src.startsWith('blob:')) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
  } catch {
    if (img.dataset.src === src) delete img.dataset.src;  // the next render tries again
  }
}

async function claimOrder() {
  const o = buy.order;
  const txHash = $('tx-hash').value.trim();
  if (!o || buy.busy || txHash.length < 64) return;
  buy.busy = true;
  setError($('claim-error'), '');
  renderPurchase();
  try {
    buy.order = await api('POST', 'api/orders/' + encodeURIComponent(o.id) + '/claim', { txHash });
  } catch (e) {
    setError($('claim-error'), e.message, true);
  }
  buy.busy = false;
  renderPurchase();
}

// ---------------------------------------------------------------- invitation

function redeemCode() {
  return $('redeem-code').value.replace(/[^A-Za-z0-9]/g, '').toUpperCase();
}

function shareText(code) {
  return '我在用 Orvanta 一键加速。下载：' + LINKS.downloadUrl + '\n' +
    '安装后 7 天内在「邀请好友」页填写我的邀请码 ' + code + '，首次购买多送 7 天。';
}

// Shared by the invitation and Apple screens: a loading line that turns into
// the error when the record cannot be fetched.
async function loadInto(id, path, draw) {
  const loading = $(id + '-loading');
  const retry = $(id + '-retry');
  const retryFocused = document.activeElement === retry;
  loading.textContent = '加载中…';
  loading.className = 'small muted';
  loading.hidden = false;
  retry.hidden = true;
  $(id + '-body').hidden = true;
  try {
    draw(await api('GET', path));
    if (retryFocused) $(id).querySelector('.back').focus();
  } catch (e) {
    loading.textContent = e.message;
    loading.className = 'error';
    retry.hidden = false;
    if (retryFocused) retry.focus();
  }
}

const loaders = {
  invite: () => loadInto('invite', 'api/invite', renderInvite),
  apple: () => loadInto('apple', 'api/sub', (r) => renderApple(r.url)),
};

function openInvite() {
  show('invite');
  return loaders.invite();
}

function renderInvite(r) {
  $('invite-loading').hidden = true;
  $('invite-body').hidden = false;
  const code = String(r.code ?? '');
  $('invite-code').textContent = code;
  $('invite-share').textContent = shareText(code);
  $('invite-stats').textContent = units('已邀请 ' + (r.invitedCount ?? 0) + ' 人，' + (r.rewardedCount ?? 0) +
    ' 人已付款并发放奖励。今年还能获得 ' + (r.rewardsLeftThisYear ?? 0) + ' 次奖励。');

  const status = $('invite-status');
  if (r.pendingBonus === true) {
    status.textContent = units('已填写好友的邀请码：首次购买套餐多送 7 天。');
    status.className = 'small good';
  } else if (r.invitedBy) {
    status.textContent = units('已填写好友的邀请码，赠送的 7 天已在首次购买时发放。');
    status.className = 'small muted';
  } else {
    status.textContent = '';
    status.className = 'small';
  }

  $('redeem').hidden = r.pendingBonus === true || !!r.invitedBy || r.canRedeem === false;
  let hint = '首次购买多送 7 天';
  const until = typeof r.redeemUntil === 'string' ? new Date(r.redeemUntil) : null;
  if (until && !isNaN(until.getTime())) hint += '。' + (until.getMonth() + 1) + ' 月 ' + until.getDate() + ' 日前可填写';
  $('redeem-hint').textContent = units(hint);
  updateRedeemButton();
}

function updateRedeemButton() {
  $('redeem-button').disabled = redeemCode().length !== 6;
}

async function redeem() {
  const button = $('redeem-button');
  const code = redeemCode();
  if (button.disabled || code.length !== 6) return;
  button.disabled = true;
  button.textContent = '提交中…';
  setError($('redeem-error'), '');
  try {
    renderInvite(await api('POST', 'api/invite/redeem', { code }));
  } catch (e) {
    setError($('redeem-error'), e.message, true);
  }
  button.textContent = '确定';
  updateRedeemButton();
}

// ---------------------------------------------------------------- Apple devices

function openApple() {
  show('apple');
  return loaders.apple();
}

function renderApple(url) {
  url = String(url ?? '');
  $('apple-loading').hidden = true;
  $('apple-body').hidden = false;
  setQR($('apple-qr'), url);
  $('apple-url').textContent = url;
}

async function resetSubscription() {
  try {
    const r = await api('POST', 'api/sub/reset');
    renderApple(r.url);
    toast('已重置，请在苹果设备上重新导入');
  } catch (e) {
    toast(e.message);
  }
}

// ---------------------------------------------------------------- dialogs

// Modal dialogs in the order they were opened; Escape acts on the top one.
const dialogStack = [];

// The element focused before each dialog opened gets the focus back when the
// dialog closes, or, when it can no longer take it, the visible view does.
const dialogOpeners = new Map();

function openDialog(d) {
  if (d.open) return;
  dialogOpeners.set(d, document.activeElement);
  d.showModal();
  dialogStack.push(d);
}

// The stack follows at once: the browser's close event may come only later
// (after the next key), and an Escape meanwhile would act on a closed dialog.
function closeDialog(d) {
  if (!d.open) return;
  d.close();
  onDialogClosed(d);
}

// Once per closing, whether through closeDialog or the browser's own.
function onDialogClosed(d) {
  const i = dialogStack.indexOf(d);
  if (i < 0) return;
  dialogStack.splice(i, 1);
  const opener = dialogOpeners.get(d);
  dialogOpeners.delete(d);
  if (dialogStack.length) return;
  if (focusable(opener)) opener.focus();
  else visibleView()?.querySelector('.back, #toggle')?.focus();
}

const email = { sent: false, busy: false };

function openEmail() {
  email.sent = false;
  email.busy = false;
  $('email-address').value = '';
  $('email-code').value = '';
  setError($('email-msg'), '');
  renderEmail();
  openDialog($('email-dialog'));
  $('email-address').focus();
}

function emailReady() {
  if (email.busy) return false;
  return email.sent ? /^\d{6}$/.test($('email-code').value.trim()) : $('email-address').value.trim().includes('@');
}

function renderEmail() {
  $('email-address').disabled = email.sent;
  $('email-code').hidden = !email.sent;
  $('email-again').hidden = !email.sent;
  $('email-change').disabled = email.busy;
  $('email-resend').disabled = email.busy;
  const main = $('email-main');
  main.textContent = email.sent ? (email.busy ? '验证中…' : '确定') : (email.busy ? '发送中…' : '发送验证码');
  main.disabled = !emailReady();
}

// Back to the address step, with the address kept for correcting.
function changeEmail() {
  if (email.busy) return;
  email.sent = false;
  $('email-code').value = '';
  setError($('email-msg'), '');
  renderEmail();
  $('email-address').focus();
}

async function emailMain(resend = false) {
  if (resend ? email.busy || !email.sent : !emailReady()) return;
  email.busy = true;
  const msg = $('email-msg');
  setError(msg, '');
  msg.classList.remove('info');
  // The field is locked while the code is awaited: it shows the address as sent.
  const address = $('email-address').value.trim();
  $('email-address').value = address;
  renderEmail();
  let focusCode = false;
  try {
    if (!email.sent || resend) {
      await api('POST', 'api/email/code', { email: address });
      email.sent = true;
      setError(msg, '验证码已发送，请查收邮件（也看看垃圾箱）');
      msg.classList.add('info');
      focusCode = true;
    } else {
      const r = await api('POST', 'api/email/verify', { email: address, code: $('email-code').value.trim() });
      closeDialog($('email-dialog'));
      toast(r.recovered ? '已找回原账号，正在切换'
        : !r.trialBonus ? '邮箱已绑定。这台电脑领过试用延长，不再重复赠送'
          : '邮箱已绑定，试用已延长');
    }
  } catch (e) {
    setError(msg, e.message);
  }
  email.busy = false;
  renderEmail();
  if (focusCode) $('email-code').focus();
}

let noticeOpen = null;

function renderDialogs(seq) {
  const u = appView.update && typeof appView.update === 'object' ? appView.update : null;
  const dlg = $('update-dialog');
  if (u) {
    // A poll that started before a dismissal was answered still carries the offer.
    if (seq < updateQuietUntil) return;
    renderUpdate(u);
    openDialog(dlg);
    updateShown = true;
    return;
  }
  if (updateShown && dlg.open) closeDialog(dlg);
  updateShown = false;

  const n = appView.notice && typeof appView.notice === 'object' ? appView.notice : null;
  const nd = $('notice-dialog');
  if (n && n.id !== noticeShown && !nd.open) {
    noticeShown = n.id;
    noticeOpen = n;
    $('notice-title').textContent = String(n.title ?? '');
    $('notice-body').textContent = String(n.body ?? '');
    $('notice-main').textContent = n.url ? '查看详情' : '知道了';
    $('notice-close').hidden = !n.url;
    openDialog(nd);
  }
}

function dismissNotice(open) {
  const n = noticeOpen;
  noticeOpen = null;
  closeDialog($('notice-dialog'));
  if (!n) return;
  api('POST', 'api/notice/seen?id=' + encodeURIComponent(n.id)).catch(noop);
  if (open && n.url) openURL(n.url);
}

let updateOffer = null;

function renderUpdate(u) {
  updateOffer = u;
  const step = u.step;
  const pct = Math.round((Number(u.progress) || 0) * 100);
  $('update-title').textContent = '发现新版本 ' + (u.versionName ?? '');
  let body;
  if (step === 'downloading') body = '正在下载… ' + pct + '%';
  else if (step === 'launched') body = '正在安装… 完成后 Orvanta 会自动重新打开，加速连接会断开几秒。';
  else if (step === 'failed') body = (u.message || '') + '\n也可以用浏览器下载后手动安装。';
  else {
    body = u.force ? '当前版本已停止支持，需要更新后才能继续使用。' : '更新后账号和设置都会保留。';
    if (u.size > 0) body += '\n安装包 ' + fmt.bytes(u.size) + '。';
  }
  $('update-text').textContent = body;
  $('update-meter').hidden = step !== 'downloading';
  $('update-meter-fill').style.width = pct + '%';
  $('update-start').hidden = step === 'downloading' || step === 'launched';
  $('update-start').textContent = step === 'failed' ? '重试' : '立即更新';
  $('update-browser').hidden = step !== 'failed';
  $('update-later').hidden = !!u.force || step === 'downloading';
}

function dismissUpdate() {
  closeDialog($('update-dialog'));
  updateQuietUntil = Infinity;
  api('POST', 'api/update/dismiss').catch(noop).finally(() => {
    updateQuietUntil = pollSeq + 1;
  });
}

function updateEscapable() {
  return !!updateOffer && !updateOffer.force && updateOffer.step !== 'downloading';
}

// What Escape does in each dialog; the browser's own closing is suppressed so
// that a forced update cannot be closed and a notice is always marked seen.
const dialogEscape = {
  'email-dialog': () => closeDialog($('email-dialog')),
  'reset-dialog': () => closeDialog($('reset-dialog')),
  'notice-dialog': () => dismissNotice(false),
  'update-dialog': () => {
    if (updateEscapable()) dismissUpdate();
  },
};

function onEscape(e) {
  if (e.key !== 'Escape') return;
  // A dialog the browser closed itself leaves the stack only with its close
  // event, which may come later: an Escape before it belongs to the view.
  const top = dialogStack.filter((d) => d.open).pop();
  if (top) {
    e.preventDefault();
    dialogEscape[top.id]();
    return;
  }
  const back = visibleView()?.querySelector('.back');
  if (back) back.click();
}

// ---------------------------------------------------------------- radio groups

// One stop in the tab order per group (the checked choice); the arrow keys move
// to the neighbouring choice and pick it.
function syncRadios(group) {
  const radios = [...group.querySelectorAll('[role="radio"]')];
  const checked = radios.find((r) => r.getAttribute('aria-checked') === 'true') || radios[0];
  for (const r of radios) r.tabIndex = r === checked ? 0 : -1;
}

const ARROW_STEP = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

function wireRadios(group) {
  syncRadios(group);
  group.addEventListener('keydown', (e) => {
    const step = ARROW_STEP[e.key];
    if (!step) return;
    e.preventDefault();
    const radios = [...group.querySelectorAll('[role="radio"]')];
    const next = radios[(radios.indexOf(document.activeElement) + step + radios.length) % radios.length];
    next.focus();
    next.click();
  });
}

// ---------------------------------------------------------------- problem report

// One file for support, written by the app where the user finds it; the line
// under the button says where. Nothing is sent anywhere.
let reportBusy = false;

async function exportReport() {
  if (reportBusy) return;
  reportBusy = true;
  const button = $('report-export');
  const line = $('report-line');
  button.setAttribute('aria-disabled', 'true');
  line.classList.remove('error');
  line.textContent = '正在生成问题报告…';
  line.hidden = false;
  try {
    const r = await api('POST', 'api/report');
    line.textContent = '问题报告已保存到 ' + r.path + '，已打开所在的文件夹，可以把这个文件发给客服。';
  } catch (e) {
    line.classList.add('error');
    line.textContent = e.message;
  } finally {
    line.scrollIntoView({ block: 'nearest' });
    reportBusy = false;
    button.removeAttribute('aria-disabled');
  }
}

$('report-export').addEventListener('click', exportReport);

// ---------------------------------------------------------------- wiring

function toggle() {
  const button = $('toggle');
  if (closed(button) || doubleClicked('toggle')) return;
  hold.toggle = { from: view ? view.state : null, until: Date.now() + HOLD_MS };
  setClosed(button, true);
  call('api/toggle').catch(() => {
    hold.toggle = null;
  });
}

function measure() {
  const button = $('measure');
  if (closed(button) || doubleClicked('measure')) return;
  hold.measure = { until: Date.now() + HOLD_MS };
  setClosed(button, true);
  api('POST', 'api/measure').then((v) => {
    hold.measure = null;
    render(v);
  }, () => {
    hold.measure = null;
  });
}

function wire() {
  $('toggle').addEventListener('click', toggle);
  for (const b of document.querySelectorAll('#home [data-mode]')) {
    b.addEventListener('click', () => call('api/mode?m=' + encodeURIComponent(b.dataset.mode)).catch(noop));
  }
  wireRadios($('mode-switch'));
  $('node-card').addEventListener('click', () => {
    show('nodes');
    if (view && !view.measuring) measure();
  });
  $('measure').addEventListener('click', measure);
  $('account-link').addEventListener('click', () => {
    show('account');
    call('api/me').catch(noop);
  });
  $('me-retry').addEventListener('click', () => call('api/me').catch(noop));
  for (const b of document.querySelectorAll('.back')) {
    b.addEventListener('click', () => show(b.dataset.back));
  }
  for (const b of document.querySelectorAll('[data-copy]')) {
    b.addEventListener('click', () => copy($(b.dataset.copy).textContent, b.dataset.label));
  }

  $('entry-purchase').addEventListener('click', openPurchase);
  $('entry-invite').addEventListener('click', openInvite);
  $('entry-email').addEventListener('click', openEmail);
  $('entry-apple').addEventListener('click', openApple);
  $('entry-support').addEventListener('click', () => openURL('mailto:' + (appView.supportEmail || '')));
  $('entry-privacy').addEventListener('click', () => openURL(LINKS.privacyUrl));

  for (const b of document.querySelectorAll('[data-token]')) {
    b.addEventListener('click', () => {
      buy.token = b.dataset.token;
      renderPurchase();
    });
  }
  wireRadios(document.querySelector('.token-switch'));
  $('buy-retry').addEventListener('click', loadPurchase);
  $('order-restart').addEventListener('click', restartPurchase);
  $('create-order').addEventListener('click', createOrder);
  $('tx-hash').addEventListener('input', renderPurchase);
  $('tx-hash').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') claimOrder();
  });
  $('claim').addEventListener('click', claimOrder);

  $('redeem-code').addEventListener('input', updateRedeemButton);
  $('redeem-code').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$('redeem-button').disabled) redeem();
  });
  $('redeem-button').addEventListener('click', redeem);

  for (const [id, load] of Object.entries(loaders)) $(id + '-retry').addEventListener('click', load);
  $('apple-guide-note').hidden = !LINKS.appleIdGuideUrl;
  $('apple-guide').addEventListener('click', () => openURL(LINKS.appleIdGuideUrl));
  $('apple-reset').addEventListener('click', () => openDialog($('reset-dialog')));
  $('reset-cancel').addEventListener('click', () => closeDialog($('reset-dialog')));
  $('reset-confirm').addEventListener('click', () => {
    closeDialog($('reset-dialog'));
    resetSubscription();
  });

  $('email-form').addEventListener('submit', (e) => {
    e.preventDefault();
    emailMain();
  });
  $('email-address').addEventListener('input', renderEmail);
  $('email-code').addEventListener('input', () => {
    const c = $('email-code');
    c.value = c.value.replace(/\D/g, '').slice(0, 6);
    renderEmail();
  });
  $('email-cancel').addEventListener('click', () => closeDialog($('email-dialog')));
  $('email-change').addEventListener('click', changeEmail);
  $('email-resend').addEventListener('click', () => emailMain(true));

  $('notice-main').addEventListener('click', () => dismissNotice(true));
  $('notice-close').addEventListener('click', () => dismissNotice(false));

  $('update-start').addEventListener('click', () => {
    api('POST', 'api/update/start').catch((e) => toast(e.message));
  });
  $('update-later').addEventListener('click', dismissUpdate);
  $('update-browser').addEventListener('click', () => {
    if (updateOffer && updateOffer.url) openURL(updateOffer.url);
  });

  for (const d of document.querySelectorAll('dialog')) {
    d.addEventListener('cancel', (e) => e.preventDefault());
    d.addEventListener('close', () => onDialogClosed(d));
  }
  // However the notice dialog closes, the notice counts as seen.
  $('notice-dialog').addEventListener('close', () => dismissNotice(false));
  document.addEventListener('keydown', onEscape, true);
}

wire();
show('home');
refresh();
setInterval(refresh, 1000);
