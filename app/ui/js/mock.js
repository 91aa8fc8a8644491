// The browser preview: every command of the pages answered from sample data
// held in memory, so the pages can be designed and shown in a plain browser.
// Nothing is downloaded, written to disk or started; only the settings are
// kept, in the browser's local storage.
import './mockdata.js';

const M = globalThis.ORVN_MOCK;
const SETTINGS_KEY = 'orvn.mock.settings';
const GH = 'github.com';
const RAW = 'raw.githubusercontent.com';
const SITE = 'www.pellwick.example';
const DEFAULT_BACKUP_DIR = 'C:\\Users\\Mira\\AppData\\Roaming\\Pellwick\\Orvenast\\Backups';

export const DEFAULT_SETTINGS = {
  channel: 'stable',
  checkOnStart: true,
  offline: false,
  proxy: '',
  tooltips: true,
  keepBackups: 10,
  defaultPortableDir: 'D:\\REAPER-Portable',
  reducedMotion: 'system',
  updateMode: 'notify',
  backupDir: '',
};

const fail = (code, message) => {
  throw { code, message };
};
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
const pad2 = (n) => String(n).padStart(2, '0');
const localTime = (d = new Date()) =>
  `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
const lastSegment = (p) => String(p).split(/[\\/]/).filter(Boolean).pop() ?? String(p);

// 32-bit FNV-1a over UTF-16 code units: sizes must stay the same from load to load.
export function fnv1a(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

export function cmpVer(a, b) {
  const parts = (v) =>
    String(v)
      .replace(/^[vV]/, '')
      .split(/[.\-+]/)
      .map((p) => (/^\d+$/.test(p) ? Number(p) : p));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (p === q) continue;
    if (typeof p === 'number' && typeof q === 'number') return p < q ? -1 : 1;
    return String(p) < String(q) ? -1 : 1;
  }
  return 0;
}

const slug = (t) =>
  String(t)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');

// ---------------------------------------------------------------- catalog

const baseRow = (extra) => ({
  category: null,
  group: null,
  groupTitle: null,
  description: null,
  essential: false,
  pellwick: false,
  changelog: null,
  time: null,
  targets: [],
  sourceHost: null,
  homepage: null,
  requires: [],
  missingFiles: false,
  thirdParty: false,
  ...extra,
});

const EXT_FILES = { reapack: 'reaper_reapack', sws: 'reaper_sws', reaimgui: 'reaper_imgui', js: 'reaper_js_ReaScriptAPI' };
const FOLDERS = {
  effect: 'Effects',
  script: 'Scripts',
  theme: 'ColorThemes',
  project_template: 'ProjectTemplates',
  track_template: 'TrackTemplates',
  data: 'Data',
};

const reaperRow = baseRow({
  id: 'reaper',
  name: 'REAPER',
  kind: 'reaper',
  essential: true,
  online: M.reaper.online,
  homepage: M.reaper.site,
  sourceHost: new URL(M.reaper.site).host,
  description: 'Digital audio workstation',
  changelog: `${M.reaper.online} — fixes and improvements.`,
  size: 15_900_000,
});

function extensionRow(e) {
  const id = `ext:${e.id}`;
  return baseRow({
    id,
    name: e.name,
    kind: 'extension',
    category: 'Extensions',
    description: e.desc,
    essential: e.essential,
    online: e.online,
    targets: [`UserPlugins/${EXT_FILES[e.id] ?? e.id}-x64.dll`],
    sourceHost: GH,
    homepage: e.source.includes('/') ? `https://${e.source}` : null,
    changelog: `${e.online} — see the release notes at the source.`,
    size: 1_200_000 + Math.floor((fnv1a(id) % 50) / 10) * 1_000_000,
  });
}

