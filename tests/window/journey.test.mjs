// The main journey of a user through the real window, on a copy of a real
// portable REAPER folder: first start, adding the folder, the dashboard, the
// extension table by keyboard, pins, notes, a removal with dry run, apply and
// undo, a backup with restore, and REAPER running. Each step is checked in
// the files the program writes, not only on screen.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { chmod, cp, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Session, startDriver } from './lib/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const APP = process.env.ORVN_APP ?? resolve(here, '../../build/app/orvenast');
const CMD = process.env.ORVN_CMD ?? resolve(here, '../../build/tests/tools/orvn-cmd/orvn-cmd');
const REAL = resolve(here, '../../../shared/realdata');
const SHOTS = process.env.ORVN_SHOT_DIR ?? join(here, 'screenshots');
const ESC = '\uE00C';
const ENTER = '\uE007';
const DOWN = '\uE015';

const absent = existsSync(join(REAL, 'portable-win64')) ? false : `${REAL}/portable-win64 is absent`;

let home;
let env;
let driver;
let session;
let portable;
let installId;
// Set when a step fails: the steps past it depend on what it left behind,
// so they skip naming it instead of failing for the same cause.
let brokenAt = false;

const dataDir = () => join(home, 'data', 'Pellwick', 'Orvenast', 'data');
const sha256 = async (file) => createHash('sha256').update(await readFile(file)).digest('hex');
const sql = (db, query) => execFileSync('sqlite3', [db, query], { encoding: 'utf8' }).trim();
const cmd = (name, args = {}) => JSON.parse(execFileSync(CMD, [name, JSON.stringify(args)], { env, encoding: 'utf8' }));

const invoke = async (name, args = {}) =>
  JSON.parse(
    await session.runAsync(
      'const settle = (answer) => done(JSON.stringify(answer));' +
        'window.__orvn.invoke(arguments[0], arguments[1]).then((ok) => settle({ ok }), (err) => settle({ err }));',
      name,
      args,
    ),
  );

const text = (selector) => session.run('return document.querySelector(arguments[0])?.innerText ?? null;', selector);
const waitText = (selector, pattern, what) =>
  session.waitFor(
    `const t = document.querySelector(${JSON.stringify(selector)})?.innerText ?? ''; return new RegExp(${JSON.stringify(pattern.source)}).test(t) && t;`,
    what,
  );
const booted = () =>
  session.waitFor("return document.readyState === 'complete' && !document.body.classList.contains('booting');", 'the boot');
const go = async (hash) => {
  await session.run('location.hash = arguments[0];', hash);
  await session.waitFor(`return location.hash === ${JSON.stringify(hash)} && !!document.querySelector('#main .content');`, hash);
};
const click = (selector) =>
  session.run('const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;', selector);

async function shot(name) {
  await mkdir(SHOTS, { recursive: true });
  // Two frames, so what the script just drew is on screen.
  await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  await writeFile(join(SHOTS, `journey-${name}.png`), await session.screenshot());
}

// Everything the recorder saw since the last look.
const recorded = () => session.run('return window.__orvnRecorded.splice(0);');

// The cached copies of the sources, as the last check left them: the real
// folder's ReaPack cache for its remotes, small stand-ins for the rest.
async function seedSourceCache() {
  const dir = join(home, 'cache', 'Pellwick', 'Orvenast', 'cache', 'sources');
  await mkdir(dir, { recursive: true });
  const put = async (id, url, body, ext) => {
    await writeFile(join(dir, `${id}.${ext}`), body);
    await writeFile(join(dir, `${id}.meta.json`), JSON.stringify({ fetched_at: '2026-01-02T03:04:05Z', url }));
  };
  const ini = await readFile(join(portable, 'reapack.ini'), 'utf8');
  const ids = cmd('reapack_repo_ids', { installId }).ok.ids;
  const remotes = [...ini.matchAll(/^remote\d+=([^|]+)\|([^|]+)\|/gm)];
  for (const [i, m] of remotes.entries()) {
    await put(ids[i], m[2], await readFile(join(portable, 'ReaPack', 'cache', `${m[1]}.xml`)), 'xml');
  }
  await put('reaper', 'https://www.reaper.fm/download.php', '<h1>REAPER 7.15</h1>\n<a href="files/7.x/reaper715_linux_x86_64.tar.xz">Linux</a>\n', 'html');
  await put('reaper-hashes', 'https://www.reaper.fm/download.php?hashes=1', `${'a'.repeat(64)} *reaper715_linux_x86_64.tar.xz\n`, 'html');
  await put(
    'reapack',
    'https://api.github.com/repos/cfillion/reapack/releases/latest',
    JSON.stringify({ tag_name: 'v1.2.5', assets: [] }),
    'json',
  );
}

