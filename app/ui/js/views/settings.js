// The settings subpages, the program-update check and two actions every page
// uses: showing a folder and opening the setup assistant.
import * as api from '../api.js';
import { S, changed, curInstall, refreshAll, selectInstall } from '../store.js';
import { act, applyMotion, askActions, errToast, onChangeOf, onInputOf, toast } from '../ui.js';
import { openFolder } from '../rows.js';
import { openWizard } from '../wizard.js';
import { $, I, ago, esc, fmtTime, instLed, joinPath, platLabel, plural } from '../util.js';
import { pageHead } from './common.js';

export const SETTINGS_PAGES = [
  { id: 'general', label: 'General', icon: 'general', sub: 'Update channel, start behaviour, tooltips and motion' },
  { id: 'installations', label: 'Installations', icon: 'installs', sub: 'All REAPER installations known to the manager' },
  { id: 'sources', label: 'Sources', icon: 'sources', sub: 'Official sources, their state and the host allow-list' },
  { id: 'network', label: 'Network', icon: 'network', sub: 'Offline mode and proxy' },
  { id: 'backups', label: 'Backups & Undo', icon: 'backup', sub: 'How long backups are kept, and where journals live' },
  { id: 'about', label: 'About', icon: 'about', sub: 'Version, licenses and data folders' },
];

const DRAFT_PAGES = new Set(['general', 'network', 'backups']);
const KEEP_MIN = 1;
const KEEP_MAX = 200;

const UPD_WAY = {
  runInstaller: 'The new setup runs silently and the app restarts. Your settings and installations stay.',
  replaceFile:
    'This copy is portable: the file is replaced by the new one and the app restarts. Nothing else on the computer changes.',
  openFile: 'The new file opens in your system installer and you confirm there. The app stays open until you do.',
};

export function strategyOf(kind) {
  if (kind === 'winInstaller') return 'runInstaller';
  if (kind === 'winMsi' || kind === 'linuxDeb' || kind === 'macApp') return 'openFile';
  return 'replaceFile';
}

// ---------------------------------------------------------------- draft

function draft() {
  S.ui.setDraft ??= { ...S.settings };
  return S.ui.setDraft;
}

// The backup folder is changed on the Backups page at once, outside the
// draft: it never makes the draft dirty and a save sends the folder of that
// moment, so an open draft cannot put an old folder back.
const comparable = (s) => JSON.stringify({ ...s, backupDir: null });

function dirty() {
  return !!S.ui.setDraft && comparable(S.ui.setDraft) !== comparable(S.settings);
}

function syncBar() {
  $('#saveBar')?.classList.toggle('on', dirty());
}

export function keepValue(text) {
  const n = Number.parseInt(String(text), 10);
  if (Number.isNaN(n)) return KEEP_MIN;
  return Math.min(KEEP_MAX, Math.max(KEEP_MIN, n));
}

// ---------------------------------------------------------------- building blocks

const sec = (title, desc, body) =>
  `<section class="set-sec"><div><h3>${title}</h3>${desc ? `<p class="sd">${desc}</p>` : ''}</div><div class="set-body">${body}</div></section>`;

const seg = (key, value, opts) =>
  `<div class="seg">${opts
    .map(
      ([v, label, tip]) =>
        `<button type="button" class="${v === value ? 'on' : ''}" data-act="set-seg" data-key="${key}" data-val="${v}" data-tip="${esc(tip)}">${label}</button>`,
    )
    .join('')}</div>`;

const sw = (key, value, label, tip) =>
  `<label class="chk" data-tip="${esc(tip)}"><input type="checkbox" class="switch" data-change="set-sw" data-key="${key}"${value ? ' checked' : ''}>${label}</label>`;

const hint = (text) => `<p class="hint">${text}</p>`;

