'use strict';
// Shared set-up of the browser tests: Debian's Chromium driven by
// playwright-core in a window the size of the app's, against the real app in
// headless mode. Each test file gets one devbackend and one browser; each test
// starts its own app (fresh data folder, so fresh device and account) and,
// when it asks for one, its own service in a network namespace.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, after, afterEach } = require('node:test');
const { chromium } = require('playwright-core');
const { startBackend } = require('./backend');
const { startApp } = require('./app_process');
const { startService, serviceUnavailable } = require('./service');
const { tempDir, closeAll } = require('./processes');
const { zoom, zoomedScreenshot } = require('./inspect');

const CHROMIUM = process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = path.resolve(__dirname, '../../docs/screenshots');
const WINDOW = { width: 380, height: 660 };

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic',
];

async function launchBrowser() {
  const folder = tempDir('browser');
  const context = await chromium.launchPersistentContext(folder.path, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: WINDOW,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  // Every call the pages make to the app's API, for tests to look at.
  const requests = [];
  context.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) {
      requests.push({ method: r.method(), path: u.pathname + u.search, body: r.postData(), page: r.frame().page() });
    }
  });
  return {
    context,
    requests,
    async close() {
      await context.close();
      folder.remove();
    },
  };
}

// An app with a page opener: the first page logs in through the one-time URL
// (the page trades its token for the session, which the tab keeps); later ones
// are tabs that hold the same session, as a duplicated tab does.
async function openApp(browser, backend, service, appEnv) {
  const app = await startApp({ backend, service, env: appEnv });
  let session = null;
  app.page = async () => {
    const page = await browser.context.newPage();
    if (session === null) {
      await page.goto(app.loginUrl);
      await page.waitForFunction(() => sessionStorage.getItem('orvanta-session'));
      session = await page.evaluate(() => sessionStorage.getItem('orvanta-session'));
    } else {
      await page.addInitScript((s) => sessionStorage.setItem('orvanta-session', s), session);
      await page.goto(app.base);
    }
    return page;
  };
  return app;
}

// Registers the file's set-up and returns an object that `before` fills in:
//   env.backend     the devbackend (admin calls; reset after every test)
//   env.requests    the page's API calls during the current test
//   env.start(o)    a fresh app (o.service: with a service of its own;
//                   o.nodeServers: how many node servers that service has, default 1;
//                   o.beforeApp(service): set-up that needs the service, before the app starts;
//                   o.appEnv: more environment for the app)
//   env.needsService(t)  skips the test with the reason when no service can run
//   env.polls(page)  waits for two more polls of `page`: what has not appeared by
//                    then did not come with the app's answers
function useEnv(backendArgs = []) {
  const env = { requests: [] };
  const running = [];
  before(async () => {
    env.backend = await startBackend(backendArgs);
    env.browser = await launchBrowser();
    env.context = env.browser.context;
    env.requests = env.browser.requests;
  });
  afterEach(async () => {
    try {
      // The pages, then each app before its service, so that its quit can
      // still ask the service to disconnect.
      await closeAll([...running.splice(0), ...env.context.pages()]);
    } finally {
      env.requests.length = 0;
      await env.backend.reset();
    }
  });
  after(() => closeAll([env.backend, env.browser]));
  env.start = async ({ service = false, nodeServers = 1, beforeApp, appEnv = {} } = {}) => {
    let svc = null;
    if (service) {
      svc = await startService(env.backend, { nodeServers });
      running.push(svc);
      // The backend's nodes become the service's VLESS nodes.
      const { nodes } = await env.backend.admin('GET', '/admin/nodes');
      await env.backend.admin('POST', '/admin/nodes', { nodes: nodes.map((n, i) => ({ ...n, outbound: svc.nodeOutbound(i) })) });
    }
    if (beforeApp) await beforeApp(svc);
    const app = await openApp(env.browser, env.backend, svc, appEnv);
    running.push(app);
    return app;
  };
  // The page polls once a second, so the second poll from now is sent a second
  // after the first, by when the first one's answer has been drawn.
  env.polls = async (page, count = 2) => {
    const polls = () => env.requests.filter((r) => r.page === page && r.path === '/api/view').length;
    const target = polls() + count;
    await eventually(() => assert.ok(polls() >= target, `${count} more polls of /api/view`));
  };
  env.needsService = (t) => {
    const why = serviceUnavailable();
    if (why) t.skip('flow with a service: ' + why);
    return why !== '';
  };
  return env;
}

// The account side's start: a fresh app (a fresh device, so a new account on
// its 7-day trial) with the account view open once the summary has arrived, and
// the way back in (entering the account view asks the app for a fresh summary).
function accountHelpers(env) {
  return {
    async openAccount() {
      const app = await env.start();
      const page = await app.page();
      await page.click('#account-link');
      await eventually(async () => assert.match(await text(page, '#about'), /^版本 \S+ · 账号 \S+$/));
      const userId = await page.evaluate(() => view.me.user.id);
      return { app, page, userId };
    },
    async reenterAccount(page) {
      await page.keyboard.press('Escape');
      await page.click('#account-link');
    },
  };
}

// Screenshots for people to look at, written only when asked for, so that a
// test run leaves the tree as it was: the window as it is, and the same state
// with the page zoomed to 125 % and 150 % (in zoom-125/ and zoom-150/).
const SCREENSHOT_ZOOMS = [1.25, 1.5];

async function screenshot(page, name) {
  if (!process.env.ORVANTA_UI_SCREENSHOTS) return;
  const file = (folder) => {
    fs.mkdirSync(folder, { recursive: true });
    return path.join(folder, name + '.png');
  };
  await page.screenshot({ path: file(SCREENSHOTS) });
  try {
    for (const factor of SCREENSHOT_ZOOMS) {
      await zoom(page, factor);
      // Two frames, so that the new layout has been painted.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      fs.writeFileSync(file(path.join(SCREENSHOTS, 'zoom-' + Math.round(factor * 100))), await zoomedScreenshot(page));
    }
  } finally {
    await zoom(page, 1);
  }
}

// Retries an asserting check until it passes: the page redraws on its own
// one-second poll, and the app reaches the backend and the service in the
// background, so most outcomes appear within a few seconds.
async function eventually(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const text = (page, selector) => page.locator(selector).textContent();
// A text as the page writes it: a number and the word after it joined by a
// no-break space ("100 GB", "30 天"), so that a line never breaks between them.
const nb = (s) => s.replace(/(\d) (?=[^\s\d])/g, '$1\u00a0');
const color = (page, selector) => page.locator(selector).evaluate((e) => getComputedStyle(e).color);
const visible = (page, selector) => page.locator(selector).isVisible();

// Computed colours of the palette.
const RGB = {
  connected: 'rgb(16, 185, 129)',
  connecting: 'rgb(245, 158, 11)',
  failed: 'rgb(239, 68, 68)',
  muted: 'rgb(148, 163, 184)',
  idle: 'rgb(71, 85, 105)',
  // --failed as the colour of small text: the palette's own is too dark for it.
  failedText: 'rgb(248, 113, 113)',
};

module.exports = {
  useEnv, launchBrowser, openApp, accountHelpers, screenshot, eventually, text, nb, color, visible, RGB, CHROMIUM,
};
