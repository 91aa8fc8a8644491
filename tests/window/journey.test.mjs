// The main journey of a user through the real window, on a copy of a real
// portable REAPER folder: first start, adding the folder, the dashboard, the
// extension table by keyboard, pins, stars and notes, browsing, a removal
// with dry run, apply and undo, a backup with restore, the settings, and
// REAPER running. Every change is made by pressing the page's own buttons
// and checked in the files the program writes; the bridge is only read.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import { chmod, cp, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { until } from '../e2e/lib/checks.mjs';
import { homeEnv, seedSourceCache } from './lib/realfolder.mjs';
import { Session, WebDriverError, startDriver } from './lib/webdriver.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const APP = process.env.ORVN_APP ?? resolve(here, '../../build/app/orvenast');
const CMD = process.env.ORVN_CMD ?? resolve(here, '../../build/tests/tools/orvn-cmd/orvn-cmd');
const REAL = resolve(here, '../../../shared/realdata');
const SHOTS = process.env.ORVN_SHOT_DIR ?? join(here, 'screenshots');
const ESC = '\uE00C';
const ENTER = '\uE007';
const DOWN = '\uE015';
const TAB = '\uE004';
// Planning, backing up and restoring the whole real folder take seconds on a
// busy machine; the page is watched until it shows the outcome.
const SLOW = { ms: 120_000 };

const absent = existsSync(join(REAL, 'portable-win64')) ? false : `${REAL}/portable-win64 is absent`;

let home;
let env;
let driver;
let session;
let portable;
let installId;
// The extension the keyboard finds and pins; later its menu plans a repair.
let extension;
// The script the removal takes out and the undo puts back; later steps plan
// it again.
let script;

const dataDir = () => join(home, 'data', 'Pellwick', 'Orvenast', 'data');
const sha256 = async (file) => createHash('sha256').update(await readFile(file)).digest('hex');
const sql = (db, query) => execFileSync('sqlite3', [db, query], { encoding: 'utf8' }).trim();
const cmd = (name, args = {}) => JSON.parse(execFileSync(CMD, [name, JSON.stringify(args)], { env, encoding: 'utf8' }));

// The page's bridge object: read for the assertions, and called for the one
// step whose page is the system's folder dialog.
const bridge = async (name, args = {}) => {
  const answer = JSON.parse(
    await session.runAsync(
      'const settle = (answer) => done(JSON.stringify(answer));' +
        'window.__orvn.invoke(arguments[0], arguments[1]).then((ok) => settle({ ok }), (err) => settle({ err }));',
      name,
      args,
    ),
  );
  assert.ok('ok' in answer, `${name}: ${JSON.stringify(answer.err)}`);
  return answer.ok;
};

const text = (selector) => session.run('return document.querySelector(arguments[0])?.innerText ?? null;', selector);
const waitText = (selector, pattern, what, opts = {}) =>
  session.waitFor(
    'const t = document.querySelector(arguments[0])?.innerText ?? ""; return new RegExp(arguments[1]).test(t) && t;',
    what,
    { ...opts, args: [selector, pattern.source] },
  );
const booted = () =>
  session.waitFor("return document.readyState === 'complete' && !document.body.classList.contains('booting');", 'the boot');

// Reloads the page and waits for the new document to boot. The old one is
// marked, so it never passes for the new one; a look that meets it while it
// unloads is repeated.
async function reload() {
  await session.run('window.__reloading = true; location.reload();');
  const fresh = async () => {
    try {
      return await session.run(
        "return !window.__reloading && document.readyState === 'complete' && !document.body?.classList.contains('booting');",
      );
    } catch (e) {
      if (e instanceof WebDriverError && /no such frame/.test(e.message)) return false;
      throw e;
    }
  };
  await until(fresh, 'the reload', 30_000);
}

// Presses the first enabled element matching `selector` whose data-id is `id`
// and whose text matches `label` (where given), as soon as the page shows one.
const press = (selector, what, { id = null, label = null, ...opts } = {}) =>
  session.waitFor(
    'const [selector, id, label] = arguments;' +
      'const e = [...document.querySelectorAll(selector)].find((x) => !x.disabled && (id === null || x.dataset.id === id)' +
      ' && (label === null || new RegExp(label).test(x.textContent.trim())));' +
      'if (!e) return false; e.click(); return true;',
    what,
    { ...opts, args: [selector, id, label?.source ?? null] },
  );