function general() {
  const d = draft();
  const upd = {
    off: 'No check at start. You can still check by hand under About.',
    auto: 'The new version is downloaded in the background and installed at the next start. Where the system has to confirm (MSI, .deb, disk image), you are asked instead.',
  };
  return (
    sec(
      'Update channel',
      'Which versions count as “online”.',
      seg('channel', d.channel, [
        ['stable', 'Stable', 'Only release versions'],
        ['pre', 'Pre-release', 'Include pre-releases (REAPER +dev/rc, extension betas)'],
      ]) + hint(d.channel === 'pre' ? 'Pre-releases can be unstable. Plans show a warning.' : 'Recommended.'),
    ) +
    sec('Start', '', sw('checkOnStart', d.checkOnStart, 'Check the sources when the app starts', 'Reads the official sources once at start (no downloads)')) +
    sec(
      'App updates',
      'Updates of Orvenast itself. REAPER and the extensions are handled by the plans.',
      seg('updateMode', d.updateMode, [
        ['off', 'Off', 'Never check for a new version'],
        ['notify', 'Notify', 'Check at start and show a button. Nothing is installed without a click'],
        ['auto', 'Automatic', 'Check at start, download in the background and install when the app starts next time'],
      ]) + hint(upd[d.updateMode] ?? 'Recommended. A button appears when a new version is out.'),
    ) +
    sec('Tooltips', 'Short explanations on every control.', sw('tooltips', d.tooltips, 'Show tooltips', 'Turn the hover explanations on or off')) +
    sec(
      'Motion',
      'Animated traces, gauge and transitions.',
      seg('reducedMotion', d.reducedMotion, [
        ['system', 'System', 'Follow the operating system setting'],
        ['reduced', 'Reduced', 'No animations'],
        ['full', 'Full', 'Always animate'],
      ]),
    )
  );
}

function network() {
  const d = draft();
  return (
    sec('Offline mode', 'Use only the cached source data. Plans that need downloads are blocked.', sw('offline', d.offline, 'Work offline', 'No network access at all')) +
    sec(
      'Proxy',
      'Leave empty to use env/system proxies.',
      `<input class="inp mono" type="text" data-input="set-text" data-key="proxy" value="${esc(d.proxy)}" spellcheck="false" ` +
        'placeholder="http://proxy.example:8080" data-tip="HTTP(S) proxy URL; empty = env/system proxies">' +
        hint('Only the hosts on the built-in allow-list are contacted (Settings → Sources).'),
    )
  );
}

export function journalDir(inst) {
  return inst ? joinPath(inst, inst.resourceDir, 'Orvenast/journal') : '';
}

function backups() {
  const d = draft();
  const cur = curInstall();
  const jd = journalDir(cur);
  return (
    sec(
      'Keep backups',
      'Backups belong to journals; older ones are deleted, their changes can then no longer be undone.',
      `<div class="inrow"><input class="inp num mono" type="number" min="${KEEP_MIN}" max="${KEEP_MAX}" data-input="set-num" data-key="keepBackups" ` +
        `value="${Number(d.keepBackups) || KEEP_MIN}" data-tip="Number of journals whose backups are kept"><span class="grey">journals with backups</span></div>`,
    ) +
    sec(
      'Journal folder',
      'Journals and backups of the current installation.',
      `<div class="inrow"><input class="inp mono" readonly value="${esc(jd)}" data-tip="Managed by the app">` +
        `<button type="button" class="btn" data-act="open-path" data-path="${esc(jd)}" data-tip="Open in the file manager"${cur ? '' : ' disabled'}>${I.folder}Open</button></div>`,
    ) +
    sec(
      'Default folder for portable installs',
      'Suggested by the setup assistant.',
      `<div class="inrow"><input class="inp mono" type="text" data-input="set-text" data-key="defaultPortableDir" value="${esc(d.defaultPortableDir)}" ` +
        'spellcheck="false" data-tip="Folder suggested for new portable installations">' +
        `<button type="button" class="btn" data-act="set-pick" data-key="defaultPortableDir" data-tip="Choose a folder">${I.folder}Browse…</button></div>`,
    ) +
    sec(
      'Undo rules',
      '',
      '<ul class="rules"><li>Plugin, script and extension files are restored only if nobody changed them since.</li>' +
        '<li>Shared files (reaper.ini, reaper-kb.ini, reapack.ini, ReaPack registry) are never copied back as a whole; only the single changed values are reverted.</li>' +
        '<li>A Windows standard REAPER installation cannot be undone. Portable installations get a backup of the program folder.</li></ul>',
    )
  );
}

