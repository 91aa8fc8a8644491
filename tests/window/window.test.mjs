// The real window: the program under Xvfb with its own session bus, driven
// through WebKitWebDriver (the program's --test-automation mode hands its
// own view to the driver). Every run gets fresh data folders.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { until } from '../e2e/lib/checks.mjs';
import { contentSecurityPolicy } from '../e2e/lib/csp.mjs';
import { Session, startDriver } from './lib/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const APP = process.env.ORVN_APP ?? resolve(here, '../../build/app/orvenast');
const UI = resolve(here, '../../app/ui');
const SHOTS = process.env.ORVN_SHOT_DIR ?? join(here, 'screenshots');
const APP_ID = 'com.pellwick.Orvenast';
const PAGE = 'orvn://app/index.html';

let home;
let env;
let driver;
let session;

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'orvn-window-'));
  env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    GSETTINGS_BACKEND: 'keyfile',
  };
  await showLocationEntry(env.XDG_CONFIG_HOME);
  driver = await startDriver(env);
});

after(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  // The program may still be writing its shader cache as it exits.
  await rm(home, { recursive: true, force: true, maxRetries: 5 });
});

async function openWindow() {
  session = await Session.create(driver, APP, ['--test-automation']);
  await session.waitFor(
    "return document.readyState === 'complete' && !document.body.classList.contains('booting')",
    'the page to boot',
  );
  return session;
}

// invoke through the page's bridge object: {ok: result} or {err: rejection}.
// The answer crosses the driver as JSON text, which keeps its key order.
const invoke = async (cmd, args) =>
  JSON.parse(
    await session.runAsync(
      'const settle = (answer) => done(JSON.stringify(answer));' +
        'window.__orvn.invoke(arguments[0], arguments[1]).then((ok) => settle({ ok }), (err) => settle({ err }));',
      cmd,
      args,
    ),
  );

const handles = () => session.call('GET', '/window/handles');
const pageUrl = () => session.call('GET', '/url');

// A start of the program outside the driver: its exit code and error output.
async function runProgram(programEnv, args = [], ms = 20_000) {
  const child = spawn(APP, args, { env: programEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), ms);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  assert.equal(signal, null, `the program did not end within ${ms} ms`);
  return { code, stderr };
}

async function instanceRunning() {
  const { stdout } = await promisify(execFile)('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', APP_ID,
  ]);
  return stdout.includes('true');
}

test('the page boots and its first calls reach the commands through the bridge', async () => {
  await openWindow();
  assert.equal(await pageUrl(), PAGE);
  const page = await session.run(
    "return { version: document.querySelector('.brand .ver')?.textContent ?? null," +
      " failure: document.querySelector('#main .empty .mono')?.textContent ?? null }",
  );
  // The boot calls app_info, get_settings, list_profiles and list_notes
  // first; past them it may still stop at a command this build lacks.
  if (page.version === null) {
    assert.match(page.failure, /^\w+ is not available in this build$/);
    assert.doesNotMatch(page.failure, /^(app_info|get_settings|list_profiles) /);
  } else {
    assert.equal(page.version, 'v1.4.4');
  }

  const info = await invoke('app_info', {});
  assert.deepEqual(Object.keys(info.ok), [
    'allowedHosts', 'cacheDir', 'dataDir', 'installKind', 'installKindLabel', 'platform', 'portable', 'version',
  ]);
  assert.equal(info.ok.version, '1.4.4');
  assert.equal(info.ok.dataDir, join(home, 'data', 'Pellwick', 'Orvenast', 'data'));
  assert.equal(info.ok.allowedHosts.length, 15);

  assert.deepEqual(await invoke('no_such_cmd', {}), { err: 'Command no_such_cmd not found' });
  // An ApiError arrives as the record itself; a refused argument as plain text.
  const failed = await invoke('open_path', { path: '/' });
  assert.deepEqual(Object.keys(failed.err), ['code', 'message']);
  assert.equal(typeof (await invoke('get_settings', [])).ok, 'object');
  assert.equal(typeof (await invoke('open_path', { path: 7 })).err, 'string');

  await mkdir(SHOTS, { recursive: true });
  await writeFile(join(SHOTS, 'main-window.png'), await session.screenshot());
  assert.deepEqual(await session.run('return window.__orvnRecorded;'), [], 'the boot left no error behind');
});

