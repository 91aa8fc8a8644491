#!/usr/bin/env node
// The journey's figures on a copy of the real portable folder, the real
// window beside Debian's Chromium on the same answers:
//   (a) start to the dashboard's figures in the page,
//   (b) the repositories' browse view opened until its first 100 rows show,
//   (c) "Show 100 more" pressed until 200 rows show.
// The window is a fresh process each run under Xvfb, driven by
// WebKitWebDriver. Chromium is a fresh browser each run in the same Xvfb,
// whose page answers from its own memory what one orvn-cmd session answered
// for the same folder (captured in one pass first, and checked equal to the
// window's answers), so the ratio shows what the window, its engine and its
// core cost over the page's own work in Chromium. Two more columns: the
// same without a display, and Chromium asking that session live.
//
//   node bench/window/journey_figures.mjs [RUNS]     (default 10)
//
// Needs the program and orvn-cmd built (scripts/build, or ORVN_BUILD_DIR),
// xvfb-run, dbus-run-session, WebKitWebDriver, and ../shared/realdata.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { cp, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';

import { launchBrowser, openPage } from '../../tests/e2e/lib/browser.mjs';
import { startServer } from '../../tests/e2e/lib/server.mjs';
import { homeEnv, seedSourceCache } from '../../tests/window/lib/realfolder.mjs';
import { Session, startDriver } from '../../tests/window/lib/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(here, '../..');
const BUILD = process.env.ORVN_BUILD_DIR ?? join(ROOT, 'build');
const APP = join(BUILD, 'app/orvenast');
const CMD = join(BUILD, 'tests/tools/orvn-cmd/orvn-cmd');
const REAL = resolve(ROOT, '../shared/realdata');
const APP_ID = 'com.pellwick.Orvenast';
const RUNS = Number(process.argv[2]) || 10;

// The window needs a display and a session bus of its own: the script runs
// itself again inside them.
if (!process.env.ORVN_FIGURES_INSIDE) {
  for (const [file, what] of [[APP, 'the program'], [CMD, 'orvn-cmd'], [join(REAL, 'portable-win64'), 'the real portable folder']]) {
    if (!existsSync(file)) {
      console.error(`journey_figures: ${what} is missing (${file})`);
      process.exit(1);
    }
  }
  const inner = spawn(
    'dbus-run-session',
    ['--', 'xvfb-run', '-a', '-s', '-screen 0 1600x1000x24', process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)],
    { stdio: ['inherit', 'inherit', 'pipe'], env: { ...process.env, ORVN_FIGURES_INSIDE: '1' } },
  );
  // The private bus reports each service it starts for the window; only
  // the rest is worth reading.
  createInterface({ input: inner.stderr }).on('line', (l) => /^(dbus-daemon\[|SpiRegistry )/.test(l) || console.error(l));
  const [code] = await once(inner, 'exit');
  process.exit(code ?? 1);
}

// ---------------------------------------------------------------- in the page
// These run in the page (serialised), the same code in both browsers. Times
// are the page's own clock; "drawn" is the moment the texts are in the
// document and laid out.

function whenShown(test) {
  return new Promise((done) => {
    const check = () => {
      if (!test()) return false;
      void document.body.offsetHeight;
      done(performance.now());
      return true;
    };
    if (check()) return;
    const watch = new MutationObserver(() => check() && watch.disconnect());
    watch.observe(document, { childList: true, subtree: true, characterData: true });
  });
}

// The dashboard's legend, as the journey reads it.
function dashboardShown(current, updates) {
  const t = document.querySelector('#main')?.textContent ?? '';
  return !!document.body && !document.body.classList.contains('booting') && t.includes(`${current} current`) && t.includes(`${updates} updates`);
}

function browseShown(n) {
  const more = document.querySelector('#rpContent .rp-more')?.textContent ?? '';
  return more.includes(`(${n} of `) && !!document.querySelector('#rpContent .rp-grid tbody tr.row');
}