function instRow(i) {
  const cur = i.id === S.cur;
  const id = `data-id="${esc(i.id)}"`;
  const folder = i.programDir ?? i.resourceDir;
  const name =
    S.ui.instEdit === i.id
      ? `<div class="inrow"><input class="inp" id="instName" maxlength="60" value="${esc(i.label)}" data-tip="New name">` +
        `<button type="button" class="btn btn-sm btn-primary" data-act="inst-rename-ok" ${id} data-tip="Save the name">Save</button>` +
        `<button type="button" class="btn btn-sm btn-ghost" data-act="inst-rename-no" ${id} data-tip="Keep the name">Cancel</button></div>`
      : `<b>${esc(i.label)}</b>${cur ? ' <span class="tag ok">current</span>' : ''}${i.missing ? ' <span class="tag err">Missing</span>' : ''}` +
        `${i.running ? ' <span class="tag amber">running</span>' : ''}`;
  let out =
    `<tr class="${[cur ? 'cur' : '', i.missing ? 'missing' : ''].join(' ').trim()}"><td><span class="led ${instLed(i)}"></span></td><td>${name}</td>` +
    `<td>${i.kind === 'portable' ? 'Portable' : 'Standard'}<div class="dim small">${esc(platLabel(i.platform))}</div></td>` +
    `<td class="mono">${esc(i.reaperVersion ?? '—')}${Number(i.updates) > 0 ? `<div class="amber small">${plural(Number(i.updates), 'update')}</div>` : ''}</td>` +
    `<td class="mono" data-tip="${esc(`Program: ${i.programDir ?? '—'} · Resources: ${i.resourceDir}`)}">${esc(folder)}` +
    (i.resourceDir && i.resourceDir !== i.programDir && i.programDir ? `<div class="dim small">${esc(i.resourceDir)}</div>` : '') +
    '</td><td class="i-act">' +
    (i.missing
      ? `<button type="button" class="btn btn-sm btn-upd" data-act="inst-locate" ${id} data-tip="Choose the new location of this installation">${I.locate}Locate…</button>`
      : `<button type="button" class="btn btn-sm" data-act="inst-use" ${id} data-tip="Make this the current installation"${cur ? ' disabled' : ''}>Select</button>`) +
    `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="inst-rename" ${id} data-tip="Rename" aria-label="Rename">${I.edit}</button>` +
    `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="open-path" data-path="${esc(i.resourceDir ?? i.programDir)}" data-tip="Open the resource folder" aria-label="Open folder"${i.missing ? ' disabled' : ''}>${I.folder}</button>` +
    `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="inst-del" ${id} data-tip="Remove from the manager (files stay)" aria-label="Remove from list">${I.trash}</button></td></tr>`;
  if (S.ui.instDel === i.id) {
    out +=
      `<tr class="ask-row"><td colspan="6"><div class="confirm warn"><div class="ct">${I.warn}Remove “${esc(i.label)}” from the manager?</div>` +
      '<p>Only the entry is removed. REAPER, its settings and all files stay where they are; you can add the folder again later.</p><div class="ca">' +
      `<button type="button" class="btn btn-sm btn-ghost" data-act="inst-del-no" ${id} data-tip="Keep the entry">Keep</button>` +
      `<button type="button" class="btn btn-sm btn-danger" data-act="inst-del-yes" ${id} data-tip="Remove the entry; files stay">Remove from list</button></div></div></td></tr>`;
  }
  return out;
}

function installations() {
  return (
    '<div class="row-c set-bar">' +
    `<button type="button" class="btn btn-primary" data-act="wiz-open" data-tip="Set up a new standard or portable REAPER">${I.plus}New installation…</button>` +
    `<button type="button" class="btn" data-act="inst-addfolder" data-tip="Add an existing REAPER folder (portable or standard)">${I.folder}Add existing folder…</button></div>` +
    '<table class="itab"><thead><tr><th class="i-led"></th><th>Name</th><th class="i-kind">Kind</th><th class="i-ver">REAPER</th><th>Folder</th><th class="i-act">Actions</th></tr></thead>' +
    `<tbody>${S.installs.map(instRow).join('')}</tbody></table>` +
    hint('Installations are detected automatically (standard locations and portable folders you add). The manager never deletes an installation.')
  );
}