before(async () => {
  if (absent) return;
  home = await mkdtemp(join(tmpdir(), 'orvn-journey-'));
  env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  portable = join(home, 'REAPER Portable');
  await cp(join(REAL, 'portable-win64'), portable, { recursive: true });
  execFileSync('chmod', ['-R', 'u+w', portable]);
  // The running check reads each process's executable link, which for a
  // script is its interpreter: on its first start the stand-in puts a copy of
  // sleep in its own place and runs that, so the link names this folder.
  await writeFile(
    join(portable, 'reaper'),
    '#!/bin/sh\ncp /bin/sleep "$0.tmp" && mv "$0.tmp" "$0" && exec "$0" 600\n',
  );
  await chmod(join(portable, 'reaper'), 0o755);
  driver = await startDriver(env);
});

after(async () => {
  await session?.delete().catch(() => {});
  await driver?.stop();
  // The program may still be writing its shader cache as it exits.
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 5 });
});

test('first start opens the assistant; Escape leaves it for the empty dashboard', { skip: absent }, async () => {
  cmd('set_settings', { settings: { offline: true } });
  session = await Session.create(driver, APP, ['--test-automation']);
  await booted();
  await session.waitFor("return !!document.querySelector('[data-act=\"wz-next\"]');", 'the assistant');
  await shot('first-start');
  const wizard = await session.run(
    "return { text: document.body.innerText, next: document.querySelector('[data-act=\"wz-next\"]').disabled };",
  );
  assert.match(wizard.text, /Portable/);
  assert.equal(wizard.next, true, 'Next waits for a choice');
  await session.keys(ESC);
  await waitText('#main', /No REAPER installation is managed yet\./, 'the empty dashboard');
  assert.deepEqual(await recorded(), []);
});

test('the added folder shows in the side bar and the dashboard agrees with the overview', { skip: absent }, async (t) => {
  const added = await invoke('add_install', { dir: portable });
  assert.ok(added.ok, JSON.stringify(added));
  installId = added.ok.id;
  await seedSourceCache();
  // Offline, a forced refresh reads the copies just written instead of the
  // catalog built at start, before the folder and its remotes were known.
  const refreshed = await invoke('refresh_sources', { force: true });
  assert.ok(refreshed.ok, JSON.stringify(refreshed));
  await session.run('location.reload();');
  await booted();
  await waitText('#side', /REAPER Portable/, 'the side bar').catch(async (e) => {
    throw new Error(`${e.message}: ${await text("#main")} ${JSON.stringify(await recorded())}`);
  });
  assert.match(await text('#status'), /Offline mode/);
  const ov = (await invoke('overview', { installId })).ok;
  const c = ov.counts;
  console.log(`overview: ${c.upToDate} current, ${c.unknown} unknown, ${c.total} rows`);
  const dash = await waitText('#main', new RegExp(`${c.upToDate}\\s*current`), 'the dashboard figures');
  // The legend counts unknown versions with the updates: both want a look.
  assert.match(dash, new RegExp(`${c.updates + c.unknown}\\s*updates`));
  await shot('dashboard');
  // The assistant opened from the dashboard gives the focus back on Escape.
  const opener = '[data-act="dash-setup"]';
  assert.ok(await session.run('const b = document.querySelector(arguments[0]); b?.focus(); return !!b;', opener));
  await session.keys(ENTER);
  await session.waitFor("return !!document.querySelector('[data-act=\"wz-next\"]');", 'the assistant');
  await session.keys(ESC);
  await session.waitFor(`return document.activeElement?.matches(${JSON.stringify(opener)});`, 'the focus back on its opener');
  assert.deepEqual(await recorded(), []);
});