// (b) and (c): ms from the hash change to 100 rows, and from the click to 200;
// then the round trip of each of `calls` ([command, arguments]) asked again
// through the bridge, the share of an answer in those figures.
async function browseFigures(calls = []) {
  let t0 = performance.now();
  location.hash = '#/repos';
  const first = (await whenShown(() => browseShown(100))) - t0;
  t0 = performance.now();
  document.querySelector('#rpContent [data-act="rp-more"]').click();
  const more = (await whenShown(() => browseShown(200))) - t0;
  const trips = [];
  for (const [cmd, args] of calls) {
    t0 = performance.now();
    await window.__orvn.invoke(cmd, args);
    trips.push(performance.now() - t0);
  }
  return { first, more, trips };
}

// (a), seen from inside: the page clock when the figures showed (or null
// when they were there before this ran), and the clock's origin as an epoch.
async function dashboardFigures(current, updates) {
  const late = dashboardShown(current, updates);
  const at = await whenShown(() => dashboardShown(current, updates));
  return { at: late ? null : at, origin: performance.timeOrigin };
}

const PAGE_CODE = [whenShown, dashboardShown, browseShown, browseFigures, dashboardFigures].map(String).join('\n');
const inPage = (fn, ...args) =>
  `${PAGE_CODE}\n${fn.name}(...${JSON.stringify(args)}).then(done, (e) => done({ error: String(e) }));`;

// ---------------------------------------------------------------- the core