function sourceRow(s) {
  const led = s.ok ? 'ok' : s.fromCache ? 'upd' : 'err';
  const state = s.ok
    ? `<span class="badge ok">OK</span>${s.fromCache ? '<div class="dim small">from cache</div>' : ''}`
    : `<span class="badge ${s.fromCache ? 'upd' : 'err'}">${s.fromCache ? 'Cached copy' : 'Error'}</span>` +
      (s.error ? `<div class="small ${s.fromCache ? 'amber' : 'err'}">${esc(s.error)}</div>` : '');
  return (
    `<tr><td><span class="led ${led}"></span></td><td><b>${esc(s.name)}</b><div class="mono dim small">${esc(s.url)}</div></td>` +
    `<td class="mono" data-tip="${esc(fmtTime(s.fetchedAt))}">${esc(ago(s.fetchedAt))}</td><td>${state}</td></tr>`
  );
}

function sources() {
  const ok = S.sources.filter((s) => s.ok).length;
  return (
    '<div class="row-c set-bar">' +
    `<button type="button" class="btn btn-primary" data-act="src-refresh-force" data-tip="Read all sources again, ignoring the cache">${I.refresh}Refresh all</button>` +
    `<span class="grey small">${ok} of ${S.sources.length} sources ok</span></div>` +
    '<table class="itab"><thead><tr><th class="i-led"></th><th>Source</th><th class="i-when">Last check</th><th class="i-state">State</th></tr></thead>' +
    `<tbody>${S.sources.map(sourceRow).join('')}</tbody></table>` +
    sec(
      'Allowed hosts',
      'Built into the program, read-only. The app contacts no other host and never extends this list from the network.',
      `<div class="chips">${(S.info?.allowedHosts ?? []).map((h) => `<span class="host">${esc(h)}</span>`).join('')}</div>`,
    )
  );
}

function updateState() {
  const u = S.update;
  if (S.ui.updBusy === 'check') return 'Checking …';
  if (S.ui.updBusy === 'install') return 'Updating …';
  if (S.ui.updErr) return `Could not check: ${esc(S.ui.updErr)}`;
  if (u?.available) {
    return (
      `<span class="upd-state new">Version ${esc(u.latest)} is available</span> (you have ${esc(u.current)})` +
      (u.pending ? ' — already downloaded, installed at the next start' : '')
    );
  }
  if (u) return `Up to date (${esc(u.current)}).`;
  return 'Not checked yet.';
}