test('events reach every listener of the page until it unsubscribes', async () => {
  const seen = await session.run(`
    const seen = [];
    const off = window.__orvn.listen('progress', (p) => seen.push(['first', p]));
    window.__orvn.listen('progress', () => { throw new Error('a failing listener'); });
    window.__orvn.listen('progress', (p) => seen.push(['last', p]));
    window.__orvnEvent('progress', { label: 'one' });
    off();
    window.__orvnEvent('progress', 2);
    window.__orvnEvent('apply_done', 3);
    return seen;`);
  assert.deepEqual(seen, [['first', { label: 'one' }], ['last', { label: 'one' }], ['last', 2]]);
  const recorded = await session.run('return window.__orvnRecorded.splice(0);');
  assert.ok(recorded.length > 0 && recorded.every((r) => /a failing listener/.test(r.text)), JSON.stringify(recorded));
});

test('the window opens at 1280 x 820 and cannot be made smaller than 900 x 600', async () => {
  const rect = await session.call('GET', '/window/rect');
  assert.deepEqual([rect.width, rect.height], [1280, 820]);
  const shrunk = await session.call('POST', '/window/rect', { width: 500, height: 300 });
  assert.ok(shrunk.width >= 900 && shrunk.height >= 600, JSON.stringify(shrunk));
  await session.call('POST', '/window/rect', { width: 1280, height: 820 });
});

test('the policy of the pages is the pages README policy and admits no inline script', async () => {
  const header = await session.runAsync(
    "fetch('index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));",
  );
  assert.equal(header, await contentSecurityPolicy(UI));

  const result = await session.runAsync(`
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    const button = document.createElement('button');
    button.setAttribute('onclick', 'window.__attributeRan = true;');
    document.body.append(button);
    button.click();
    button.remove();
    setTimeout(() => done({ inline: window.__inlineRan === true, attribute: window.__attributeRan === true, seen }), 300);
  `);
  assert.equal(result.inline, false);
  assert.equal(result.attribute, false);
  assert.ok(result.seen.length >= 2 && result.seen.every((d) => d.startsWith('script-src')), JSON.stringify(result));
  // The tests' recorder sees the same refusals the page saw.
  const recorded = await session.run('const r = window.__orvnRecorded.splice(0); return r;');
  assert.ok(recorded.length >= 2 && recorded.every((r) => r.kind === 'violation' && r.text.startsWith('script-src')), JSON.stringify(recorded));
});

test('the view stays on the program pages and opens no other window', async () => {
  await session.run('window.__samePage = true;');
  for (const target of ['https://example.invalid/', 'file:///etc/hostname', 'orvn://elsewhere/index.html']) {
    await session.run('location.href = arguments[0];', target);
    await sleep(400);
    assert.equal(await pageUrl(), PAGE, target);
  }
  assert.equal(await session.run('return window.__samePage === true;'), true);

  const opened = await session.run(
    "return [window.open('index.html'), window.open('https://example.invalid/')].map((w) => w === null);",
  );
  assert.deepEqual(opened, [true, true]);
  await session.run(
    "const a = document.createElement('a'); a.href = 'https://example.invalid/'; a.target = '_blank';" +
      'document.body.append(a); a.click(); a.remove();',
  );
  await sleep(400);
  assert.equal((await handles()).length, 1);
  assert.equal(await pageUrl(), PAGE);
});

test('a second start hands over to the running window and ends with 0', async () => {
  assert.equal(await instanceRunning(), true);
  for (const args of [[], ['--unknown-flag', '/some/folder']]) {
    const second = await runProgram(env, args);
    assert.equal(second.code, 0, second.stderr);
  }
  assert.equal((await handles()).length, 1);
  assert.equal((await invoke('app_info', {})).ok.version, '1.4.4');
});

// The folder dialog is a real top-level window; xdotool finds it, as any
// window of the program, by its title and types into it (Xvfb has no window
// manager, so focus is set directly).
const xdotool = async (...args) => (await promisify(execFile)('xdotool', args)).stdout.trim();

async function windowTitled(title, ms = 15_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await xdotool('search', '--onlyvisible', '--name', `^${title}$`).catch(() => '');
    if (found) return found.split('\n')[0];
    assert.ok(Date.now() < deadline, `no window titled ${title} appeared`);
    await sleep(100);
  }
}