// One orvn-cmd session on the bench's folders: requests a line each,
// answers matched by id.
function startCore(env) {
  const child = spawn(CMD, ['--session'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let next = 0;
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (!Object.hasOwn(msg, 'id')) return;
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  return {
    call(cmd, args = {}) {
      const id = next++;
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      return new Promise((done) => waiting.set(id, done));
    },
    async ok(cmd, args) {
      const answer = await this.call(cmd, args);
      if (!Object.hasOwn(answer, 'ok')) throw new Error(`${cmd}: ${JSON.stringify(answer.err)}`);
      return answer.ok;
    },
    stop() {
      child.stdin.end();
      return new Promise((done) => child.on('exit', done));
    },
  };
}

// ---------------------------------------------------------------- one run each

const epochNow = () => performance.timeOrigin + performance.now();

async function instanceRunning() {
  const out = execFileSync('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', APP_ID,
  ], { encoding: 'utf8' });
  return out.includes('true');
}

function pageResult(r) {
  if (r?.error) throw new Error(`in the page: ${r.error}`);
  return r;
}

// A fresh program: start to the figures (or null when the first script
// reached the page after them), the page's own share, then browsing.
async function windowRun(driver, figures) {
  const t0 = epochNow();
  const session = await Session.create(driver, APP, ['--test-automation']);
  try {
    const dash = pageResult(await session.runAsync(inPage(dashboardFigures, figures.current, figures.updates)));
    const browse = pageResult(await session.runAsync(inPage(browseFigures, figures.calls ?? [])));
    const size = await session.run('return [innerWidth, innerHeight];');
    return {
      start: dash.at == null ? null : dash.origin + dash.at - t0,
      page: dash.at,
      ...browse,
      size,
      invoke: (cmd, args) =>
        session.runAsync(
          'window.__orvn.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err }));',
          cmd,
          args,
        ),
      close: async () => {
        await session.delete().catch(() => {});
        for (const deadline = Date.now() + 15_000; await instanceRunning(); await sleep(50)) {
          if (Date.now() > deadline) throw new Error('the program did not end with its session');
        }
      },
    };
  } catch (e) {
    await session.delete().catch(() => {});
    throw e;
  }
}

// Runs in the page from its start: a bridge answering from `entries`
// ([request key, answer JSON]) out of the page's own memory, each answer
// parsed afresh as the native bridge parses what the core sends.
function replayBridge(entries) {
  const answers = new Map(entries);
  const invoke = (cmd, args) => {
    const key = `${cmd} ${JSON.stringify(args ?? {})}`;
    if (!answers.has(key)) return Promise.reject(`not captured: ${key}`);
    const answer = JSON.parse(answers.get(key));
    return Object.hasOwn(answer, 'ok') ? Promise.resolve(answer.ok) : Promise.reject(answer.err);
  };
  Object.defineProperty(window, '__orvn', { value: Object.freeze({ invoke, listen: () => () => {} }) });
}

// A fresh Chromium: launch to the figures, the page's share (navigation start
// to the figures, watched from the document's start), then browsing. The
// answers come from `replay` (request key → answer) in the page, or through
// the fake bridge's `commands`.
async function chromiumRun(server, viewport, figures, { headless = false, replay, commands }) {
  const t0 = epochNow();
  const browser = await launchBrowser({ headless });
  try {
    const entries = replay && [...replay].map(([key, { id: _, ...answer }]) => [key, JSON.stringify(answer)]);
    const t = await openPage(browser, server.url, {
      commands,
      bridge: !replay,
      viewport,
      // Through the debugging protocol, which the page's policy does not see.
      before: async (page) => {
        if (replay) await page.addInitScript({ content: `(${replayBridge})(${JSON.stringify(entries)});` });
        await page.addInitScript({ content: `${PAGE_CODE}\nwindow.__figDash = dashboardFigures(${figures.current}, ${figures.updates});` });
      },
    });
    const dash = await t.page.evaluate(() => window.__figDash);
    const browse = pageResult(await t.page.evaluate(`(() => { ${PAGE_CODE}\n return browseFigures(${JSON.stringify(figures.calls ?? [])}); })()`));
    if (t.errors.length) throw new Error(`Chromium page errors: ${t.errors.join('; ')}`);
    return { start: dash.origin + dash.at - t0, page: dash.at, ...browse };
  } finally {
    await browser.close();
  }
}

// The fake bridge's table: every command goes to the orvn-cmd session; with
// `record`, each answer is kept there under its request.
function bridgeOf(core, record) {
  const forward = (cmd) => async (args = {}) => {
    const answer = await core.call(cmd, args);
    record?.set(`${cmd} ${JSON.stringify(args)}`, answer);
    if (!Object.hasOwn(answer, 'ok')) throw answer.err;
    return answer.ok;
  };
  return new Proxy({}, {
    get: (_t, cmd) => forward(cmd),
    getOwnPropertyDescriptor: (_t, cmd) => ({ value: forward(cmd), writable: false, enumerable: true, configurable: true }),
  });
}

// ---------------------------------------------------------------- the figures

const median = (xs) => {
  const s = xs.filter((x) => x != null).sort((a, b) => a - b);
  if (!s.length) return null;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x) => (x == null ? '—' : x.toFixed(0)).padStart(6);
const cell = (xs) => {
  const s = xs.filter((x) => x != null);
  const n = s.length < xs.length ? ` (${s.length} of ${xs.length})` : '';
  return `${fmt(median(xs))} [${fmt(s.length ? Math.min(...s) : null)}–${fmt(s.length ? Math.max(...s) : null).trim()}]${n}`.padEnd(28);
};

async function main() {
  const home = await mkdtemp(join(tmpdir(), 'orvn-figures-'));
  const env = homeEnv(home);
  const portable = join(home, 'REAPER Portable');
  await cp(join(REAL, 'portable-win64'), portable, { recursive: true });
  execFileSync('chmod', ['-R', 'u+w', portable]);
  // A Linux portable folder is known by its program file; this one never runs.
  await writeFile(join(portable, 'reaper'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });

  const core = startCore(env);
  let driver;
  let server;
  try {
    await core.ok('set_settings', { settings: { offline: true } });
    const { id: installId } = await core.ok('add_install', { dir: portable });
    await seedSourceCache(home, portable, (await core.ok('reapack_repo_ids', { installId })).ids);
    // Offline, a forced refresh reads the copies just written.
    await core.ok('refresh_sources', { force: true });
    const { counts } = await core.ok('overview', { installId });
    // The legend counts unknown versions with the updates.
    const figures = { current: counts.upToDate, updates: counts.updates + counts.unknown };
    console.log(`folder: ${counts.upToDate} current, ${counts.updates} updates, ${counts.unknown} unknown, ${counts.total} rows`);

    driver = await startDriver(env);
    server = await startServer();

    // Warm-up: the window's first start makes its web data folder; the
    // capture pass fills the replayed answers. Both are left out.
    const warm = await windowRun(driver, figures);
    const viewport = { width: warm.size[0], height: warm.size[1] };
    const answers = new Map();
    await chromiumRun(server, viewport, figures, { commands: bridgeOf(core, answers) });
    // The answers replayed must be the window's own: each read-only one is
    // asked again through the window's bridge and compared.
    let same = 0;
    const differ = [];
    for (const [key, answer] of answers) {
      const [cmd, json] = [key.slice(0, key.indexOf(' ')), key.slice(key.indexOf(' ') + 1)];
      if (!/^(app_info|overview|browse_packages|get_|list_)/.test(cmd)) continue;
      const mine = await warm.invoke(cmd, JSON.parse(json));
      const { id: _, ...theirs } = answer;
      if (isDeepStrictEqual(mine, theirs)) same++;
      else differ.push(cmd);
    }
    await warm.close();
    console.log(`captured ${answers.size} answers (${[...new Set([...answers.keys()].map((k) => k.split(' ')[0]))].join(', ')})`);
    console.log(`the window answers the same to ${same} read-only ones${differ.length ? `, differently to: ${differ.join(', ')}` : ''}`);
    // The browse answers, in the order the page asked for them.
    figures.calls = [...answers.keys()]
      .filter((k) => k.startsWith('browse_packages '))
      .map((k) => ['browse_packages', JSON.parse(k.slice('browse_packages '.length))]);
    console.log(`window and Chromium viewport ${viewport.width}×${viewport.height}`);

    const live = bridgeOf(core);
    const rows = { window: [], replay: [], headless: [], live: [] };
    // Interleaved, so a change of the machine's load falls on each alike.
    for (let i = 0; i < RUNS; i++) {
      const w = await windowRun(driver, figures);
      await w.close();
      rows.window.push(w);
      rows.replay.push(await chromiumRun(server, viewport, figures, { replay: answers }));
      rows.headless.push(await chromiumRun(server, viewport, figures, { replay: answers, headless: true }));
      rows.live.push(await chromiumRun(server, viewport, figures, { commands: live }));
      process.stderr.write(`run ${i + 1}/${RUNS} done\n`);
    }

    const load = execFileSync('uptime', { encoding: 'utf8' }).trim();
    console.log(`\nmedian [min–max] ms of ${RUNS} runs; load: ${load}`);
    console.log('ratio = real window / Chromium, replayed. Chromium draws into the same Xvfb and replays the answers from its own memory;');
    console.log('"headless" is that without a display;');
    console.log('"live" asks the orvn-cmd session each call through the fake bridge (the core\'s time and the debugging protocol\'s round trip included).');
    console.log(`${'figure'.padEnd(44)}${'real window'.padEnd(28)}${'Chromium, replayed'.padEnd(28)}${'ratio'.padEnd(8)}${'Chromium headless'.padEnd(28)}Chromium live`);
    const line = (name, pick) => {
      const [w, r, h, l] = ['window', 'replay', 'headless', 'live'].map((k) => rows[k].map(pick));
      const ratio = median(w) != null && median(r) >= 1 ? (median(w) / median(r)).toFixed(2) : '—';
      console.log(`${name.padEnd(44)}${cell(w)}${cell(r)}${ratio.padEnd(8)}${cell(h)}${cell(l)}`);
    };
    line('(a) process start to dashboard figures', (x) => x.start);
    line('    of which page: navigation to figures', (x) => x.page);
    line('(b) browse opened to first 100 rows', (x) => x.first);
    line('(c) "Show 100 more" to 200 rows', (x) => x.more);
    figures.calls.forEach(([, args], i) =>
      line(`    browse_packages at ${args.query.offset}, asked again`, (x) => x.trips[i]),
    );
  } finally {
    await server?.close();
    await driver?.stop();
    await core.stop();
    await rm(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

await main();