function about() {
  const info = S.info ?? {};
  const u = S.update;
  const busy = !!S.ui.updBusy;
  const way = UPD_WAY[u?.strategy ?? strategyOf(info.installKind)] ?? UPD_WAY.replaceFile;
  const site = info.allowedHosts?.[11] ?? '';
  return (
    `<div class="ab-h"><img src="img/wordmark.png" alt="ORVENAST"><span class="mono grey">v${esc(info.version ?? '')}</span></div>` +
    "<p>Installs and manages REAPER, the standard extensions and Pellwick's packages for every installation on this computer.</p>" +
    `<div class="notice">${I.info}<p><b>Orvenast contains none of the software it installs.</b> REAPER, extensions and packages are downloaded ` +
    `from their official sources (reaper.fm, GitHub, the ReaPack indexes${site ? `, ${esc(site)}` : ''}) at the moment you apply a plan; ` +
    'checksums and signatures are verified before anything is written.</p></div>' +
    sec(
      'Updates',
      'Updates of this app. Installed copies and portable copies are updated in different ways.',
      '<div class="upd-box"><dl class="kv wide">' +
        `<dt>This copy</dt><dd>${esc(info.installKindLabel ?? '—')}</dd><dt>Update way</dt><dd>${esc(way)}</dd>` +
        `<dt>Status</dt><dd>${updateState()}</dd></dl><div class="row-c">` +
        `<button type="button" class="btn" data-act="app-update-check" data-tip="Look for a new version now"${busy ? ' disabled' : ''}>${I.refresh}Check for updates</button>` +
        (u?.available
          ? `<button type="button" class="btn btn-primary" data-act="app-update-install" data-tip="${esc(`Download, verify and install ${u.latest}`)}"${busy ? ' disabled' : ''}>${I.download}Update to ${esc(u.latest)}</button>`
          : '') +
        '</div></div>',
    ) +
    sec(
      'Build',
      '',
      '<dl class="kv wide">' +
        `<dt>Version</dt><dd class="mono">${esc(info.version ?? '—')}</dd><dt>Platform</dt><dd>${esc(platLabel(info.platform))}</dd>` +
        `<dt>Data folder</dt><dd class="mono">${esc(info.dataDir ?? '—')}</dd><dt>Cache folder</dt><dd class="mono">${esc(info.cacheDir ?? '—')}</dd>` +
        `<dt>Backend</dt><dd>${S.ui.mock ? 'Browser preview (simulated data)' : 'Native core'}</dd></dl><div class="row-c">` +
        `<button type="button" class="btn btn-sm" data-act="open-path" data-path="${esc(info.dataDir ?? '')}" data-tip="Open the data folder">${I.folder}Data folder</button>` +
        `<button type="button" class="btn btn-sm" data-act="open-path" data-path="${esc(info.cacheDir ?? '')}" data-tip="Open the cache folder">${I.folder}Cache folder</button></div>`,
    ) +
    sec(
      'Licenses',
      'Fonts embedded in the app.',
      '<ul class="lic">' +
        '<li><b>Inter</b> — SIL Open Font License 1.1 <button type="button" class="lnk" data-act="lic-show" data-f="OFL-Inter.txt" data-tip="Show the license text">View license</button></li>' +
        '<li><b>JetBrains Mono</b> — SIL Open Font License 1.1 <button type="button" class="lnk" data-act="lic-show" data-f="OFL-JetBrainsMono.txt" data-tip="Show the license text">View license</button></li>' +
        '</ul><p class="hint">The ORVENAST wordmark is an image; its typeface is not shipped.</p>' +
        (S.ui.lic ? `<pre class="lictext">${esc(S.ui.lic)}</pre>` : ''),
    )
  );
}

const BODIES = { general, installations, sources, network, backups, about };

export function render(main, sub) {
  const p = SETTINGS_PAGES.find((x) => x.id === sub) ?? SETTINGS_PAGES[0];
  if (!DRAFT_PAGES.has(p.id)) delete S.ui.setDraft;
  const body = BODIES[p.id]();
  main.innerHTML =
    pageHead(esc(p.label), esc(p.sub), '', { kicker: 'Settings' }) +
    `<div class="content pad"><div class="set">${body}</div>` +
    (DRAFT_PAGES.has(p.id)
      ? `<div class="savebar${dirty() ? ' on' : ''}" id="saveBar">${I.info}<span>Unsaved changes</span><span class="sp"></span>` +
        '<button type="button" class="btn btn-ghost" data-act="set-revert" data-tip="Discard the changes">Revert</button>' +
        '<button type="button" class="btn btn-primary" data-act="set-save" data-tip="Save the settings">Save</button></div>'
      : '') +
    '</div>';
}

// ---------------------------------------------------------------- draft actions

act('set-seg', (el) => {
  const { key, val } = el.dataset;
  draft()[key] = val;
  if (key === 'channel' || key === 'updateMode') {
    changed('ui');
    return;
  }
  for (const b of el.parentElement.children) b.classList.toggle('on', b === el);
  syncBar();
});

onChangeOf('set-sw', (el) => {
  draft()[el.dataset.key] = el.checked;
  syncBar();
});

onInputOf('set-text', (el) => {
  draft()[el.dataset.key] = el.value;
  syncBar();
});

onInputOf('set-num', (el) => {
  draft()[el.dataset.key] = keepValue(el.value);
  syncBar();
});

act('set-pick', async (el) => {
  try {
    const dir = await api.pickFolder('Choose a folder');
    if (!dir) return;
    draft()[el.dataset.key] = dir;
    changed('ui');
  } catch (e) {
    errToast(e);
  }
});

act('set-save', async (el) => {
  const d = S.ui.setDraft;
  if (!d) return;
  el.disabled = true;
  try {
    S.settings = await api.setSettings({ ...d, backupDir: S.settings.backupDir });
    delete S.ui.setDraft;
    applyMotion();
    toast('Settings saved.');
    await refreshAll();
  } catch (e) {
    errToast(e);
  } finally {
    if (el.isConnected) el.disabled = false;
  }
});

