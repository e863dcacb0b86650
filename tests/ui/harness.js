'use strict';
// Shared set-up of the browser tests: Debian's Chromium driven by
// playwright-core, a window the size of the app's, and the page served either
// by the fixture (default) or by a running app (ORVANTA_UI_URL).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, beforeEach } = require('node:test');
const { chromium } = require('playwright-core');
const { startFixture } = require('./fixture');

const CHROMIUM = process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = path.resolve(__dirname, '../../docs/screenshots');
const WINDOW = { width: 380, height: 660 };

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic',
];

// Starts the page's server and a browser. `fixture` is null when the tests run
// against a real app; tests that steer the fixture's state skip themselves then.
async function setup() {
  const external = process.env.ORVANTA_UI_URL || '';
  const fixture = external ? null : await startFixture();
  const base = external ? external.replace(/\/?$/, '/') : fixture.url;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: WINDOW,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  return {
    fixture,
    base,
    context,
    async page() {
      const page = await context.newPage();
      await page.goto(base);
      return page;
    },
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
      if (fixture) await fixture.close();
    },
  };
}

// Registers the file's set-up: one browser and server for all its tests, the
// fixture's records reset before each. The returned object fills in `before`.
function useEnv() {
  const env = {};
  before(async () => {
    Object.assign(env, await setup());
  });
  after(async () => {
    await env.close?.();
  });
  beforeEach(() => env.fixture?.reset());
  return env;
}

function needsFixture(env, t) {
  if (env.fixture) return false;
  t.skip('needs the fixture server');
  return true;
}

// Screenshots for people to look at, written only when asked for, so that a
// test run leaves the tree as it was.
async function screenshot(page, name) {
  if (!process.env.ORVANTA_UI_SCREENSHOTS) return;
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + '.png') });
}

// Retries an asserting check until it passes: the page redraws on its own
// one-second poll, so most outcomes appear within a second or two.
async function eventually(check, ms = 5000) {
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
const color = (page, selector) => page.locator(selector).evaluate((e) => getComputedStyle(e).color);
const visible = (page, selector) => page.locator(selector).isVisible();

// Computed colours of the palette.
const RGB = {
  connected: 'rgb(16, 185, 129)',
  connecting: 'rgb(245, 158, 11)',
  failed: 'rgb(239, 68, 68)',
  muted: 'rgb(148, 163, 184)',
  idle: 'rgb(71, 85, 105)',
};

module.exports = { setup, useEnv, needsFixture, screenshot, eventually, text, color, visible, RGB, CHROMIUM };
