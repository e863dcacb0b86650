'use strict';
// What the page looks like to a person, read from the browser: page zoom, boxes
// that overlap or leave their container, and the contrast of text as painted.

const WINDOW = { width: 380, height: 660 };
const ZOOMS = [1, 1.25, 1.5];

// The web view's zoom: the window keeps its size in device pixels, so the page
// gets fewer CSS pixels, each drawn larger. The override lives as long as the
// DevTools session that set it, so each page keeps one. Playwright's own
// screenshot puts its viewport back: see `zoomedScreenshot`.
const sessions = new WeakMap();

async function session(page) {
  if (!sessions.has(page)) sessions.set(page, await page.context().newCDPSession(page));
  return sessions.get(page);
}

async function zoom(page, factor) {
  await (await session(page)).send('Emulation.setDeviceMetricsOverride', {
    width: Math.round(WINDOW.width / factor),
    height: Math.round(WINDOW.height / factor),
    deviceScaleFactor: factor,
    mobile: false,
  });
}

// The window's pixels at the current zoom, as PNG bytes.
async function zoomedScreenshot(page) {
  const { data } = await (await session(page)).send('Page.captureScreenshot', { format: 'png' });
  return Buffer.from(data, 'base64');
}

// Problems of the layout of the visible view (and of any open dialog):
// - a box wider than the window, or sticking out of its view or scroll box;
// - text cut off sideways without an ellipsis meant for it;
// - two consecutive lines of a column (the view's own children) overlapping;
// - a control that cannot be brought into sight (the view neither fits nor scrolls);
// - a number on one line and its unit on the next ("100" / "GB", "30" / "天").
function layoutProblems(page) {
  return page.evaluate(() => {
    const UNITS = /\d[ \u00a0](?:[KMGT]?B(?:\/s)?|ms|U|天|折|人|次|月|日|分钟)(?![A-Za-z])/g;
    const problems = [];
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const name = (e) => e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + [...e.classList].join('.') +
      ` "${e.textContent.replace(/\s+/g, ' ').trim().slice(0, 20)}"`;
    const root = document.documentElement;
    if (root.scrollWidth > innerWidth) problems.push(`page is ${root.scrollWidth}px wide in ${innerWidth}px`);

    const view = document.querySelector('.view:not([hidden])');
    const boxes = [view, ...document.querySelectorAll('dialog[open]')];
    for (const box of boxes) {
      const scrollers = [box, ...box.querySelectorAll('.scroll')];
      for (const s of scrollers) {
        if (s.scrollWidth > s.clientWidth + 1) problems.push(`${name(s)} scrolls sideways (${s.scrollWidth} > ${s.clientWidth})`);
      }
      const limit = box.getBoundingClientRect();
      for (const e of box.querySelectorAll('*')) {
        if (!shown(e) || e.closest('.sr-only')) continue;
        const r = e.getBoundingClientRect();
        if (r.left < limit.left - 1 || r.right > limit.right + 1) problems.push(`${name(e)} leaves ${name(box)} sideways`);
        const cs = getComputedStyle(e);
        const cut = e.scrollWidth > e.clientWidth + 1 && cs.overflowX === 'hidden' && cs.textOverflow !== 'ellipsis' &&
          !e.classList.contains('scroll') && e !== box;
        if (cut) problems.push(`${name(e)} cuts its text`);
      }
      // Numbers and the units after them, in the text as laid out.
      const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!shown(n.parentElement) || n.parentElement.closest('.sr-only')) continue;
        for (const m of n.data.matchAll(UNITS)) {
          const at = (i) => {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            return r.getBoundingClientRect();
          };
          const last = m.index + m[0].length - 1;
          if (at(last).top >= at(m.index).bottom - 1) problems.push(`${name(n.parentElement)} breaks "${m[0]}"`);
        }
      }
    }

    // The view's own column: each line starts below the end of the one before,
    // the end being that of its content when the content spills out of a box
    // squeezed smaller than it.
    const lines = [...view.children].filter((e) => shown(e) && !e.classList.contains('sr-only'));
    const end = (e) => e.getBoundingClientRect().top + Math.max(e.getBoundingClientRect().height, e.scrollHeight);
    for (let i = 1; i < lines.length; i++) {
      if (lines[i].getBoundingClientRect().top < end(lines[i - 1]) - 0.5) {
        problems.push(`${name(lines[i])} overlaps ${name(lines[i - 1])}`);
      }
    }
    // Everything in the column can be reached: it fits, or the view scrolls.
    const last = lines[lines.length - 1];
    const fits = last.getBoundingClientRect().bottom <= view.getBoundingClientRect().bottom + 0.5;
    const scrolls = ['auto', 'scroll'].includes(getComputedStyle(view).overflowY);
    if (!fits && !scrolls) problems.push(`${name(last)} is below the window and ${name(view)} does not scroll`);
    return problems;
  });
}

// Contrast of every visible piece of text in the visible view and the open
// dialogs, from the computed colours as painted: backgrounds of the element and
// its ancestors laid over each other, and opacity mixing both text and ground
// with what lies behind. Disabled controls are left out (they need not be
// legible, as in WCAG), except `keep` (a selector) and entry cards.
function contrasts(page, keep = '#toggle') {
  return page.evaluate(async (keep) => {
    // Colours change over a transition: read them where they settle (an endless
    // animation, such as the arc of a connecting toggle, never does).
    const settling = document.getAnimations().filter((a) => a.effect.getComputedTiming().endTime !== Infinity);
    await Promise.all(settling.map((a) => a.finished.catch(() => {})));
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
    const mix = (c, under, o) => c.slice(0, 3).map((v, i) => v * o + under[i] * (1 - o)).concat(1);
    const lum = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const painted = (e) => {
      const chain = [];
      for (let n = e; n; n = n.parentElement) chain.unshift(n);
      let ground = parse(getComputedStyle(document.documentElement).backgroundColor);
      if (ground[3] === 0) ground = [255, 255, 255, 1];
      const groups = [];
      for (const n of chain) {
        const cs = getComputedStyle(n);
        if (Number(cs.opacity) < 1) groups.push([Number(cs.opacity), ground]);
        ground = over(parse(cs.backgroundColor), ground);
      }
      let text = over(parse(getComputedStyle(e).color), ground);
      for (const [o, behind] of groups.reverse()) {
        text = mix(text, behind, o);
        ground = mix(ground, behind, o);
      }
      return [text, ground];
    };
    const disabled = (e) => {
      const control = e.closest('button, input');
      if (!control || control.matches(keep) || control.matches('button.card')) return false;
      return control.disabled || control.closest('[aria-disabled="true"]') !== null;
    };

    const out = [];
    const roots = [document.querySelector('.view:not([hidden])'), ...document.querySelectorAll('dialog[open], .toast:popover-open')];
    for (const root of roots) {
      for (const e of [root, ...root.querySelectorAll('*')]) {
        const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
        if (!own || e.getClientRects().length === 0 || e.closest('.sr-only') || disabled(e)) continue;
        if (getComputedStyle(e).visibility === 'hidden') continue;
        const [text, ground] = painted(e);
        out.push({ text: e.textContent.trim().slice(0, 24), id: e.id, ratio: Math.round(ratio(text, ground) * 100) / 100 });
      }
    }
    return out;
  }, keep);
}

module.exports = { zoom, zoomedScreenshot, ZOOMS, WINDOW, layoutProblems, contrasts };