// The folder dialog opens with its location entry shown and focused, so
// the first key typed lands in it. Typed into the file list instead, a
// leading "/" only opens the entry, and a key that follows before the entry
// is ready is lost.
async function showLocationEntry(configHome) {
  const settings = join(configHome, 'glib-2.0', 'settings');
  await mkdir(settings, { recursive: true });
  await writeFile(
    join(settings, 'keyfile'),
    "[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\n",
  );
}

async function answerDialog(title, ...keys) {
  const dialog = await windowTitled(title);
  await xdotool('windowfocus', '--sync', dialog);
  for (const key of keys) {
    if (key.type) await xdotool('type', '--delay', '30', key.type);
    else await xdotool('key', key);
    await sleep(300);
  }
}

test('pick_folder shows the folder dialog: Escape answers null, a typed folder its path', async () => {
  const cancelled = invoke('pick_folder', { title: 'Orvn pick one' });
  await answerDialog('Orvn pick one', 'Escape');
  assert.deepEqual(await cancelled, { ok: null });

  const folder = join(home, 'picked here');
  await mkdir(folder);
  const picked = invoke('pick_folder', { title: 'Orvn pick two' });
  // Whatever the entry starts with is replaced. The "/" goes first, on its
  // own: should the file list still hold the focus on a busy machine, it
  // opens the location entry, and a key typed before the entry is ready
  // would be lost.
  await answerDialog('Orvn pick two', 'ctrl+a', { type: '/' }, { type: `${folder.slice(1)}/` }, 'Return');
  assert.deepEqual(await picked, { ok: folder });
});

test('local storage survives a restart', async () => {
  await session.run("localStorage.setItem('orvn.cur', 'kept-across-runs');");
  await session.delete();
  session = undefined;
  const deadline = Date.now() + 15_000;
  while (await instanceRunning()) {
    assert.ok(Date.now() < deadline, 'the program did not end with its session');
    await sleep(100);
  }
  await openWindow();
  assert.equal(await session.run("return localStorage.getItem('orvn.cur');"), 'kept-across-runs');
});

test('a start without a display ends with 101 and says why', async () => {
  const noDisplay = { ...env };
  delete noDisplay.DISPLAY;
  delete noDisplay.WAYLAND_DISPLAY;
  const start = await runProgram(noDisplay);
  assert.equal(start.code, 101);
  assert.match(start.stderr, /^error while running Orvenast: cannot open display/m);
});

// The program's web processes: those that run with this run's home.
async function webProcesses() {
  const pids = [];
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const [comm, environ] = await Promise.all([readFile(`/proc/${pid}/comm`, 'utf8'), readFile(`/proc/${pid}/environ`, 'utf8')]);
      if (comm.trim() === 'WebKitWebProces' && environ.split('\0').includes(`HOME=${home}`)) pids.push(Number(pid));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return pids;
}

// Last: the driver's session ends with the web process it drove, so only the
// program's own output, processes and pixels are watched, and the run still
// ends when the window did not close.
const RELOADED = /the page's web process ended \(crashed\); reloading the page/g;
const STOPPED = /the page's web process ended \d+ times within a minute; the page is no longer reloaded/g;
const said = (line) => driver.log().match(line)?.length ?? 0;

test('a page whose web process ends is loaded again in a new one', async () => {
  const before = await webProcesses();
  assert.ok(before.length > 0, 'the view has a web process');
  for (const pid of before) process.kill(pid, 'SIGKILL');
  await until(() => said(RELOADED) > 0, 'the reload', 60_000);
  await until(async () => (await webProcesses()).some((pid) => !before.includes(pid)), 'a new web process', 60_000);
});

// A web process killed before it has told the program its id takes the
// program down with it (WebKit ends on the short read). It has told it long
// before it runs the threads the program's first messages start.
async function reported(pid) {
  try {
    const threads = /^Threads:\s+(\d+)$/m.exec(await readFile(`/proc/${pid}/status`, 'utf8'));
    return Number(threads[1]) >= 20;
  } catch {
    return false;
  }
}

// Kills the program's web processes that `killed` does not hold yet, once
// there are some that have reported, and adds them to it.
async function killNewWebProcesses(killed) {
  const fresh = await until(
    async () => {
      const pids = (await webProcesses()).filter((pid) => !killed.has(pid));
      const ready = await Promise.all(pids.map(reported));
      const killable = pids.filter((_, i) => ready[i]);
      return killable.length > 0 && killable;
    },
    'a new web process',
    60_000,
  );
  for (const pid of fresh) {
    killed.add(pid);
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Ended meanwhile.
    }
  }
}