// Opens a page from the side bar, as a user would.
async function go(to) {
  await press(`#side [data-act="go"][data-to="${to}"]`, `the side bar entry ${to}`);
  await session.waitFor('return location.hash === arguments[0] && !!document.querySelector("#main .content");', to, {
    args: [`#/${to}`],
  });
}

// Types into the field `selector`, replacing what it holds, key by key.
async function typeInto(selector, value) {
  await session.waitFor('const e = document.querySelector(arguments[0]); e?.focus(); e?.select(); return !!e;', selector, {
    args: [selector],
  });
  await session.keys(value);
}

// Toasts are short-lived: the page keeps a list of every toast it showed
// since the last action, so a slow look still finds them.
const watchToasts = () =>
  session.run(
    'window.__toasts = [];' +
      "new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) if (n.classList?.contains('toast')) window.__toasts.push(n.innerText.trim()); })" +
      ".observe(document.getElementById('toasts'), { childList: true });",
  );

// Runs `action` and waits for the toast that says it finished.
async function toastAfter(action, pattern, what, opts = {}) {
  await session.run('window.__toasts.length = 0;');
  await action();
  try {
    return await session.waitFor('return window.__toasts.find((t) => new RegExp(arguments[0]).test(t)) ?? false;', what, {
      ...opts,
      args: [pattern.source],
    });
  } catch (e) {
    throw new Error(`${e.message}; toasts: ${JSON.stringify(await session.run('return window.__toasts;'))}`);
  }
}

const drawer = '#drawer.on';
const drawerApply = `${drawer} [data-act="plan-apply"]`;
// A plan is drawn once its Apply button is, and answers its heading; a plan
// that could not be made fails the step with the drawer's reason.
async function planShown() {
  const shown = await session.waitFor(
    'const d = document.querySelector(arguments[0]); if (!d) return false;' +
      'if (d.querySelector(\'[data-act="plan-apply"]\')) return { title: d.querySelector("h2").innerText };' +
      'const failed = d.querySelector(".dr-warn.block"); return !!failed && { failed: failed.innerText.trim() };',
    'the plan',
    { ...SLOW, args: [drawer] },
  );
  assert.equal(shown.failed, undefined);
  return shown.title;
}

async function shot(name) {
  await mkdir(SHOTS, { recursive: true });
  // Two frames, so what the script just drew is on screen.
  await session.runAsync('requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
  await writeFile(join(SHOTS, `journey-${name}.png`), await session.screenshot());
}

// Everything the recorder saw since the last look.
const recorded = () => session.run('return window.__orvnRecorded.splice(0);');

// The script a key-map line runs: its last quoted field, relative to Scripts/.
const scriptOfLine = (line) => /"([^"]*)"\s*$/.exec(line)?.[1] ?? null;

// The key-map lines of the script whose lines end reaper-kb.ini. Undo puts
// removed key-map lines back at the end of the file, so only for such a
// script does the file come back byte for byte.
function trailingScript(kbText) {
  const lines = kbText.split('\n');
  if (lines.at(-1) === '') lines.pop();
  const path = scriptOfLine(lines.at(-1));
  const own = lines.filter((l) => scriptOfLine(l) === path);
  assert.deepEqual(lines.slice(-own.length), own, `the lines running ${path} are the last ones of reaper-kb.ini`);
  return { path, lines: own };
}