act('set-revert', () => {
  delete S.ui.setDraft;
  changed('ui');
});

// ---------------------------------------------------------------- installations

act('inst-use', async (el) => {
  try {
    await selectInstall(el.dataset.id);
  } catch (e) {
    errToast(e);
  }
});

act('inst-rename', (el) => {
  S.ui.instEdit = el.dataset.id;
  changed('ui');
  const f = $('#instName');
  f?.focus();
  f?.select();
});

act('inst-rename-no', () => {
  delete S.ui.instEdit;
  changed('ui');
});

act('inst-rename-ok', async (el) => {
  try {
    await api.renameInstall(el.dataset.id, $('#instName')?.value ?? '');
    delete S.ui.instEdit;
    toast('Renamed.');
    await refreshAll();
  } catch (e) {
    errToast(e);
  }
});

askActions('inst-del', 'inst-del-no', 'instDel');

act('inst-del-yes', async (el) => {
  try {
    await api.removeInstall(el.dataset.id);
    delete S.ui.instDel;
    toast('Removed from the manager. Files were not touched.');
    await refreshAll();
  } catch (e) {
    errToast(e);
  }
});

// Asks for an existing REAPER folder, adds it and selects it.
export async function addExisting() {
  try {
    const dir = await api.pickFolder('Choose a REAPER folder');
    if (!dir) return;
    const row = await api.addInstall(dir);
    await refreshAll();
    toast(`Added ${row.label}.`);
    await selectInstall(row.id);
  } catch (e) {
    errToast(e);
  }
}

act('inst-addfolder', addExisting);

act('inst-locate', async (el) => {
  const inst = S.installs.find((i) => i.id === el.dataset.id);
  if (!inst) return;
  try {
    const dir = await api.pickFolder(`Locate ${inst.label}`);
    if (!dir) return;
    const row = await api.relocateInstall(inst.id, dir);
    await refreshAll();
    await selectInstall(row.id);
    toast(`${inst.label} found at ${dir}.`);
  } catch (e) {
    errToast(e);
  }
});

// ---------------------------------------------------------------- sources, updates, licences

// "Refresh all" here and "Check now" on the dashboard: read every source
// again, ignoring the cache.
export async function refreshSourcesFrom(el) {
  el.disabled = true;
  el.classList.add('busy');
  try {
    S.sources = await api.refreshSources(true);
    await refreshAll();
    toast('Sources checked.');
  } catch (e) {
    errToast(e);
  } finally {
    el.disabled = false;
    el.classList.remove('busy');
    changed('sources');
  }
}

act('src-refresh-force', refreshSourcesFrom);

export async function checkAppUpdate(manual) {
  S.ui.updBusy = 'check';
  S.ui.updErr = '';
  changed('ui');
  try {
    S.update = await api.appUpdateCheck();
    if (S.update?.available && !manual) {
      toast(`Orvenast ${S.update.latest} is available (Settings → About).`, 'ok', 6000);
    } else if (!S.update?.available && manual) {
      toast('You have the newest version.');
    }
  } catch (e) {
    S.ui.updErr = e?.message ?? String(e);
    if (manual) errToast(e);
  } finally {
    S.ui.updBusy = '';
    changed('ui');
  }
}

act('app-update-check', () => checkAppUpdate(true));

act('app-update-install', async () => {
  S.ui.updBusy = 'install';
  changed('ui');
  try {
    const r = await api.appUpdateInstall();
    toast(r?.restart ? 'Update installed. Restarting …' : 'The installer was opened. Finish it there, then restart the app.', 'ok', 7000);
  } catch (e) {
    errToast(e);
  } finally {
    S.ui.updBusy = '';
    changed('ui');
  }
});

act('lic-show', async (el) => {
  const file = el.dataset.f;
  try {
    const res = await fetch(`fonts/${file}`);
    S.ui.lic = res.ok ? await res.text() : 'License file not found.';
  } catch {
    S.ui.lic = `SIL Open Font License 1.1 — see fonts/${file} in the application folder.`;
  }
  changed('ui');
});

// ---------------------------------------------------------------- shared actions

act('open-path', (el) => openFolder(el.dataset.path));

act('wiz-open', () => openWizard());