// Kills each new web process until the program says it no longer reloads
// the page. The ends need not fall within one minute on a slow machine: the
// count of kills is bounded, not the time they take.
async function killUntilStopped(killed) {
  for (let ends = 0; said(STOPPED) === 0; ends++) {
    assert.ok(ends < 10, `the page was still reloaded after ${ends} ends of its web process`);
    const reloads = said(RELOADED);
    await killNewWebProcesses(killed);
    await until(() => said(RELOADED) > reloads || said(STOPPED) > 0, 'a reload or the stop', 60_000);
  }
}

// The window's pixels, from xwd's dump of it: an Xvfb screen of depth 24
// gives 32-bit true-colour pixels.
async function windowPixels(id) {
  const { stdout: dump } = await promisify(execFile)('xwd', ['-silent', '-id', id], {
    encoding: 'buffer',
    maxBuffer: 64 << 20,
  });
  const field = (i) => dump.readUInt32BE(i * 4);
  const [width, height, littleEndian, bitsPerPixel, bytesPerLine] = [field(4), field(5), field(7) === 0, field(11), field(12)];
  assert.equal(bitsPerPixel, 32);
  const start = field(0) + field(19) * 12;
  const shifts = [field(14), field(15), field(16)].map((mask) => 24 - Math.clz32(mask));
  const rgb = (x, y) => {
    const at = start + y * bytesPerLine + x * 4;
    const pixel = littleEndian ? dump.readUInt32LE(at) : dump.readUInt32BE(at);
    return shifts.map((shift) => (pixel >>> shift) & 0xff);
  };
  return { width, height, rgb };
}

// How much of the window is its own dark background, and where its light
// pixels (its text) lie: how many fall outside the middle, where the stopped
// panel has none.
async function windowLight(id) {
  const { width, height, rgb } = await windowPixels(id);
  let background = 0;
  const light = { count: 0, outsideMiddle: 0, left: width, right: 0, top: height, bottom: 0 };
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const [r, g, b] = rgb(x, y);
      if (r === 14 && g === 16 && b === 18) background++;
      if (r + g + b <= 3 * 150) continue;
      light.count++;
      if (!(x > width * 0.2 && x < width * 0.8 && y > height * 0.3 && y < height * 0.7)) light.outsideMiddle++;
      Object.assign(light, { left: Math.min(light.left, x), right: Math.max(light.right, x) });
      Object.assign(light, { top: Math.min(light.top, y), bottom: Math.max(light.bottom, y) });
    }
  }
  return { width, height, background, light };
}

// The stopped window: its own dark background, and light text only in a
// panel around its middle, where the page would have text all over.
async function showsStoppedPanel(id) {
  const { width, height, background, light } = await windowLight(id);
  return (
    background > 0.9 * width * height &&
    light.count > 100 &&
    light.left > width * 0.2 && light.right < width * 0.8 &&
    light.top > height * 0.3 && light.bottom < height * 0.7
  );
}

// The page again: text outside the middle, which the panel never has. Its
// booting screen is only a name in the middle, so this waits past it, for
// the page's notice that it was reloaded or its own sidebar and headings.
async function showsPage(id) {
  return (await windowLight(id)).light.outsideMiddle > 100;
}

test('a page whose web process keeps ending is no longer reloaded until the user tries again', async () => {
  const killed = new Set();
  await killUntilStopped(killed);
  // A reload would have started a new web process within a few seconds.
  await sleep(3000);
  assert.deepEqual((await webProcesses()).filter((pid) => !killed.has(pid)), []);
  const window = await windowTitled('Orvenast');
  await until(() => showsStoppedPanel(window), 'the panel that says the page is no longer reloaded');

  // "Try again" holds the focus: the page comes back in a new web process,
  // shown in place of the panel, and the count starts afresh, so its next
  // end reloads it again. Loaded behind a panel still shown, it would leave
  // the user nothing to use.
  await xdotool('windowfocus', '--sync', window);
  await xdotool('key', 'Return');
  await until(() => showsPage(window), 'the page shown again in place of the panel', 60_000);
  const reloads = said(RELOADED);
  await killNewWebProcesses(killed);
  await until(() => said(RELOADED) > reloads || said(STOPPED) > 1, 'a reload or the stop', 60_000);
  assert.equal(said(STOPPED), 1, 'the ends before trying again were still counted');
  await until(async () => (await webProcesses()).some((pid) => !killed.has(pid)), 'a new web process', 60_000);
});