function productTitle(category, effect) {
  const segs = category.split('/');
  if (segs.length > 1) return segs[segs.length - 1].trim();
  if (effect.desc && effect.desc !== effect.name) return effect.desc.split(/[([]/)[0].trim();
  return effect.name.replace(/\.[^.]*$/, '').trim();
}

function pellwickRows() {
  const byCat = new Map();
  for (const p of M.pellwick) byCat.set(p.category, [...(byCat.get(p.category) ?? []), p]);
  const products = new Map();
  for (const [cat, list] of byCat) {
    const effects = list.filter((p) => p.type === 'effect');
    if (effects.length === 1) products.set(cat, productTitle(cat, effects[0]));
  }
  const imgui = M.extensions.find((e) => e.id.toLowerCase().includes('imgui'));
  return M.pellwick.map((p) => {
    const repo = p.id.slice(4, p.id.indexOf('/'));
    const kind = p.type === 'effect' || p.type === 'script' ? p.type : 'other';
    const product = products.has(p.category);
    return baseRow({
      id: p.id,
      name: p.name,
      kind,
      category: p.category,
      group: product ? `cat:${p.category}` : null,
      groupTitle: product ? products.get(p.category) : null,
      description: p.desc !== p.name ? p.desc : null,
      pellwick: true,
      online: p.online,
      changelog: p.changelog.length ? p.changelog.join('\n') : null,
      time: p.time,
      targets: [`${FOLDERS[p.type] ?? 'Data'}/${repo}/${p.category}/${p.name}`],
      sourceHost: RAW,
      requires: kind === 'script' && !product && imgui ? [`ext:${imgui.id}`] : [],
      size: 18_000 + (fnv1a(p.id) % 180) * 1000,
    });
  });
}

const themeRow = baseRow({
  id: 'cat:theme',
  name: M.theme.name,
  kind: 'theme',
  category: 'Theme',
  description: M.theme.note,
  pellwick: true,
  online: M.theme.online,
  targets: [`ColorThemes/${M.theme.file || `${M.theme.name}.ReaperThemeZip`}`],
  changelog: `${M.theme.online} — first release.`,
  sourceHost: SITE,
  homepage: `https://${SITE}/`,
  size: 2_400_000,
});

const CAT = [...M.extensions.map(extensionRow), ...pellwickRows(), themeRow];
const rowById = (id) => (id === 'reaper' ? reaperRow : CAT.find((r) => r.id === id));

// ---------------------------------------------------------------- state

function loadSettings() {
  try {
    const stored = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}');
    return { ...DEFAULT_SETTINGS, ...(stored && typeof stored === 'object' ? stored : {}) };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString().replace(/\.\d+Z$/, 'Z');

function seedSources() {
  const ok = (id, name, url) => ({ id, name, url, fetchedAt: minutesAgo(3), ok: true, error: null, fromCache: false });
  return [
    ok('reaper', 'REAPER downloads', M.reaper.site),
    ok('reapack', 'ReaPack releases', 'https://github.com/cfillion/reapack/releases/latest'),
    ok('reateam-extensions', 'ReaTeam Extensions', 'https://github.com/ReaTeam/Extensions/raw/master/index.xml'),
    ok('pellwick-scripts', 'Pellwick scripts', `https://${RAW}/pellwick/scripts/main/index.xml`),
    {
      id: 'pellwick-catalog',
      name: 'Pellwick catalog (signed)',
      url: `https://${SITE}/catalog.json`,
      fetchedAt: minutesAgo(52),
      ok: false,
      error: 'HTTP 503 — using the cached copy from the last check',
      fromCache: true,
    },
  ];
}

const S = {
  installs: [],
  ver: {},
  foreign: {},
  pinned: {},
  journals: [],
  plans: {},
  profiles: [],
  notes: {},
  settings: loadSettings(),
  sources: seedSources(),
  backups: {},
  running: null,
  cancel: false,
  seq: 1,
};
const next = () => S.seq++;

function seedInstalls() {
  for (const i of M.installs) {
    S.installs.push({
      id: i.id,
      label: i.label,
      kind: i.kind,
      platform: i.platform,
      programDir: i.program_dir,
      resourceDir: i.resource_dir,
      missing: false,
      running: i.running,
    });
    const v = { reaper: M.reaper.installed[i.id] ?? null };
    for (const e of M.extensions) v[`ext:${e.id}`] = e.installed[i.id] ?? null;
    for (const [id, ver] of Object.entries(M.pw_installed[i.id] ?? {})) v[id] = ver;
    v[themeRow.id] = M.theme.installed[i.id] ?? null;
    S.ver[i.id] = v;
    S.foreign[i.id] = {};
    S.pinned[i.id] = new Set();
  }
  const second = M.installs[1]?.id;
  if (second) {
    const pw = CAT.filter((r) => r.pellwick && r.kind !== 'theme');
    const effect = pw.find((r) => r.kind === 'effect');
    const script = pw.filter((r) => r.kind === 'script').pop();
    S.ver[second][effect.id] = '?';
    S.foreign[second][script.id] = `ReaTeam Scripts / Various/${script.name}`;
  }
  S.installs.push({
    id: 'travel',
    label: 'Travel (Portable)',
    kind: 'portable',
    platform: 'win64',
    programDir: 'E:\\REAPER-Travel',
    resourceDir: 'E:\\REAPER-Travel',
    missing: true,
    running: false,
  });
  S.ver.travel = { reaper: '7.80' };
  S.foreign.travel = {};
  S.pinned.travel = new Set();
}

function seedProfiles() {
  const effects = CAT.filter((r) => r.pellwick && r.kind === 'effect').map((r) => r.id);
  return M.profiles.map((p) => {
    const components = [];
    let theme = false;
    const add = (id) => components.includes(id) || components.push(id);
    for (const item of p.items) {
      const low = item.toLowerCase();
      if (low === M.theme.name.toLowerCase()) theme = true;
      else if (low === 'reaper') add('reaper');
      else {
        const hit = CAT.find((r) => r.kind !== 'theme' && (r.name.toLowerCase().startsWith(low) || low.startsWith(r.name.toLowerCase())));
        if (hit) add(hit.id);
        else if (/\ball\b/.test(low) && /plugin|plug-in|effect/.test(low)) effects.forEach(add);
      }
    }
    return { id: `builtin:${slug(p.name)}`, name: p.name, builtin: true, components, theme };
  });
}

const UPDATE_FORM = /^Updated (.+) (\S+) -> (\S+)$/;

function seedJournals() {
  return M.activity.map((a, n) => {
    const m = UPDATE_FORM.exec(a.text);
    const row = m && [reaperRow, ...CAT].find((r) => r.name === m[1]);
    const undo = row ? { before: { [row.id]: m[2] }, after: { [row.id]: m[3] } } : null;
    return {
      id: `j-seed-${n + 1}`,
      time: a.time,
      installId: a.install,
      title: a.text.replaceAll(' -> ', ' → '),
      complete: true,
      undone: false,
      steps: m ? 6 : 14,
      canUndo: Boolean(a.undo && undo),
      undo,
    };
  });
}

const backupId = (label, created, kind) =>
  `${label.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-+|-+$/g, '')}_${created.slice(0, 19).replace('T', '_').replaceAll(':', '-')}` +
  `${kind === 'pre_restore' ? '_before-restore' : ''}.zip`;

function backupRow(inst, created, kind, size, files) {
  return {
    id: backupId(inst.label, created, kind),
    created,
    size,
    kind,
    label: kind === 'pre_restore' ? 'Before restore' : 'Manual backup',
    files,
    bytes: Math.round(size * 1.9),
    skipped: 0,
    verified: true,
  };
}

function seedBackups() {
  const samples = [
    ['2026-12-12T17:40:05Z', 'manual', 402_600_000, 5812],
    ['2026-12-01T08:12:44Z', 'pre_restore', 399_100_000, 5790],
    ['2026-11-20T19:03:10Z', 'manual', 396_800_000, 5644],
    ['2026-10-30T21:55:31Z', 'manual', 388_300_000, 5431],
  ];
  for (const i of S.installs) S.backups[i.id] = i.missing ? [] : samples.map(([c, k, s, f]) => backupRow(i, c, k, s, f));
}

seedInstalls();
S.profiles = seedProfiles();
S.journals = seedJournals();
seedBackups();

// ---------------------------------------------------------------- events

const listeners = new Map();

function emit(evt, payload) {
  for (const cb of [...(listeners.get(evt) ?? [])]) {
    try {
      cb(copy(payload));
    } catch (e) {
      console.error(`[mock] listener of ${evt} failed:`, e);
    }
  }
}

// ---------------------------------------------------------------- rows and status

function installOf(id) {
  const inst = S.installs.find((i) => i.id === id);
  if (!inst) fail('not_found', `Unknown installation: ${id}`);
  return inst;
}

function statusOf(instId, row) {
  if (S.foreign[instId]?.[row.id]) return 'foreign';
  const v = S.ver[instId]?.[row.id] ?? null;
  if (v === null) return 'not_installed';
  if (v === '?') return 'unknown';
  const c = cmpVer(v, row.online);
  return c < 0 ? 'update_available' : c > 0 ? 'newer_than_online' : 'up_to_date';
}

function componentRow(instId, row) {
  const { size: _size, ...rest } = row;
  const owner = S.foreign[instId]?.[row.id] ?? null;
  return {
    ...rest,
    installed: owner ? null : (S.ver[instId]?.[row.id] ?? null),
    status: statusOf(instId, row),
    pinned: S.pinned[instId]?.has(row.id) ?? false,
    owner,
  };
}

const updateRows = (instId) =>
  [reaperRow, ...CAT].filter((r) => statusOf(instId, r) === 'update_available' && !S.pinned[instId].has(r.id));

const installView = (i) => ({ ...i, reaperVersion: S.ver[i.id]?.reaper ?? null, updates: updateRows(i.id).length });

function overview({ installId }) {
  const inst = installOf(installId);
  const reaper = componentRow(inst.id, reaperRow);
  const components = CAT.map((r) => componentRow(inst.id, r));
  const all = [reaper, ...components];
  const count = (f) => all.filter(f).length;
  const counts = {
    upToDate: count((r) => r.status === 'up_to_date' || r.status === 'newer_than_online'),
    updates: count((r) => r.status === 'update_available' && !r.pinned),
    notInstalled: count((r) => r.status === 'not_installed'),
    unknown: count((r) => r.status === 'unknown'),
    total: all.length,
  };
  const base = count((r) => r.status !== 'not_installed') + count((r) => r.essential && r.status === 'not_installed');
  return {
    install: installView(inst),
    reaper,
    components,
    counts,
    health: base ? Math.round((counts.upToDate / base) * 100) : 0,
    sources: S.sources,
  };
}

// ---------------------------------------------------------------- plans

const ACTIONS = { install: 'Install', update: 'Update', remove: 'Remove', reinstall: 'Reinstall', repair: 'Verify & repair' };

function expand(instId, action, ids) {
  const entries = [];
  const warnings = [];
  const has = (id) => entries.some((e) => e.row.id === id);
  const installed = (id) => (S.ver[instId]?.[id] ?? null) !== null;
  for (const id of ids) {
    const row = rowById(id);
    if (!row) fail('not_found', `Unknown component: ${id}`);
    if (action === 'install' && row.group) {
      const missing = CAT.filter((r) => r.group === row.group && !installed(r.id) && !has(r.id));
      for (const r of missing) entries.push({ row: r, op: 'install' });
      if (!has(row.id)) entries.push({ row, op: 'install' });
      if (missing.length > 1 && ids.length === 1)
        warnings.push({ kind: 'group', component: row.id, text: `Installs the whole product "${row.groupTitle}" (${missing.length} packages).` });
    } else if (!has(row.id)) {
      entries.push({ row, op: action === 'update' && !installed(row.id) ? 'install' : action });
    }
  }
  if (action !== 'remove' && action !== 'repair') {
    for (const e of [...entries]) {
      for (const req of e.row.requires) {
        const r = rowById(req);
        if (!r || installed(r.id) || has(r.id)) continue;
        entries.unshift({ row: r, op: 'install' });
        warnings.push({ kind: 'dependency', component: r.id, text: `Added ${r.name}: required by ${e.row.name}.` });
      }
    }
  }
  return { entries, warnings };
}

const isWin = (inst) => (inst?.platform ?? 'win64').startsWith('win');
const joinPath = (inst, target) => {
  if (!inst) return target;
  const sep = isWin(inst) ? '\\' : '/';
  return `${inst.resourceDir}${sep}${target.replaceAll('/', sep)}`;
};
const step = (op, label, detail = null, host = null, bytes = null) => ({ op, label, detail, host, bytes });

function reaperSteps(inst, cur, options) {
  const file = `reaper${reaperRow.online.replace('.', '')}_x64-install.exe`;
  const portable = (inst?.kind ?? options.kind) === 'portable';
  const steps = [];
  if (cur && !portable) steps.push(step('backup', 'Back up reaper.ini', joinPath(inst, 'reaper.ini')));
  if (cur && portable) steps.push(step('backup', 'Back up the program folder', inst.programDir));
  const major = reaperRow.online.split('.')[0];
  steps.push(step('download', file, `https://${reaperRow.sourceHost}/files/${major}.x/${file}`, reaperRow.sourceHost, reaperRow.size));
  steps.push(
    isWin(inst)
      ? step('verify', 'Check the installer signature (publisher Cockos)', 'Authenticode')
      : step('verify', 'Check the archive checksum', 'Authenticode'),
  );
  const dir = inst?.programDir ?? options.dir ?? 'default folder';
  steps.push(
    step(
      'run_installer',
      portable ? 'Silent portable install' : 'Silent install (asks for administrator rights)',
      `${file} /S${portable ? ' /PORTABLE' : ''} /D=${dir}`,
    ),
  );
  steps.push(step('detect', 'Detect the REAPER version', 'Version resource of reaper.exe'));
  return steps;
}

function entrySteps(inst, entry, cur, firstPellwick) {
  const { row, op } = entry;
  const target = row.targets[0] ?? row.name;
  const file = lastSegment(target);
  const path = joinPath(inst, target);
  if (op === 'remove') {
    const steps = [step('backup', `Back up ${file}`, path), step('remove', `Remove ${file}`, path)];
    if (row.kind === 'theme') steps.push(step('registry_remove', `Remove the ReaPack entry for ${row.name}`, 'ReaPack/registry.db'));
    if (row.kind === 'script') steps.push(step('kb_script_remove', 'Remove the action', 'reaper-kb.ini'));
    return steps;
  }
  if (op === 'repair') {
    return [
      step('verify', `Check ${file} against the recorded hash`, path),
      step('download', `${file} (reload if changed)`, row.sourceHost, row.sourceHost, row.size),
      step('copy', `Restore ${file}`, path),
    ];
  }
  const steps = [
    step('download', file, `https://${row.sourceHost}/…/${file}`, row.sourceHost, row.size),
    step('verify', row.pellwick ? 'Check SHA-256 against the index' : 'Record SHA-256 in the journal'),
  ];
  if (cur && cur !== '?') steps.push(step('backup', `Back up ${file}`, path));
  steps.push(step('copy', isWin(inst) ? target.replaceAll('/', '\\') : target, path));
  if (row.kind === 'theme') return steps;
  steps.push(step('registry_upsert', `ReaPack entry ${row.name} ${row.online}`, 'ReaPack/registry.db'));
  if (row.kind === 'script' && !cur) steps.push(step('kb_script_add', 'Register the action', 'reaper-kb.ini'));
  if (firstPellwick) steps.push(step('ini_set', 'Enable the Pellwick remote in ReaPack', 'reapack.ini [remotes]'));
  return steps;
}

function makePlan(inst, title, entries, options = {}) {
  const steps = [];
  const warnings = [];
  let firstPellwick = true;
  for (const e of entries) {
    const cur = inst ? (S.ver[inst.id]?.[e.row.id] ?? null) : null;
    if (e.row.id === 'reaper') {
      steps.push(...reaperSteps(inst, cur, options));
      if (cur && inst.kind === 'standard' && isWin(inst))
        warnings.push({ kind: 'no_undo', component: 'reaper', text: 'The REAPER installer for a standard installation cannot be undone. reaper.ini is backed up first.' });
      continue;
    }
    const owner = inst && S.foreign[inst.id]?.[e.row.id];
    if (owner && e.op !== 'remove' && e.op !== 'repair')
      warnings.push({ kind: 'foreign', component: e.row.id, text: `${lastSegment(e.row.targets[0] ?? e.row.name)} belongs to ${owner}. It will be replaced and taken over.` });
    const withRemote = e.row.pellwick && e.row.kind !== 'theme' && firstPellwick && !['remove', 'repair'].includes(e.op);
    steps.push(...entrySteps(inst, e, cur, withRemote));
    if (withRemote) firstPellwick = false;
  }
  if (steps.length) steps.push(step('journal', 'Write the journal (undo information)'));
  steps.push(...(options.extraSteps ?? []));
  const downloadBytes = Math.round(steps.reduce((n, s) => n + (s.op === 'download' ? (s.bytes ?? 0) : 0), 0));
  let blocked = null;
  if (inst?.missing) blocked = 'The installation folder is not reachable. Locate it in Settings → Installations.';
  else if (inst?.running) blocked = 'REAPER is running for this installation. Close REAPER, then plan again.';
  else if (S.settings.offline && downloadBytes > 0) blocked = 'Offline mode is on, so nothing can be downloaded. Turn it off in Settings → Network.';
  else if (!steps.length) blocked = 'Nothing to do.';
  if (S.settings.channel === 'pre')
    warnings.push({ kind: 'channel', component: null, text: 'Pre-release channel: pre-release versions may be installed.' });
  for (const w of options.warnings ?? []) warnings.unshift(w);
  const hosts = [...new Set(steps.map((s) => s.host).filter(Boolean))];
  const plan = {
    id: `plan-${next()}`,
    installId: inst?.id ?? 'new',
    title,
    components: entries.map((e) => e.row.id),
    steps,
    warnings,
    downloadBytes,
    hosts,
    blocked,
  };
  S.plans[plan.id] = { plan, entries, inst: inst?.id ?? null, options };
  return plan;
}

function planAction({ installId, action, ids = [] }) {
  const inst = installOf(installId);
  if (!ids.length) fail('other', 'Nothing selected.');
  if (action === 'remove' && ids.includes('reaper')) fail('unsupported', 'REAPER itself is not removed by the manager.');
  const { entries, warnings } = expand(inst.id, action, ids);
  const verb = ACTIONS[action] ?? action;
  const title = entries.length === 1 ? `${verb} ${entries[0].row.name}` : `${verb} ${entries.length} components`;
  return makePlan(inst, title, entries, { warnings: [...warnings].reverse() });
}

function planUpdateAll({ installId, includeUnknown }) {
  const inst = installOf(installId);
  const entries = [];
  const warnings = [];
  for (const r of [reaperRow, ...CAT]) {
    const st = statusOf(inst.id, r);
    const pinned = S.pinned[inst.id].has(r.id);
    if (st === 'update_available' && pinned)
      warnings.push({ kind: 'pinned', component: r.id, text: `${r.name} is pinned and stays on its version.` });
    else if (st === 'update_available') entries.push({ row: r, op: 'update' });
    else if (st === 'unknown' && includeUnknown && !pinned) entries.push({ row: r, op: 'reinstall' });
  }
  return makePlan(inst, entries.length ? `Update all (${entries.length})` : 'Update all', entries, { warnings: warnings.reverse() });
}

function planProfile({ installId, profileId }) {
  const inst = installOf(installId);
  const profile = S.profiles.find((p) => p.id === profileId);
  if (!profile) fail('not_found', 'Profile not found.');
  const wanted = [...profile.components, ...(profile.theme ? [themeRow.id] : [])]
    .map(rowById)
    .filter((r) => r && !S.pinned[inst.id].has(r.id))
    .filter((r) => ['not_installed', 'update_available'].includes(statusOf(inst.id, r)));
  const missing = wanted.filter((r) => r.id !== 'reaper' && statusOf(inst.id, r) === 'not_installed').map((r) => r.id);
  const { entries, warnings } = missing.length ? expand(inst.id, 'install', missing) : { entries: [], warnings: [] };
  for (const r of [...wanted].reverse())
    if (statusOf(inst.id, r) === 'update_available' && !entries.some((e) => e.row.id === r.id)) entries.unshift({ row: r, op: 'update' });
  const deps = warnings.filter((w) => w.kind === 'dependency').reverse();
  return makePlan(inst, `Profile: ${profile.name}`, entries, { warnings: deps });
}

function newInstallPlan({ kind, dir, components = [], theme, workspace }) {
  const entries = [{ row: reaperRow, op: 'install' }];
  const has = (id) => entries.some((e) => e.row.id === id);
  for (const id of components) {
    const row = rowById(id);
    if (!row || row.kind === 'theme' || has(row.id)) continue;
    entries.push({ row, op: 'install' });
    if (row.group) for (const r of CAT.filter((x) => x.group === row.group && !has(x.id))) entries.push({ row: r, op: 'install' });
  }
  for (const e of entries.slice(1)) {
    for (const req of e.row.requires) {
      const r = rowById(req);
      if (r && !has(r.id)) entries.splice(1, 0, { row: r, op: 'install' });
    }
  }
  if (theme) entries.push({ row: themeRow, op: 'install' });
  const text =
    kind === 'portable'
      ? `A portable REAPER is created in ${dir || S.settings.defaultPortableDir}. Nothing outside this folder is changed.`
      : 'A standard REAPER installation is created. Windows asks for administrator rights once.';
  const extraSteps =
    theme && workspace
      ? [
          step('ini_set', 'Set reaper-menu.ini item_0 … (Pellwick toolbar)', 'reaper-menu.ini [Floating toolbar 1]'),
          step('ini_set', 'Dock the toolbar on top, mixer left, master right', 'reaper.ini [REAPER] dockermode0=2 dockersel0=toolbar:1, dockersel1=mixer, dockersel2=mastermixer'),
        ]
      : [];
  return makePlan(null, `New ${kind} installation`, entries, {
    kind,
    dir,
    warnings: [{ kind: 'new_install', component: null, text }],
    extraSteps,
  });
}

function planRepoToReapack({ repoId }) {
  const repo = REPOS.find((r) => r.id === repoId);
  if (!repo) fail('not_found', 'repository');
  const plan = {
    id: `p${next()}`,
    installId: null,
    title: `Add ${repo.name} to ReaPack`,
    components: [],
    steps: [step('reapack_remote', `Add ReaPack repository ${repo.name}`)],
    warnings: [],
    downloadBytes: 0,
    hosts: [],
    unapprovedHosts: [],
    blocked: null,
  };
  S.plans[plan.id] = { plan, entries: [], inst: null, options: {} };
  return plan;
}

// ---------------------------------------------------------------- apply and undo

const mb = (bytes) => `${(bytes / 1_000_000).toFixed(1)} MB`;

async function runSteps(plan, dryRun) {
  const count = plan.steps.length;
  let done = 0;
  let cancelled = false;
  let bytesBefore = 0;
  for (let i = 0; i < count; i++) {
    const s = plan.steps[i];
    const pct = (k) => Math.min(100, Math.round((100 * (i + k)) / count));
    const base = { planId: plan.id, index: i, count, label: s.label };
    if (s.op === 'download' && s.bytes) {
      const ticks = Math.min(12, Math.max(2, Math.round(s.bytes / 1_400_000)));
      for (let t = 1; t <= ticks; t++) {
        await sleep(dryRun ? 25 : 80);
        const log = t === 1 ? `GET ${s.detail ?? s.label}` : '';
        emit('progress', { ...base, percent: pct(t / ticks), bytesDone: Math.round(bytesBefore + (s.bytes * t) / ticks), log });
      }
      bytesBefore += s.bytes;
      emit('progress', { ...base, percent: pct(1), bytesDone: Math.round(bytesBefore), log: `  200 OK · ${mb(s.bytes)}` });
    } else {
      await sleep(dryRun ? 40 : s.op === 'run_installer' ? 1060 : 160);
      const log = `${s.op.padEnd(16)} ${s.label}${s.detail ? `  [${s.detail}]` : ''}${dryRun ? '  … would' : '  … done'}`;
      emit('progress', { ...base, percent: pct(1), bytesDone: Math.round(bytesBefore), log });
    }
    done = i + 1;
    if (S.cancel) {
      cancelled = i < count - 1;
      break;
    }
  }
  return { done, cancelled };
}

function addNewInstall(options) {
  const n = next();
  const portable = options.kind === 'portable';
  const dir = options.dir || (portable ? S.settings.defaultPortableDir : 'C:\\Program Files\\REAPER (x64)');
  const inst = {
    id: `inst-${n}`,
    label: portable ? `${lastSegment(dir)} (Portable)` : 'REAPER (Standard, new)',
    kind: portable ? 'portable' : 'standard',
    platform: 'win64',
    programDir: dir,
    resourceDir: portable ? dir : 'C:\\Users\\Mira\\AppData\\Roaming\\REAPER',
    missing: false,
    running: false,
  };
  registerInstall(inst);
  return inst;
}

function registerInstall(inst) {
  S.installs.push(inst);
  S.ver[inst.id] = {};
  S.foreign[inst.id] = {};
  S.pinned[inst.id] = new Set();
  S.backups[inst.id] = [];
}

function blockCode(reg) {
  const inst = reg.inst && S.installs.find((i) => i.id === reg.inst);
  if (inst?.running) return 'reaper_running';
  if (S.settings.offline) return 'offline';
  if (inst?.missing) return 'not_found';
  return 'other';
}

async function applyPlan({ planId, dryRun }) {
  const reg = S.plans[planId];
  if (!reg) fail('not_found', 'The plan has expired. Please plan again.');
  if (S.running) fail('other', 'Another plan is running.');
  if (reg.plan.blocked) fail(blockCode(reg), reg.plan.blocked);
  S.running = planId;
  S.cancel = false;
  let run;
  try {
    run = await runSteps(reg.plan, dryRun);
  } finally {
    S.running = null;
  }
  const { plan } = reg;
  const count = plan.steps.length;
  if (dryRun) {
    emit('apply_done', { planId, ok: true, error: null, journalId: null });
    return {
      id: `dry-${next()}`,
      time: localTime(),
      installId: plan.installId,
      title: `Dry run: ${plan.title}`,
      complete: !run.cancelled,
      undone: false,
      steps: run.done,
      canUndo: false,
    };
  }
  const inst = reg.inst ? S.installs.find((i) => i.id === reg.inst) : plan.installId === 'new' ? addNewInstall(reg.options) : null;
  const changed = run.cancelled ? reg.entries.slice(0, Math.floor((run.done / count) * reg.entries.length)) : reg.entries;
  const before = {};
  const after = {};
  if (inst) {
    const ver = S.ver[inst.id];
    for (const { row, op } of changed) {
      before[row.id] = ver[row.id] ?? null;
      if (op === 'remove') ver[row.id] = null;
      else if (op === 'repair') ver[row.id] = ver[row.id] === '?' ? row.online : (ver[row.id] ?? null);
      else {
        ver[row.id] = row.online;
        delete S.foreign[inst.id][row.id];
      }
      after[row.id] = ver[row.id];
    }
  }
  const canUndo = Boolean(reg.inst && inst && changed.length);
  const journal = {
    id: `j-${next()}`,
    time: localTime(),
    installId: inst?.id ?? plan.installId,
    title: run.cancelled ? `${plan.title} (cancelled)` : plan.title,
    complete: !run.cancelled,
    undone: false,
    steps: run.done,
    canUndo,
    undo: canUndo ? { before, after } : null,
  };
  S.journals.unshift(journal);
  delete S.plans[planId];
  emit(
    'apply_done',
    run.cancelled
      ? {
          planId,
          ok: false,
          error: { code: 'other', message: `Cancelled after step ${run.done} of ${count}. Finished steps are in the journal and can be undone.` },
          journalId: journal.id,
        }
      : { planId, ok: true, error: null, journalId: journal.id },
  );
  return publicJournal(journal);
}

const publicJournal = ({ undo: _undo, ...j }) => j;

async function undoJournal({ installId, journalId }) {
  const j = S.journals.find((x) => x.id === journalId && x.installId === installId);
  if (!j) fail('not_found', 'Journal not found.');
  if (!j.canUndo || j.undone || !j.undo) fail('other', 'This change cannot be undone.');
  if (S.running) fail('other', 'A plan is running.');
  const inst = installOf(installId);
  await sleep(500);
  let reverted = 0;
  const skipped = [];
  for (const [id, was] of Object.entries(j.undo.before)) {
    const row = rowById(id);
    const name = row?.name ?? id;
    const now = S.ver[inst.id][id] ?? null;
    if (id === 'reaper' && inst.kind === 'standard') skipped.push(`${name}: the standard installer cannot be undone`);
    else if (now !== (j.undo.after[id] ?? null)) skipped.push(`${name}: changed since (now ${now ?? 'not installed'})`);
    else {
      S.ver[inst.id][id] = was;
      reverted++;
    }
  }
  j.undone = true;
  j.canUndo = false;
  return { reverted, skipped };
}

// ---------------------------------------------------------------- backups

const BUSY = 'another plan or backup is already running';

async function runPhase(installId, phase, total, bytes) {
  for (let k = 1; k <= 24; k++) {
    if (S.cancel) {
      S.cancel = false;
      fail('cancelled', 'cancelled');
    }
    await sleep(55);
    emit('backup_progress', {
      installId,
      phase,
      done: Math.round((total * k) / 24),
      total,
      bytesDone: Math.round((bytes * k) / 24),
      bytesTotal: bytes,
    });
  }
}

async function exclusive(id, body) {
  if (S.running) fail('unsupported', BUSY);
  S.running = id;
  S.cancel = false;
  try {
    return await body();
  } finally {
    S.running = null;
  }
}

function listBackups({ installId }) {
  const inst = installOf(installId);
  const items = [...S.backups[inst.id]].sort((a, b) => (a.created < b.created ? 1 : a.created > b.created ? -1 : 0));
  const dir = String(S.settings.backupDir ?? '').trim();
  return { items, dir: dir || DEFAULT_BACKUP_DIR, isDefault: !dir, totalBytes: items.reduce((n, b) => n + b.size, 0) };
}

const nowUtc = () => new Date().toISOString().replace(/\.\d+Z$/, 'Z');

function createBackup({ installId }) {
  const inst = installOf(installId);
  return exclusive(inst.id, async () => {
    await runPhase(inst.id, 'backup', 5848, 780_000_000);
    const row = backupRow(inst, nowUtc(), 'manual', 413_200_000, 5848);
    S.backups[inst.id].unshift(row);
    return row;
  });
}

function restoreBackup({ installId, backupId: id }) {
  const inst = installOf(installId);
  if (inst.running) fail('reaper_running', 'REAPER is running (pid 4128); close it first');
  const b = S.backups[inst.id].find((x) => x.id === id);
  if (!b) fail('not_found', 'backup not found');
  return exclusive(inst.id, async () => {
    const safety = backupRow(inst, nowUtc(), 'pre_restore', 413_400_000, 5848);
    S.backups[inst.id].unshift(safety);
    await runPhase(inst.id, 'restore', b.files, b.bytes);
    return { restored: b.files, failed: [], safety };
  });
}

function deleteBackup({ installId, backupId: id }) {
  const inst = installOf(installId);
  const list = S.backups[inst.id];
  const at = list.findIndex((x) => x.id === id);
  if (at < 0) fail('not_found', 'backup not found');
  list.splice(at, 1);
}

// ---------------------------------------------------------------- repositories and browsing

const repo = (id, name, url, origin, packages, extra) => ({
  id,
  name,
  url,
  host: new URL(url).host,
  enabled: true,
  origin,
  removable: origin === 'user',
  approved: true,
  packages,
  ok: true,
  error: null,
  fetchedAt: minutesAgo(3),
  ...extra,
});

const REPOS = [
  repo('repo-pellwick', 'Pellwick', `https://${RAW}/pellwick/scripts/main/index.xml`, 'builtin', 10),
  repo('repo-reateam-scripts', 'ReaTeam Scripts', 'https://github.com/ReaTeam/ReaScripts/raw/master/index.xml', 'reapack', 1432),
  repo('repo-reateam-jsfx', 'ReaTeam JSFX', 'https://github.com/ReaTeam/JSFX/raw/master/index.xml', 'reapack', 214),
  repo('repo-reateam-themes', 'ReaTeam Themes', 'https://github.com/ReaTeam/Themes/raw/master/index.xml', 'reapack', 37),
  repo('repo-lumen-tools', 'Lumen Tools', 'https://github.com/lumen-tools/reapack/raw/main/index.xml', 'reapack', 0, {
    enabled: false,
    ok: null,
    fetchedAt: null,
  }),
  repo('repo-new0', 'Example scripts', 'https://scripts.example.org/index.xml', 'user', 0, { ok: false, error: 'HTTP 404' }),
];

const KNOWN_HOSTS = [GH, RAW, 'reapack.com'];

function addRepo({ url, name, approveHost }) {
  let u;
  try {
    u = new URL(String(url ?? '').trim());
  } catch {
    fail('other', 'not a valid address');
  }
  if (!String(url).trim().startsWith('https://') || u.username || u.password || u.port)
    fail('unsupported', 'Use a plain https address without user name, password or port.');
  if (REPOS.some((r) => r.url === u.href)) fail('other', 'This repository is already in the list.');
  const known = KNOWN_HOSTS.includes(u.host) || REPOS.some((r) => r.approved && r.host === u.host);
  if (!known && !approveHost) fail('host_not_allowed', `host not allowed: ${u.host}`);
  REPOS.push(repo(`repo-new${next()}`, String(name ?? '').trim() || u.host, u.href, 'user', 0, { fetchedAt: nowUtc() }));
  return REPOS;
}

function repoById(id) {
  const r = REPOS.find((x) => x.id === id);
  if (!r) fail('not_found', 'repository');
  return r;
}

const MOCK_PKG_NAMES = [
  ['Trim item edges', 'script', 'Items Editing', 'Trims the edges of the selected items'],
  ['Set items rate by semitones', 'script', 'Items Properties', "Changes the selected items' rate by semitones"],
  ['Soft clipper', 'effect', 'Dynamics', 'Gentle saturation before the limiter'],
  ['Night desk', 'theme', 'Themes', 'Dark theme with large meters'],
  ['Region list export', 'script', 'Regions', 'Writes the region list to a text file'],
  ['Drum map presets', 'data', 'MIDI Editor', 'Note names for common drum kits'],
  ['Tape delay', 'effect', 'Delay', 'Delay with wow and flutter'],
  ['German interface', 'lang_pack', 'Language Packs', 'Translation of the menus'],
  ['Select items under cursor', 'script', 'Items Editing', 'Selects every item under the edit cursor'],
  ['Stereo width', 'effect', 'Stereo', 'Mid/side width control'],
  ['Render queue helper', 'script', 'Rendering', 'Adds the project to the render queue'],
  ['Paper light', 'theme', 'Themes', 'Light theme with flat buttons'],
  ['Track template picker', 'script', 'Tracks', 'Inserts a track template from a list'],
  ['Noise gate', 'effect', 'Dynamics', 'Gate with hysteresis'],
  ['Chord symbols', 'data', 'MIDI Editor', 'Chord names for the notation view'],
  ['Toggle mixer docking', 'script', 'Mixer', 'Docks or floats the mixer'],
  ['Spectral tilt', 'effect', 'EQ', 'Tilts the spectrum around a pivot'],
  ['French interface', 'lang_pack', 'Language Packs', 'Traduction des menus'],
  ['Marker from clipboard', 'script', 'Markers', 'Adds a marker named from the clipboard'],
  ['Bus limiter', 'effect', 'Dynamics', 'Look-ahead limiter'],
  ['Colour by folder', 'script', 'Tracks', 'Colours child tracks like their folder'],
  ['Key map sample', 'data', 'Key Maps', 'An example key map'],
  ['Glide arpeggiator', 'effect', 'MIDI', 'Arpeggiator with glide'],
  ['Normalize takes', 'script', 'Items Properties', 'Normalizes every take of the selected items'],
];
const MOCK_FEED = ['ReaTeam Scripts', 'ReaTeam JSFX', 'ReaTeam Scripts', 'ReaTeam Themes', 'Pellwick', 'ReaTeam Scripts', 'ReaTeam JSFX', 'Pellwick'];

const BROWSE = MOCK_PKG_NAMES.map(([name, kind, category, description], n) => {
  const repoName = MOCK_FEED[n % MOCK_FEED.length];
  const online = `1.${(3 * n) % 9}.${(7 * n) % 5}`;
  const installed = n % 6 === 0 ? '1.0.0' : n % 6 === 1 || n % 6 === 4 ? online : null;
  const status = !installed ? 'not_installed' : cmpVer(installed, online) === 0 ? 'up_to_date' : 'update_available';
  return {
    id: `pkg:${repoName}/${category}/${name}.lua`,
    name,
    repo: repoName,
    category,
    kind,
    description,
    online,
    installed,
    status,
    homepage: 'https://forum.example.org/reaper',
    pinned: false,
    pellwick: false,
  };
});

const facet = (rows, key) =>
  [...rows.reduce((m, r) => m.set(r[key], (m.get(r[key]) ?? 0) + 1), new Map())]
    .map(([k, count]) => ({ key: k, count }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

const statusRank = (r) => (r.status === 'update_available' ? 0 : r.installed ? 1 : 2);

function browsePackages({ installId, query = {} }) {
  installOf(installId);
  const words = String(query.text ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  const hits = BROWSE.filter((p) => {
    const hay = `${p.name} ${p.repo} ${p.category} ${p.description}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
  const rows = hits
    .filter((p) => !query.repo || p.repo === query.repo)
    .filter((p) => !query.kind || p.kind === query.kind)
    .filter((p) => {
      if (!query.status) return true;
      if (query.status === 'updates') return p.status === 'update_available';
      if (query.status === 'installed') return Boolean(p.installed);
      return p.status === 'not_installed';
    })
    .sort((a, b) => statusRank(a) - statusRank(b) || a.name.localeCompare(b.name));
  const offset = query.offset ?? 0;
  return {
    total: rows.length,
    rows: rows.slice(offset, offset + (query.limit ?? 100)),
    repos: facet(hits, 'repo'),
    kinds: facet(hits, 'kind'),
    installed: BROWSE.filter((p) => p.installed).length,
    updates: BROWSE.filter((p) => p.status === 'update_available').length,
  };
}

// ---------------------------------------------------------------- settings, profiles, notes

function setSettings({ settings = {} }) {
  const s = { ...S.settings, ...settings };
  if (s.channel !== 'stable' && s.channel !== 'pre') fail('other', 'Invalid channel.');
  const keep = Math.round(Number(s.keepBackups));
  s.keepBackups = Number.isFinite(keep) && keep !== 0 ? Math.min(200, Math.max(1, keep)) : 1;
  S.settings = s;
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
  } catch {
    // Blocked storage only means the settings last until the reload.
  }
  return s;
}

function setNote({ key, note, rating }) {
  const k = String(key ?? '').trim();
  const text = String(note ?? '').trim();
  if (!k) fail('unsupported', 'The note belongs to an unknown entry.');
  if (text.length > 2000) fail('unsupported', 'The note is too long (at most 2000 characters).');
  if (!text && !rating) delete S.notes[k];
  else S.notes[k] = { note: text, rating: Math.round(Number(rating) || 0) };
  return S.notes;
}

function saveProfile({ profile = {} }) {
  const name = String(profile.name ?? '').trim();
  if (!name) fail('other', 'The profile needs a name.');
  const id = profile.id || `user:${slug(name)}-${next()}`;
  if (S.profiles.some((p) => p.id === id && p.builtin)) fail('unsupported', 'Built-in profiles cannot be changed.');
  const p = { id, name, builtin: false, components: [...(profile.components ?? [])], theme: Boolean(profile.theme) };
  const at = S.profiles.findIndex((x) => x.id === id);
  if (at >= 0) S.profiles[at] = p;
  else S.profiles.push(p);
  return S.profiles;
}

function deleteProfile({ id }) {
  const p = S.profiles.find((x) => x.id === id);
  if (!p) fail('not_found', 'Profile not found.');
  if (p.builtin) fail('unsupported', 'Built-in profiles cannot be deleted.');
  S.profiles = S.profiles.filter((x) => x.id !== id);
  return S.profiles;
}

// ---------------------------------------------------------------- installations

function addInstall({ dir, label }) {
  if (!dir) fail('other', 'No folder given.');
  if (S.installs.some((i) => i.programDir === dir || i.resourceDir === dir)) fail('other', 'This folder is already in the list.');
  const inst = {
    id: `inst-${next()}`,
    label: String(label ?? '').trim() || `${lastSegment(dir)} (Portable)`,
    kind: 'portable',
    platform: 'win64',
    programDir: dir,
    resourceDir: dir,
    missing: false,
    running: false,
  };
  registerInstall(inst);
  S.ver[inst.id].reaper = reaperRow.online;
  return installView(inst);
}

function renameInstall({ id, label }) {
  const inst = installOf(id);
  const text = String(label ?? '').trim();
  if (!text) fail('other', 'The name must not be empty.');
  inst.label = text;
  return installView(inst);
}

function relocateInstall({ id, dir }) {
  const inst = installOf(id);
  if (!dir) fail('other', 'No folder given.');
  Object.assign(inst, { programDir: dir, resourceDir: dir, missing: false });
  return installView(inst);
}

async function refreshSources({ force }) {
  await sleep(force ? 900 : 300);
  S.sources = S.sources.map((s) =>
    S.settings.offline
      ? { ...s, ok: false, fromCache: true, error: 'Offline mode — using the cached copy' }
      : { ...s, fetchedAt: nowUtc(), ok: true, error: null, fromCache: false },
  );
  emit('sources_updated', S.sources);
  return S.sources;
}

const APP_INFO = {
  version: '1.4.4',
  platform: 'win64',
  installKind: 'winPortable',
  installKindLabel: 'Portable (single exe)',
  portable: true,
  dataDir: 'C:\\Users\\Mira\\AppData\\Roaming\\Pellwick\\Orvenast',
  cacheDir: 'C:\\Users\\Mira\\AppData\\Local\\Pellwick\\Orvenast\\cache',
  allowedHosts: [
    'www.reaper.fm',
    'reaper.fm',
    'dlcf.reaper.fm',
    'github.com',
    'api.github.com',
    'objects.githubusercontent.com',
    'raw.githubusercontent.com',
    'pellwick.example',
    'www.pellwick.example',
    'downloads.pellwick.example',
  ],
};

const HANDLERS = {
  app_info: () => APP_INFO,
  app_update_check: () => ({
    current: '1.4.4',
    latest: '1.4.4',
    available: false,
    kind: 'winPortable',
    kindLabel: 'Portable (single exe)',
    portable: true,
    strategy: 'replaceFile',
    pending: false,
    file: null,
  }),
  app_update_install: () => ({ restart: false }),
  list_installs: () => S.installs.map(installView),
  add_install: addInstall,
  rename_install: renameInstall,
  remove_install: ({ id }) => {
    installOf(id);
    S.installs = S.installs.filter((i) => i.id !== id);
  },
  relocate_install: relocateInstall,
  overview,
  catalog: () =>
    S.installs.length
      ? (({ reaper, components }) => [reaper, ...components].map((r) => ({ ...r, installed: null, status: 'not_installed', pinned: false, owner: null })))(
          overview({ installId: S.installs[0].id }),
        )
      : [],
  refresh_sources: refreshSources,
  plan_action: planAction,
  plan_update_all: planUpdateAll,
  plan_profile: planProfile,
  new_install_plan: newInstallPlan,
  plan_repo_to_reapack: planRepoToReapack,
  apply_plan: applyPlan,
  cancel_apply: () => {
    if (S.running) S.cancel = true;
  },
  list_journals: ({ installId }) => S.journals.filter((j) => j.installId === installId).map(publicJournal),
  undo_journal: undoJournal,
  set_pinned: ({ installId, id, pinned }) => {
    const inst = installOf(installId);
    if (pinned) S.pinned[inst.id].add(id);
    else S.pinned[inst.id].delete(id);
  },
  get_settings: () => S.settings,
  set_settings: setSettings,
  list_profiles: () => S.profiles,
  list_notes: () => S.notes,
  set_note: setNote,
  save_profile: saveProfile,
  delete_profile: deleteProfile,
  list_repos: () => REPOS,
  add_repo: addRepo,
  set_repo_enabled: ({ id, enabled }) => {
    repoById(id).enabled = Boolean(enabled);
    return REPOS;
  },
  remove_repo: ({ id }) => {
    const at = REPOS.findIndex((r) => r.id === id && r.removable);
    if (at < 0) fail('unsupported', 'Only repositories added in the manager can be removed here.');
    REPOS.splice(at, 1);
    return REPOS;
  },
  reapack_repo_ids: () => ({ available: true, ids: REPOS.filter((r) => r.origin !== 'user').map((r) => r.id) }),
  browse_packages: browsePackages,
  list_backups: listBackups,
  create_backup: createBackup,
  restore_backup: restoreBackup,
  delete_backup: deleteBackup,
  open_path: ({ path }) => console.log(`[mock] open_path ${path}`),
  launch_reaper: ({ installId }) => console.log(`[mock] launch_reaper ${installId}`),
  open_url: ({ url }) => {
    if (!String(url).startsWith('https://')) fail('host_not_allowed', 'only https links can be opened');
    console.log(`[mock] open_url ${url}`);
  },
  pick_folder: async () => {
    await sleep(150);
    return `D:\\REAPER-Portable-${next()}`;
  },
};

async function invoke(cmd, args) {
  const handler = Object.hasOwn(HANDLERS, cmd) ? HANDLERS[cmd] : null;
  if (!handler) throw { code: 'unsupported', message: `Unknown command: ${cmd}` };
  if (cmd !== 'apply_plan') await sleep(60 + Math.random() * 90);
  try {
    return copy(await handler(args ?? {}));
  } catch (e) {
    if (e && typeof e === 'object' && typeof e.code === 'string' && typeof e.message === 'string') throw { code: e.code, message: e.message };
    throw { code: 'other', message: e?.message ?? String(e) };
  }
}

async function listen(evt, cb) {
  if (!listeners.has(evt)) listeners.set(evt, []);
  listeners.get(evt).push(cb);
  return () => {
    const list = listeners.get(evt);
    const at = list.indexOf(cb);
    if (at >= 0) list.splice(at, 1);
  };
}

export const backend = { mock: true, invoke, listen };