before(async () => {
  if (absent) return;
  home = await mkdtemp(join(tmpdir(), 'orvn-journey-'));
  env = homeEnv(home);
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

test('the added folder shows in the side bar and the dashboard agrees with the overview', { skip: absent }, async () => {
  // The folder picker is the system's own dialog: the folder is added as
  // the picker would hand it over.
  const added = await bridge('add_install', { dir: portable });
  installId = added.id;
  await seedSourceCache(home, portable, cmd('reapack_repo_ids', { installId }).ok.ids);
  // Offline, a forced refresh reads the copies just written instead of the
  // catalog built at start, before the folder and its remotes were known.
  await bridge('refresh_sources', { force: true });
  await reload();
  await watchToasts();
  await waitText('#side', /REAPER Portable/, 'the side bar').catch(async (e) => {
    throw new Error(`${e.message}: ${await text('#main')} ${JSON.stringify(await recorded())}`);
  });
  assert.match(await text('#status'), /Offline mode/);
  const c = (await bridge('overview', { installId })).counts;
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
  await session.waitFor('return document.activeElement?.matches(arguments[0]);', 'the focus back on its opener', {
    args: [opener],
  });
  assert.deepEqual(await recorded(), []);
});

test('the extension table by keyboard, and a pin from its panel written to pins.json', { skip: absent }, async () => {
  await go('extensions');
  await session.keys('/', 'sws');
  await session.waitFor("return document.activeElement?.matches('input') && document.activeElement.value === 'sws';", 'the search');
  await session.waitFor(
    "const rows = [...document.querySelectorAll('#tblContent tr.row')]; return rows.length > 0 && rows.every((r) => /sws/i.test(r.innerText));",
    'the rows the search finds',
  );
  // Keys typed in the search field are the field's: Tab leaves it, and the
  // arrow takes the first row the search left, which the wide window's
  // detail panel shows at once.
  await session.keys(TAB, DOWN);
  const pin = '#main [data-act="dt-pin"]';
  const id = await session.waitFor('return document.querySelector(arguments[0])?.dataset.id;', 'the detail panel', {
    args: [pin],
  });
  assert.match(id, /sws/i, 'the panel shows the row the keyboard chose');
  extension = id;
  await shot('extensions');
  const escaped = new RegExp(JSON.stringify(id).replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  await toastAfter(() => press(pin, 'Pin'), /^Pinned/, 'the pin');
  const pins = await readFile(join(dataDir(), 'pins.json'), 'utf8');
  console.log(`pins.json: ${pins}`);
  assert.match(pins, escaped);
  await waitText(pin, /^Unpin$/, 'the Unpin button');
  await toastAfter(() => press(pin, 'Unpin'), /^Unpinned/, 'the unpin');
  assert.doesNotMatch(await readFile(join(dataDir(), 'pins.json'), 'utf8'), escaped);
});

test('browse shows 100 more rows; a star and a note are written to notes.json', { skip: absent }, async () => {
  await go('repos');
  const first = await waitText('.rp-more', /\(100 of \d+\)/, 'the first 100 packages', SLOW);
  const total = Number(/of (\d+)/.exec(first)[1]);
  await shot('browse');
  await press('[data-act="rp-more"]', 'Show 100 more');
  await waitText('.rp-more', new RegExp(`\\(200 of ${total}\\)`), 'the next 100 packages', SLOW);
  console.log(`browse: 100 → 200 of ${total} packages`);

  await typeInto('#rpSearch', "items' rate");
  const row = '#rpContent tr.row';
  const name = await waitText(row, /items' rate/i, 'the search result', SLOW);
  const key = await session.run('return document.querySelector(arguments[0])?.dataset.key;', `${row} [data-act="nt-star"]`);
  await press(`${row} [data-act="nt-star"][data-v="4"]`, 'the fourth star');
  await session.waitFor('return document.querySelector(arguments[0])?.querySelectorAll(".star.on").length === 4;', 'four stars on', {
    args: [row],
  });
  await press(`${row} [data-act="nt-edit"]`, 'the note button');
  await typeInto('#ntText', 'Try on the drum bus');
  await toastAfter(() => press('[data-act="nt-save"]', 'Save note'), /^Note saved\.$/, 'the note');
  const bytes = await readFile(join(dataDir(), 'notes.json'), 'utf8');
  console.log(`notes.json: ${bytes}`);
  assert.match(key, /^pkg:pkg:/, `${name.split('\n')[0]} keys its note by pkg: and its row id`);
  assert.deepEqual(JSON.parse(bytes)[key], { note: 'Try on the drum bus', rating: 4 });
});

test('a removal: dry run, apply, Activity and undo restore the files, registry.db and reaper-kb.ini', { skip: absent }, async () => {
  const db = join(portable, 'ReaPack', 'registry.db');
  const kb = join(portable, 'reaper-kb.ini');
  const kbText = await readFile(kb, 'utf8');
  const kbBefore = await sha256(kb);
  const trailing = trailingScript(kbText);
  const ov = await bridge('overview', { installId });
  script = ov.components.find((r) => r.kind === 'script' && r.targets?.includes(`Scripts/${trailing.path}`));
  assert.ok(script?.installed && script.status === 'up_to_date', `an installed, current script: ${JSON.stringify(script)}`);
  console.log(`removed script: ${script.name} (${trailing.lines.length} key-map lines, the last of reaper-kb.ini)`);
  // The copy holds no script files: write the script's own, so the removal
  // takes them and the undo has them to give back.
  const files = script.targets.map((t) => join(portable, t));
  for (const f of files) {
    await mkdir(dirname(f), { recursive: true });
    await writeFile(f, `-- ${script.name}\nreaper.ShowConsoleMsg("stand-in")\n`);
  }
  const bytesOf = () => Promise.all(files.map((f) => readFile(f, 'utf8').catch(() => null)));
  const filesBefore = await bytesOf();

  // The row id is "pkg:" + remote/category/file, the registry's own key.
  const [remote, category, ...file] = script.id.replace(/^pkg:/, '').split('/');
  const quote = (v) => `'${v.replaceAll("'", "''")}'`;
  const entryQuery =
    `SELECT count(*) FROM entries WHERE remote = ${quote(remote)} AND category = ${quote(category)}` +
    ` AND package = ${quote(file.join('/'))}`;
  const countBefore = sql(db, entryQuery);

  // The script's row in the package browser plans its removal.
  await go('repos');
  await typeInto('#rpSearch', script.name);
  const remove = '#rpContent [data-act="rp-do"][data-a="remove"]';
  const planRemoval = async () => {
    await press(remove, `the Remove button of ${script.name}`, { id: script.id, ...SLOW });
    return planShown();
  };
  assert.match(await planRemoval(), /Remove/);
  await shot('drawer');
  assert.ok(await session.run('const b = document.querySelector("#dryRun"); b.click(); return b.checked;'));
  await toastAfter(() => press(drawerApply, 'Apply (dry run)'), /^Dry run finished/, 'the dry run', SLOW);
  assert.equal(sql(db, entryQuery), countBefore, 'a dry run writes nothing');
  assert.deepEqual(await bytesOf(), filesBefore);

  await planRemoval();
  const steps = await text('#drawer .dr-sum b');
  const done = await toastAfter(() => press(drawerApply, 'Apply'), / — done\./, 'the removal', SLOW);
  console.log(`apply: ${done}`);
  const countAfter = sql(db, entryQuery);
  assert.deepEqual(await bytesOf(), files.map(() => null), 'the script files are gone');
  const kbRemoved = await readFile(kb, 'utf8');
  assert.ok(trailing.lines.every((l) => !kbRemoved.includes(l)), 'the key-map lines are gone');

  await go('activity');
  // The journals were read again before the run's toast: the list shows the
  // change finished.
  const journal = await session.waitFor(
    'const b = document.querySelector(\'.jtab [data-act="undo-ask"]\'); const row = b?.closest("tr");' +
      'return row?.querySelector(".tag")?.textContent === "done" && { id: b.dataset.id, row: row.innerText };',
    'the applied change in Activity',
  );
  assert.deepEqual(journal.row.split('\t').slice(1, 4), [`Remove ${script.name}`, steps, 'done']);
  await shot('activity-applied');
  await press('[data-act="undo-ask"]', 'Undo', { id: journal.id });
  const undone = await toastAfter(() => press('[data-act="undo-yes"]', 'Undo now', { id: journal.id }), /^Undone/, 'the undo', SLOW);
  console.log(`undo: ${undone}`);
  await waitText('.jtab tbody tr.is-undone', /undone/, 'the undone row');
  await shot('activity');

  console.log(`registry entry of ${script.name}: ${countBefore} → ${countAfter} → ${sql(db, entryQuery)}`);
  assert.deepEqual([countBefore, countAfter, sql(db, entryQuery)], ['1', '0', '1']);
  assert.equal(sql(db, 'PRAGMA integrity_check'), 'ok');
  assert.deepEqual(await bytesOf(), filesBefore, 'the undo gives the script files back');
  const kbAfter = await sha256(kb);
  console.log(`reaper-kb.ini SHA-256: ${kbBefore} before, ${kbAfter} after undo`);
  assert.equal(kbAfter, kbBefore);
});

test('Verify & repair is blocked offline; a backup holds no manager files and restores with a safety row', { skip: absent }, async () => {
  await go('extensions');
  await press('#main [data-act="row-menu"]', 'the row menu', { id: extension });
  await press('.menu.on .mi', 'Verify & repair', { label: /^Verify & repair$/ });
  await planShown();
  const offline = (await text(`${drawer} .dr-warn.block`)).trim();
  console.log(`repair: ${offline}`);
  assert.equal(offline, 'Cannot apply. Offline mode is on.');
  assert.equal(await session.run('return document.querySelector(arguments[0]).disabled;', drawerApply), true);
  await press('[data-act="plan-close"]', 'Close');

  await go('backups');
  const earlier = new Set((await bridge('list_backups', { installId })).items.map((b) => b.id));
  const made = await toastAfter(() => press('[data-act="bk-create"]', 'Back up now'), /^Backup saved/, 'the backup', SLOW);
  const list = await bridge('list_backups', { installId });
  const backup = list.items.find((b) => !earlier.has(b.id));
  console.log(`${made}: ${backup.id}`);
  const listing = execFileSync('unzip', ['-l', join(list.dir, backup.id)], { encoding: 'utf8' });
  assert.doesNotMatch(listing, /\sOrvenast\//, 'no manager files in the backup');
  console.log(`unzip -l ${backup.id}: ${listing.trim().split('\n').at(-1).trim()}`);

  await press('[data-act="bk-restore-ask"]', 'Restore', { id: backup.id });
  const restored = await toastAfter(() => press('[data-act="bk-restore-yes"]', 'Restore now', { id: backup.id }), /^Restored/, 'the restore', SLOW);
  console.log(`restore: ${restored}`);
  await waitText('.bk-tab', /before restore/, 'the safety row');
  await shot('backups');
  const safety = (await bridge('list_backups', { installId })).items.filter((b) => b.kind === 'pre_restore');
  assert.equal(safety.length, 1);
  console.log(`safety row: ${safety[0].id} (${safety[0].kind}, ${safety[0].files} files)`);
});

test('the settings page saves a changed setting to settings.json', { skip: absent }, async () => {
  await go('settings/general');
  await press('[data-act="set-seg"][data-key="reducedMotion"][data-val="reduced"]', 'Motion: Reduced');
  await session.waitFor("return !!document.querySelector('#saveBar.on');", 'the save bar');
  await toastAfter(() => press('[data-act="set-save"]', 'Save'), /^Settings saved\.$/, 'the saved settings');
  const saved = JSON.parse(await readFile(join(dataDir(), 'settings.json'), 'utf8'));
  console.log(`settings.json: reducedMotion ${saved.reducedMotion}, offline ${saved.offline}`);
  assert.equal(saved.reducedMotion, 'reduced');
  assert.equal(saved.offline, true, 'the draft keeps what was set before');
  assert.equal(await session.run("return document.body.classList.contains('no-motion');"), true);
});

test('REAPER started from the side bar blocks a plan until it stops', { skip: absent }, async () => {
  await toastAfter(() => press('#side [data-act="inst-launch"]', 'Start REAPER', { id: installId }), /REAPER is starting/, 'the start');
  // The program is started, not yet running as itself, when the call answers.
  await until(async () => (await bridge('list_installs')).find((i) => i.id === installId)?.running, 'REAPER running', 30_000);
  await go('dashboard');
  await toastAfter(() => press('[data-act="src-refresh"]', 'Check now'), /^Sources checked\.$/, 'the check', SLOW);
  await waitText('#main', /REAPER is running for this installation\./, 'the running banner');

  await go('repos');
  await typeInto('#rpSearch', script.name);
  await press('#rpContent [data-act="rp-do"][data-a="remove"]', `the Remove button of ${script.name}`, { id: script.id, ...SLOW });
  await planShown();
  const blocked = (await waitText(`${drawer} .dr-warn.block`, /REAPER is running/, 'the blocked plan')).trim();
  console.log(`blocked: ${blocked}`);
  assert.match(blocked, /^Cannot apply\. REAPER is running \(pid \d+\)\. Close it first\.$/);
  assert.equal(await session.run('return document.querySelector(arguments[0]).disabled;', drawerApply), true);
  await shot('blocked');
  await press('[data-act="plan-close"]', 'Close');
  process.kill(Number(/pid (\d+)/.exec(blocked)[1]));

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
  const scripts = (await readdir(ui, { recursive: true })).filter((f) => f.endsWith('.js'));
  const own = new Set(
    await Promise.all(scripts.map(async (f) => `'sha256-${createHash('sha256').update(await readFile(join(ui, f))).digest('base64')}'`)),
  );
  console.log(`policy: ${hashes.size} script hashes for ${scripts.length} scripts`);
  assert.deepEqual(hashes, own, policy);
});
