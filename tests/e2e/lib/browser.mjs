// Debian's Chromium driven by playwright-core, and a page opened against a
// scripted fake of the native bridge.
//
// A command table maps command names to answers: a plain value resolves the
// call with that value; a function is called with the arguments and its
// result (or awaited promise) resolves the call, while anything it throws
// rejects the call with exactly that value, as the native bridge rejects with
// an ApiError object or a plain text. A command missing from the table
// rejects with a plain text. Every call is recorded in order.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { REPO, startServer } from './server.mjs';

export const CHROMIUM = '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Headed, it draws into the environment's display (an Xvfb, say).
export function launchBrowser({ headless = true } = {}) {
  return chromium.launch({ executablePath: CHROMIUM, headless, args: headless ? ARGS : ARGS.filter((a) => a !== '--headless') });
}

// Runs in the page before any of its scripts, like the shell's bridge script.
function installFake({ bridge }) {
  const violations = [];
  Object.defineProperty(window, '__orvnViolations', { value: violations });
  document.addEventListener('securitypolicyviolation', (e) =>
    violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
  );
  if (!bridge) return;
  const listeners = new Map();
  window.__orvn = {
    async invoke(cmd, args) {
      const r = await window.__orvnFake(cmd, args);
      if (!r.ok) throw r.error;
      return r.value;
    },
    listen(evt, cb) {
      if (!listeners.has(evt)) listeners.set(evt, new Set());
      listeners.get(evt).add(cb);
      return () => listeners.get(evt).delete(cb);
    },
  };
  Object.defineProperty(window, '__orvnEmit', {
    value: (evt, payload) => {
      const set = listeners.get(evt) ?? new Set();
      for (const cb of [...set]) cb(payload);
      return set.size;
    },
  });
}

async function answer(table, cmd, args) {
  if (!Object.hasOwn(table, cmd)) return { ok: false, error: `unknown command: ${cmd}` };
  const entry = table[cmd];
  try {
    return { ok: true, value: typeof entry === 'function' ? await entry(args) : entry };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : e };
  }
}

// `context` adds options of the browser context (a time zone, say);
// `before` runs on the page before it loads (to install a fake clock).
export async function openPage(browser, baseUrl, { commands = {}, bridge = true, viewport, context: extra, before, hash = '' } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 820 }, ...extra });
  const page = await context.newPage();
  await before?.(page);
  const calls = [];
  const errors = [];
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
    if (m.type() === 'warning') warnings.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(e.message));
  await page.exposeBinding('__orvnFake', (_source, cmd, args) => {
    calls.push({ cmd, args });
    return answer(commands, cmd, args);
  });
  await page.addInitScript(installFake, { bridge });
  await page.goto(new URL(`index.html${hash}`, baseUrl).href);
  return {
    page,
    calls,
    errors,
    warnings,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (evt, payload) => page.evaluate(([e, p]) => window.__orvnEmit(e, p), [evt, payload]),
    violations: () => page.evaluate(() => [...window.__orvnViolations]),
    close: () => context.close(),
  };
}

// Saves a PNG of the page for a person to look at; the folder is not tracked.
export async function screenshot(page, name) {
  const dir = join(REPO, 'tests/e2e/screenshots');
  await mkdir(dir, { recursive: true });
  const file = join(dir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// One browser and one server for a test file: `open` opens a page against the
// fake bridge, `run` opens one, waits for the boot, runs the test body on it
// and closes it (after `ready`, a selector, shows when given).
export function browserSession() {
  const s = { browser: null, server: null };
  before(async () => {
    s.server = await startServer();
    s.browser = await launchBrowser();
  });
  after(async () => {
    await s.browser?.close();
    await s.server?.close();
  });
  s.open = (opts) => openPage(s.browser, s.server.url, opts);
  s.run = async (opts, fn, ready) => {
    const t = await s.open(opts);
    try {
      await t.page.waitForFunction(() => !document.body.classList.contains('booting'));
      if (ready) await t.page.locator(ready).waitFor();
      await fn(t);
    } finally {
      await t.close();
    }
  };
  return s;
}