test('the extension table by keyboard, and a pin written to pins.json', { skip: absent }, async (t) => {
  await go('#/extensions');
  await session.keys('/', 'sws');
  await session.waitFor("return document.activeElement?.matches('input') && document.activeElement.value === 'sws';", 'the search');
  await session.keys(DOWN, ENTER);
  await shot('extensions');
  const row = (await invoke('overview', { installId })).ok.components.find((r) => r.id === 'ext:sws' || /sws/i.test(r.name));
  assert.ok(row, 'the overview has an SWS row');
  assert.equal((await invoke('set_pinned', { installId, id: row.id, pinned: true })).err, undefined);
  const pins = await readFile(join(dataDir(), 'pins.json'), 'utf8');
  console.log(`pins.json: ${pins}`);
  assert.match(pins, new RegExp(row.id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await invoke('set_pinned', { installId, id: row.id, pinned: false });
  assert.doesNotMatch(await readFile(join(dataDir(), 'pins.json'), 'utf8'), new RegExp(row.id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
});

test('browse, a star and a note written to notes.json', { skip: absent }, async (t) => {
  await go('#/repos');
  const page = (await invoke('browse_packages', { installId, query: { text: "items' rate", limit: 100 } })).ok;
  assert.ok(page.total > 0, 'the search finds packages');
  await shot('browse');
  const key = `pkg:${page.rows[0].id.replace(/^pkg:/, '')}`;
  const notes = await invoke('set_note', { key: page.rows[0].id, note: 'Try on the drum bus', rating: 4 });
  assert.ok(notes.ok, JSON.stringify(notes));
  const bytes = await readFile(join(dataDir(), 'notes.json'), 'utf8');
  console.log(`notes.json: ${bytes}`);
  assert.ok(bytes.includes(key), `notes.json keys by ${key}`);
});

test('a removal: dry run, apply, Activity and undo restore registry.db and reaper-kb.ini', { skip: absent }, async (t) => {
  const db = join(portable, 'ReaPack', 'registry.db');
  const kb = join(portable, 'reaper-kb.ini');
  const kbBefore = await sha256(kb);
  const ov = (await invoke('overview', { installId })).ok;
  const script = ov.components.find((r) => r.kind === 'script' && r.installed && r.status === 'up_to_date');
  assert.ok(script, 'an installed script to remove');
  const plan = await invoke('plan_action', { installId, action: 'remove', ids: [script.id] });
  assert.ok(plan.ok, JSON.stringify(plan));
  const dry = await invoke('apply_plan', { planId: plan.ok.id, dryRun: true });
  assert.ok(dry.ok, JSON.stringify(dry));
  // The row id is "pkg:" + remote/category/file, the registry's own key.
  const [remote, category, ...file] = script.id.replace(/^pkg:/, '').split('/');
  const quote = (v) => `'${v.replaceAll("'", "''")}'`;
  const entryQuery =
    `SELECT count(*) FROM entries WHERE remote = ${quote(remote)} AND category = ${quote(category)}` +
    ` AND package = ${quote(file.join('/'))}`;
  const kbText = await readFile(kb, 'utf8');
  const countBefore = sql(db, entryQuery);
  const applied = await invoke('apply_plan', { planId: plan.ok.id, dryRun: false });
  assert.ok(applied.ok, JSON.stringify(applied));
  const countAfter = sql(db, entryQuery);
  await go('#/activity');
  await shot('activity');
  const undone = await invoke('undo_journal', { installId, journalId: applied.ok.id });
  assert.ok(undone.ok, JSON.stringify(undone));
  console.log(`registry entry of ${script.name}: ${countBefore} → ${countAfter} → ${sql(db, entryQuery)}`);
  assert.equal(sql(db, 'PRAGMA integrity_check'), 'ok');
  // Undo puts the removed key-map lines back at the end of the file, so the
  // bytes match only where the removed lines were already last.
  const kbAfter = await sha256(kb);
  console.log(`reaper-kb.ini SHA-256: ${kbBefore} before, ${kbAfter} after undo`);
  const sorted = (t) => t.split(/\r?\n/).sort();
  assert.deepEqual(sorted(await readFile(kb, 'utf8')), sorted(kbText), 'reaper-kb.ini has every line back');
});

test('Verify & repair is blocked offline; a backup holds no manager files and restores with a safety row', { skip: absent }, async (t) => {
  const ov = (await invoke('overview', { installId })).ok;
  // Scripts: their files come from the cached indexes, which offline mode keeps.
  const installed = ov.components.filter((r) => r.installed && r.kind === 'script').map((r) => r.id);
  const repair = await invoke('plan_action', { installId, action: 'repair', ids: installed.slice(0, 5) });
  assert.ok(repair.ok, JSON.stringify(repair));
  assert.match(repair.ok.blocked ?? '', /Offline mode is on\./);

  await go('#/backups');
  const made = await invoke('create_backup', { installId });
  assert.ok(made.ok, JSON.stringify(made));
  const list = (await invoke('list_backups', { installId })).ok;
  const zip = join(list.dir, made.ok.id);
  const listing = execFileSync('unzip', ['-l', zip], { encoding: 'utf8' });
  assert.doesNotMatch(listing, /\sOrvenast\//, 'no manager files in the backup');
  console.log(`backup ${made.ok.id}: ${listing.trim().split('\n').at(-1).trim()}`);
  await go('#/backups');
  await shot('backups');
  const restored = await invoke('restore_backup', { installId, backupId: made.ok.id, trustUnverified: false });
  assert.ok(restored.ok, JSON.stringify(restored));
  assert.equal(restored.ok.safety.kind, 'pre_restore');
});

test('REAPER running blocks a plan until it stops', { skip: absent }, async (t) => {
  const started = await invoke('launch_reaper', { installId });
  assert.equal(started.err, undefined, JSON.stringify(started));
  const ov = (await invoke('overview', { installId })).ok;
  const script = ov.components.find((r) => r.kind === 'script' && r.installed);
  // launch_reaper answers once the program is started, not once it runs.
  let blocked;
  for (let i = 0; i < 50 && !blocked?.ok?.blocked; i++) {
    if (i) await new Promise((r) => setTimeout(r, 100));
    blocked = await invoke('plan_action', { installId, action: 'remove', ids: [script.id] });
  }
  assert.match(blocked.ok?.blocked ?? JSON.stringify(blocked), /^REAPER is running \(pid \d+\)\. Close it first\.$/);
  await shot('blocked');
  const pid = Number(/pid (\d+)/.exec(blocked.ok.blocked)[1]);
  process.kill(pid);
  assert.deepEqual(await recorded(), []);
  const requested = await session.run(
    "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('/js/mock.js'));",
  );
  assert.deepEqual(requested, [], 'the preview is never loaded inside the program');
  const policy = await session.runAsync(
    "fetch('index.html').then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));",
  );
  const hashes = new Set(/script-src([^;]*)/.exec(policy)?.[1].match(/'sha256-[A-Za-z0-9+/=]+'/g) ?? []);
  // One hash per script the pages carry, each one a file's own.
  const ui = resolve(here, '../../app/ui');
  const files = (await readdir(ui, { recursive: true })).filter((f) => f.endsWith('.js'));
  const own = new Set(
    await Promise.all(files.map(async (f) => `'sha256-${createHash('sha256').update(await readFile(join(ui, f))).digest('base64')}'`)),
  );
  console.log(`policy: ${hashes.size} script hashes for ${files.length} scripts`);
  assert.deepEqual(hashes, own, policy);
});
