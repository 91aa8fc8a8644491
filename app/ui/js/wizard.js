// The setup assistant: where, what, theme, summary, install. It builds one
// plan and applies it through runPlan, without the drawer.
import * as api from './api.js';
import { S, changed, selectInstall } from './store.js';
import { act, errToast, onChangeOf, onInputOf, toast } from './ui.js';
import { runPlan } from './plan.js';
import { warnClass } from './steps.js';
import { focusMark, restoreFocus } from './focus.js';
import { EXTRA_IDS, EXTRA_INFO, fileNameOf } from './extras.js';
import { $, I, TEMPLATE_KINDS, clock, esc, fmtBytes, instLed, isAbsolutePath, isInstalled, kindLabel, pathSep, platLabel, plural } from './util.js';

const STEPS = ['Location', 'Components', 'Theme', 'Summary', 'Install'];
const NEXT = ['Components ›', 'Theme ›', 'Summary ›', 'Install', 'Open dashboard'];
const LIVE = new Set(['progress', 'log', 'run-start', 'run-end']);
const NOTHING =
  'Nothing selected needs installing — everything chosen is already current.';
const TAIL = 9;

let W = null;
let returnFocus = null;

export const wizardOpen = () => !!W;

const layer = () => $('#wizard');
const usable = () => S.installs.filter((i) => !i.missing);
const needs = (r) => r?.status === 'not_installed' || r?.status === 'update_available';
const count = (n) => plural(n, 'component');
const ownRun = (w) => !!S.run && w.ran && !w.result;

function unitState(members) {
  if (members.every((m) => m.status === 'up_to_date' || m.status === 'newer_than_online')) return 'current';
  if (members.some((m) => m.status === 'update_available')) return 'update';
  if (members.some(isInstalled)) return 'partial';
  return 'missing';
}

// The rows offered, split the way the Components step lists them. Rows of
// other repositories stay out of the base list: a real installation carries
// thousands, and "Select all" would plan every one.
function units(w) {
  const rows = (w.rows ?? []).filter((r) => !TEMPLATE_KINDS.has(r.kind));
  const base = rows.filter((r) => !r.pellwick && !r.thirdParty && !EXTRA_IDS.includes(r.id));
  const extras = rows.filter((r) => EXTRA_IDS.includes(r.id));
  const pw = [];
  const groups = new Map();
  for (const r of rows) {
    if (!r.pellwick) continue;
    if (!r.group) {
      pw.push({ id: r.id, name: r.name, sub: kindLabel(r.kind), members: [r] });
      continue;
    }
    let u = groups.get(r.group);
    if (!u) {
      u = { id: null, name: r.groupTitle ?? r.group, sub: '', members: [] };
      groups.set(r.group, u);
      pw.push(u);
    }
    u.members.push(r);
  }
  for (const u of groups.values()) {
    u.id = (u.members.find((m) => m.kind === 'effect') ?? u.members[0]).id;
    u.sub = plural(u.members.length, 'package');
  }
  return { base, pw, extras };
}

const themeRow = (w) => (w.rows ?? []).find((r) => r.kind === 'theme') ?? null;

function preselect(w) {
  w.sel = new Set((w.rows ?? []).filter((r) => r.essential && needs(r) && r.kind !== 'theme').map((r) => r.id));
  if (w.mode === 'existing' && w.reaper?.status === 'update_available') w.sel.add('reaper');
  w.theme = needs(themeRow(w));
  w.plan = null;
  w.planErr = null;
}

async function loadCatalog(w) {
  w.rows = null;
  w.reaper = null;
  try {
    if (w.mode === 'existing') {
      const ov = w.installId === S.cur && S.ov ? S.ov : await api.overview(w.installId);
      if (W !== w) return false;
      w.rows = ov.components;
      w.reaper = ov.reaper;
    } else {
      const all = await api.catalog();
      if (W !== w) return false;
      w.reaper = all.find((r) => r.kind === 'reaper') ?? null;
      w.rows = all.filter((r) => r !== w.reaper);
    }
  } catch (e) {
    if (W !== w) return false;
    w.rows = [];
    errToast(e);
  }
  return true;
}

async function reload(w) {
  draw();
  if (!(await loadCatalog(w))) return;
  preselect(w);
  draw();
}

export function openWizard({ installId } = {}) {
  if (W && ownRun(W)) return;
  const first = usable()[0];
  const existing = installId ?? first?.id ?? null;
  if (!W) returnFocus = document.activeElement;
  W = {
    step: installId ? 1 : 0,
    mode: existing ? 'existing' : 'new',
    installId: existing,
    kind: 'portable',
    dir: S.settings?.defaultPortableDir || '',
    sel: new Set(),
    theme: true,
    workspace: true,
    rows: null,
    reaper: null,
    plan: null,
    planErr: null,
    planning: false,
    planReq: 0,
    ran: false,
    result: null,
    before: S.installs.map((i) => i.id),
  };
  const el = layer();
  el.classList.add('on');
  el.setAttribute('aria-hidden', 'false');
  for (const id of ['#app', '#drawer']) $(id).inert = true;
  reload(W);
  firstControl()?.focus();
}

export function closeWizard() {
  if (!W || ownRun(W)) return;
  W = null;
  const el = layer();
  el.classList.remove('on');
  el.setAttribute('aria-hidden', 'true');
  el.innerHTML = '';
  for (const id of ['#app', '#drawer']) $(id).inert = false;
  if (/^#\/?setup/.test(location.hash)) history.replaceState(null, '', '#/dashboard');
  if (returnFocus?.isConnected) returnFocus.focus();
  returnFocus = null;
}

export function onStoreChange(what) {
  if (!W || !LIVE.has(what)) return;
  if (W.step === 4 || (W.step === 3 && what.startsWith('run-'))) draw();
}

// ---------------------------------------------------------------- drawing

const firstControl = () => layer().querySelector('.wbody button:not([disabled]), .wbody input:not([disabled]), .wfoot button:not([disabled])');

const chosenInstall = (w) => S.installs.find((i) => i.id === w.installId) ?? null;

const canInstall = (w) => !!w.plan && !w.plan.blocked && !w.planning;

function canNext(w) {
  switch (w.step) {
    case 0:
      return w.mode === 'existing' ? !!chosenInstall(w) : w.kind === 'standard' || isAbsolutePath(S.info, w.dir.trim());
    case 3:
      return canInstall(w) && !S.run;
    default:
      return true;
  }
}

function nextTip(w) {
  if (w.step !== 3) return 'Continue';
  if (w.plan?.blocked) return w.plan.blocked;
  return S.run ? 'Another plan is running' : 'Apply the plan now';
}

function selectedCount(w) {
  if (w.mode === 'new') return w.sel.size + 1;
  return w.sel.size + (w.theme && needs(themeRow(w)) ? 1 : 0);
}

function opt(on, attrs, title, text, sub = '', disabled = false) {
  return (
    `<button type="button" class="opt${on ? ' on' : ''}" ${attrs}${disabled ? ' disabled' : ''}>` +
    `<span class="ot">${title}</span><span class="od">${text}</span>${sub ? `<span class="os">${sub}</span>` : ''}</button>`
  );
}

// The core refuses a relative folder (it would depend on where the program
// was started): it is flagged here, where it is typed.
function dirHint(w) {
  const dir = w.dir.trim();
  if (!dir) return '<div class="hint amber">Choose a folder.</div>';
  if (!isAbsolutePath(S.info, dir)) {
    const root = pathSep(S.info) === '/' ? '/' : 'a drive such as C:\\';
    return `<div class="hint amber">Type the folder's full path, starting with ${root}.</div>`;
  }
  return '<div class="hint">An empty or new folder is best. Nothing outside it is changed.</div>';
}

function stepLocation(w) {
  const insts = usable();
  const standardText =
    'Installed like the official setup. Settings in the user profile.' +
    (String(S.info?.platform ?? '').startsWith('win') ? ' Windows asks for administrator rights once.' : '');
  const isNew = w.mode === 'new';
  let out =
    '<div class="wh"><h2>Where should REAPER be set up?</h2><p>Installations found on this computer come first. ' +
    'Or create a new one — fixed (standard) or portable in a folder of your choice.</p></div>';
  if (insts.length) {
    out +=
      '<div class="lbl">Detected installations</div><div class="opts">' +
      insts
        .map((i) =>
          opt(
            !isNew && w.installId === i.id,
            `data-act="wz-inst" data-id="${esc(i.id)}" data-tip="Set up components in this installation"`,
            `<span class="led ${instLed(i)}"></span>${esc(i.label)}`,
            `<span class="mono">${esc(i.programDir ?? i.resourceDir)}</span>`,
            `${i.reaperVersion ? `REAPER ${esc(i.reaperVersion)}` : '—'} · ${i.kind === 'portable' ? 'Portable' : 'Standard'} · ${esc(platLabel(i.platform))}`,
          ),
        )
        .join('') +
      '</div>';
  }
  out +=
    '<div class="lbl">New installation</div><div class="opts">' +
    opt(
      isNew && w.kind === 'standard',
      'data-act="wz-new" data-v="standard" data-tip="Install REAPER for this user account with the official installer"',
      'Standard',
      esc(standardText),
      esc(platLabel(S.info?.platform)),
    ) +
    opt(
      isNew && w.kind === 'portable',
      'data-act="wz-new" data-v="portable" data-tip="Everything in one folder — e.g. a USB drive or a second, separate setup"',
      'Portable',
      'Program and settings in one folder. Independent of other installations, easy to move or back up.',
      'folder of your choice',
    ) +
    '</div>';
  if (isNew && w.kind === 'portable') {
    out +=
      '<div class="field wdir"><label for="wzDir">Folder</label><div class="inrow">' +
      `<input class="inp mono" id="wzDir" type="text" value="${esc(w.dir)}" data-input="wz-dir" ` +
      'data-tip="Target folder of the portable installation" autocomplete="off" spellcheck="false">' +
      '<button type="button" class="btn" data-act="wz-pick" data-tip="Choose a folder">Browse…</button></div>' +
      `${dirHint(w)}</div>`;
  } else if (isNew) {
    out +=
      '<div class="hint">Target: the default location of the official installer (Program Files on Windows, ' +
      'Applications on macOS, ~/opt on Linux).</div>';
  }
  return out;
}

const STATE_TAG = {
  current: '<span class="st ok">installed</span>',
  update: '<span class="st upd">update</span>',
  partial: '<span class="st unk">partly</span>',
  missing: '',
};

function crow(w, { id, name, sub, state, locked = false, ess = false }) {
  const fixed = locked || state === 'current';
  const tip = state === 'current' ? 'Already installed and current' : locked ? 'Always part of a new installation' : `Include ${name}`;
  const checked = fixed || w.sel.has(id);
  return (
    `<label class="crow${fixed ? ' locked' : ''}" data-tip="${esc(tip)}">` +
    `<input type="checkbox" class="cb" data-change="wz-sel" data-id="${esc(id)}"${checked ? ' checked' : ''}${fixed ? ' disabled' : ''}>` +
    `<span class="cn"><span class="nm">${esc(name)}</span>${ess ? ' <span class="ess">ESS</span>' : ''}` +
    `${sub ? `<span class="cs">${esc(sub)}</span>` : ''}</span>${STATE_TAG[state]}</label>`
  );
}

function reaperLine(w) {
  const r = w.reaper;
  const isNew = w.mode === 'new';
  let sub = r.online ?? '';
  if (!isNew && r.installed != null && r.online) sub = `${r.installed} → ${r.online}`;
  const state = isNew
    ? 'missing'
    : r.status === 'update_available'
      ? 'update'
      : r.status === 'not_installed'
        ? 'missing'
        : 'current';
  return crow(w, { id: 'reaper', name: 'REAPER', sub, state, locked: isNew, ess: true });
}

function listHead(title, n, total, action, tip) {
  return (
    `<div class="clist-h"><span class="lbl">${esc(title)}</span><span class="mono dim">${n}/${total} selected</span>` +
    (action ? `<button type="button" class="lnk" data-act="${action}" data-tip="${esc(tip)}">Select all</button>` : '') +
    '</div>'
  );
}

function stepComponents(w) {
  if (!w.rows) return '<div class="wload"><span class="spin"></span>Reading the catalog…</div>';
  const { base, pw, extras } = units(w);
  const reaperOn = !!w.reaper && (w.mode === 'new' || w.sel.has('reaper'));
  const baseSel = base.filter((r) => w.sel.has(r.id)).length + (reaperOn ? 1 : 0);
  const baseTotal = base.length + (w.reaper ? 1 : 0);
  const profiles = S.profiles
    .map(
      (p) =>
        `<button type="button" class="chip" data-act="wz-prof" data-id="${esc(p.id)}" ` +
        `data-tip="${esc(`Select everything in ${p.name}`)}">${esc(p.name)}</button>`,
    )
    .join('');
  let out =
    '<div class="wh"><h2>Components</h2><p>Essentials are preselected. Add Pellwick products as you like — ' +
    'a product brings its plug-in and companion scripts.</p></div>' +
    '<div class="qpick"><span class="lbl">Quick pick</span>' +
    '<button type="button" class="chip" data-act="wz-ess" data-tip="Only the essential extensions">Essentials</button>' +
    profiles +
    '<button type="button" class="chip" data-act="wz-none" data-tip="Clear the selection">None</button></div>' +
    '<div class="clist">' +
    listHead('REAPER & extensions', baseSel, baseTotal, 'wz-all-base', 'Select every extension that is missing or outdated') +
    (w.reaper ? reaperLine(w) : '') +
    base
      .map((r) =>
        crow(w, {
          id: r.id,
          name: r.name,
          sub: r.status === 'update_available' ? `${r.installed ?? ''} → ${r.online ?? ''}` : r.online ?? '',
          state: unitState([r]),
          ess: r.essential,
        }),
      )
      .join('') +
    '</div><div class="clist">' +
    listHead("Pellwick's Scripts", pw.filter((u) => w.sel.has(u.id)).length, pw.length, 'wz-all-pw', 'Select every Pellwick product') +
    (pw.length
      ? pw.map((u) => crow(w, { id: u.id, name: u.name, sub: u.sub, state: unitState(u.members) })).join('')
      : '<div class="dim crow-none">No packages in the catalog.</div>') +
    '</div>';
  if (w.mode === 'new' && extras.length) {
    out +=
      '<div class="clist">' +
      listHead('Toolbar extras (optional)', extras.filter((r) => w.sel.has(r.id)).length, extras.length) +
      '<div class="dim crow-note">Each one gets a button on the toolbar. They are installed from their official ReaPack ' +
      'repositories, not from us.</div>' +
      extras
        .map((r) =>
          crow(w, {
            id: r.id,
            name: String(r.name).replace(/\.lua$/, ''),
            sub: EXTRA_INFO[fileNameOf(r.id)] ?? r.online ?? '',
            state: unitState([r]),
          }),
        )
        .join('') +
      '</div>';
  }
  return out;
}

function stepTheme(w) {
  const t = themeRow(w);
  if (!t) return '<div class="wh"><h2>Theme</h2><p>There is no theme in the catalog. Continue to the summary.</p></div>';
  const current = t.status === 'up_to_date' || t.status === 'newer_than_online';
  let out =
    `<div class="wh"><h2>Theme</h2><p>${esc(t.name)} ${esc(t.online ?? '')}${t.description ? ` — ${esc(t.description)}` : ''}.</p></div>` +
    '<div class="opts">' +
    (current
      ? opt(false, 'data-act="wz-theme" data-v="1" data-tip="Copy the theme and set it as active theme (undo restores the previous one)"', 'Already installed', 'The theme is current in this installation.', '', true)
      : opt(
          w.theme,
          'data-act="wz-theme" data-v="1" data-tip="Copy the theme and set it as active theme (undo restores the previous one)"',
          'Install and activate',
          'Graphite and acid green. The previous theme setting is kept in the journal.',
        )) +
    opt(
      !w.theme,
      'data-act="wz-theme" data-v="0" data-tip="Leave the REAPER theme as it is"',
      'Keep the current theme',
      'Nothing is changed in reaper.ini. You can install the theme later under Theme &amp; Templates.',
    ) +
    '</div>';
  if (w.mode === 'new') {
    const ws = w.workspace && w.theme;
    out +=
      '<div class="lbl">Workspace</div><div class="opts">' +
      opt(
        ws,
        'data-act="wz-workspace" data-v="1" data-tip="Dock the Pellwick toolbar at the top, the mixer on the left and the master fader on the right"',
        'Set up the workspace',
        'The toolbar is docked at the top, the mixer sits on the left and the master fader on the right. ' +
          'The toolbar buttons run the scripts the manager registers for you.',
        '',
        !w.theme,
      ) +
      opt(!ws, 'data-act="wz-workspace" data-v="0" data-tip="Leave the REAPER window layout as it is"', 'Leave the layout', 'No toolbar and no dock positions are written.') +
      '</div>';
  }
  return out;
}

const blockNotice = (title, text) => `<div class="dr-warn block">${I.block}<div><b>${title}</b> ${esc(text)}</div></div>`;

function stepSummary(w) {
  if (w.planning) return '<div class="wload"><span class="spin"></span>Planning…</div>';
  if (w.planErr != null) return `<div class="wh"><h2>Summary</h2></div>${blockNotice('Could not plan.', w.planErr)}`;
  const p = w.plan;
  if (!p) return '<div class="wh"><h2>Summary</h2><p>Nothing to plan.</p></div>';
  const t = themeRow(w);
  const inst = chosenInstall(w);
  const isNew = w.mode === 'new';
  const folder = isNew
    ? w.kind === 'portable'
      ? w.dir.trim()
      : 'default location'
    : inst?.programDir ?? inst?.resourceDir ?? '';
  const hosts = p.hosts.length ? `<span class="chips">${p.hosts.map((h) => `<span class="host">${esc(h)}</span>`).join('')}</span>` : '—';
  const steps = p.steps
    .map(
      (s) =>
        `<li><span class="tag">${esc(s.op)}</span><span class="sl">${esc(s.label)}</span>` +
        `<span class="mono dim">${s.bytes ? `≈ ${esc(fmtBytes(s.bytes))}` : ''}</span></li>`,
    )
    .join('');
  return (
    '<div class="wh"><h2>Summary</h2><p>Check the plan. Nothing is changed until you start the installation.</p></div>' +
    '<dl class="kv wide wsum">' +
    `<dt>Target</dt><dd>${isNew ? `New ${esc(w.kind)} installation` : esc(inst?.label ?? w.installId)}</dd>` +
    `<dt>Folder</dt><dd class="mono">${esc(folder)}</dd>` +
    `<dt>Components</dt><dd>${count(p.components.length)}</dd>` +
    `<dt>Theme</dt><dd>${w.theme && t ? 'install and activate' : 'unchanged'}</dd>` +
    (isNew ? `<dt>Workspace</dt><dd>${w.workspace && w.theme && t ? 'toolbar on top, mixer left, master right' : 'unchanged'}</dd>` : '') +
    `<dt>Hosts</dt><dd>${hosts}</dd></dl>` +
    '<div class="wtot">' +
    `<div><span class="lbl">Steps</span><b class="mono">${p.steps.length}</b></div>` +
    `<div><span class="lbl">Download</span><b class="mono">${p.downloadBytes ? `≈ ${esc(fmtBytes(p.downloadBytes))}` : '—'}</b></div>` +
    `<div><span class="lbl">Hosts</span><b class="mono">${p.hosts.length}</b></div></div>` +
    (p.blocked ? blockNotice('Cannot install.', p.blocked) : '') +
    p.warnings.map((x) => `<div class="dr-warn ${warnClass(x.kind)}">${I.info}<div>${esc(x.message)}</div></div>`).join('') +
    `<details class="wsteps"><summary data-tip="Show every step of the plan">All ${p.steps.length} steps</summary><ol>${steps}</ol></details>`
  );
}

function logTail() {
  return (
    '<div class="wlog">' +
    S.log
      .slice(-TAIL)
      .map((e) => `<div class="ll ${esc(e.kind)}"><span class="lt">${clock(e.t)}</span><span class="lm">${esc(e.msg)}</span></div>`)
      .join('') +
    '</div>'
  );
}

function stepInstall(w) {
  const r = w.result;
  if (r) {
    const ok = !r.error && r.journal?.complete === true;
    const head = ok
      ? `<div class="wdone ok">${I.check}<h2>Done — REAPER is ready</h2><p>${esc(r.journal.title)}. The change is in Activity and can be undone there.</p></div>`
      : `<div class="wdone">${I.warn}<h2>Stopped</h2><p>${esc(r.error?.message ?? 'The installation did not finish. Finished steps can be undone in Activity.')}</p></div>`;
    return head + logTail();
  }
  const run = S.run && S.run.planId === w.plan?.id ? S.run : null;
  const pct = run ? Math.max(0, Math.min(100, Number(run.percent) || 0)) : 0;
  const total = run ? Number(run.count) || 0 : w.plan?.steps.length ?? 0;
  const k = run ? Math.min((Number(run.index) || 0) + 1, total) : 0;
  const bytes =
    w.plan?.downloadBytes && run && typeof run.bytesDone === 'number'
      ? ` · ${fmtBytes(run.bytesDone)} of ${fmtBytes(w.plan.downloadBytes)}`
      : '';
  return (
    `<div class="wh"><h2>Installing…</h2><p class="wlead">${esc(run ? run.label : 'Starting…')}</p></div>` +
    '<div class="wprog">' +
    `<span class="pbar big" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><i style="width:${pct}%"></i></span>` +
    `<div class="row-c"><span class="mono">${pct}%</span><span class="grey">Step ${k} of ${total}${esc(bytes)}</span></div></div>` +
    logTail()
  );
}

const BODIES = [stepLocation, stepComponents, stepTheme, stepSummary, stepInstall];

function footer(w) {
  const s = w.step;
  let out = '';
  if (s <= 3) out += '<button type="button" class="btn btn-ghost" data-act="wz-close" data-tip="Close the assistant without changes (Esc)">Cancel</button>';
  if (s >= 1 && s <= 3) {
    out += `<span class="wcount grey">${count(selectedCount(w))} selected${w.theme && themeRow(w) ? ' · theme' : ''}</span>`;
  }
  out += '<span class="sp"></span>';
  if (s >= 1 && s <= 3) out += '<button type="button" class="btn" data-act="wz-back" data-tip="Previous step">‹ Back</button>';
  if (s === 4 && !w.result) {
    out +=
      `<button type="button" class="btn" data-act="run-cancel" data-plan="${esc(w.plan?.id ?? '')}" ` +
      'data-tip="Stop after the current step">Cancel install</button>';
  } else {
    out +=
      `<button type="button" class="btn btn-primary" data-act="wz-next" data-tip="${esc(nextTip(w))}"${canNext(w) ? '' : ' disabled'}>` +
      `${s === 3 ? I.download : ''}${NEXT[s]}</button>`;
  }
  return out;
}

let drawnStep = -1;

function draw() {
  const w = W;
  if (!w) return;
  const box = layer();
  const oldBody = box.querySelector('.wbody');
  const scroll = oldBody && drawnStep === w.step ? oldBody.scrollTop : 0;
  const mark = focusMark(box);
  const rail = STEPS.map(
    (name, i) =>
      `<li class="wstep${i < w.step ? ' done' : ''}${i === w.step ? ' on' : ''}"><span class="wn mono">${i < w.step ? '✓' : i + 1}</span>${name}</li>`,
  ).join('');
  box.innerHTML =
    '<div class="wiz" role="dialog" aria-modal="true" aria-label="Setup assistant">' +
    '<div class="wrail"><img class="wm" src="img/wordmark.png" alt="ORVENAST"><div class="wt">Setup assistant</div>' +
    `<ol class="wsteps-rail">${rail}</ol><div class="wfine">Everything comes from the official sources. Each step is journaled.</div></div>` +
    `<div class="wmain"><div class="wbody">${BODIES[w.step](w)}</div><div class="wfoot">${footer(w)}</div></div></div>`;
  const body = box.querySelector('.wbody');
  body.scrollTop = scroll;
  drawnStep = w.step;
  const tail = box.querySelector('.wlog');
  if (tail) tail.scrollTop = tail.scrollHeight;
  if (!restoreFocus(box, mark)) firstControl()?.focus({ preventScroll: true });
}

// ---------------------------------------------------------------- actions

async function makePlan(w) {
  const req = ++w.planReq;
  w.planning = true;
  w.plan = null;
  w.planErr = null;
  draw();
  const t = themeRow(w);
  let plan = null;
  let err = null;
  try {
    if (w.mode === 'new') {
      plan = await api.newInstallPlan(
        w.kind,
        w.kind === 'portable' ? w.dir.trim() : null,
        [...w.sel].filter((id) => id !== 'reaper'),
        !!(w.theme && t),
        !!(w.workspace && w.theme && t),
      );
    } else {
      const ids = [...w.sel];
      if (w.theme && needs(t)) ids.push(t.id);
      if (ids.length) plan = await api.planAction(w.installId, 'install', ids);
      else err = NOTHING;
    }
  } catch (e) {
    err = e?.message ?? String(e);
  }
  if (W !== w || w.planReq !== req || w.step !== 3) return;
  w.plan = plan;
  w.planErr = err;
  w.planning = false;
  draw();
}

async function install(w) {
  const plan = w.plan;
  w.step = 4;
  w.ran = true;
  w.result = null;
  draw();
  const done = await runPlan(plan, {
    origin: 'a1',
    onDone: ({ journal, error }) => {
      if (W !== w) return;
      w.result = { journal, error };
      draw();
    },
  });
  // Refused because another plan started meanwhile: back to the summary.
  if (done === undefined && W === w) {
    w.step = 3;
    w.ran = false;
    draw();
  }
}

async function leave(w) {
  const target = S.installs.find((i) => !w.before.includes(i.id))?.id ?? w.installId;
  closeWizard();
  try {
    if (target) await selectInstall(target);
  } catch (e) {
    errToast(e);
  }
  location.hash = '#/dashboard';
  changed('ui');
}

const withW = (fn) => (el, e) => {
  if (W) fn(W, el, e);
};

act('wz-close', () => closeWizard());

act(
  'wz-next',
  withW((w) => {
    // Install goes on to runPlan even when a run started after the button was
    // drawn: runPlan refuses with its toast, and the summary comes back.
    if (w.step === 3) {
      if (canInstall(w)) install(w);
    } else if (!canNext(w)) return;
    else if (w.step === 4) leave(w);
    else {
      w.step += 1;
      if (w.step === 3) makePlan(w);
      else draw();
    }
  }),
);

act(
  'wz-back',
  withW((w) => {
    if (w.step < 1 || w.step > 3) return;
    w.step -= 1;
    w.planning = false;
    draw();
  }),
);

act(
  'wz-inst',
  withW((w, el) => {
    w.mode = 'existing';
    w.installId = el.dataset.id;
    reload(w);
  }),
);

act(
  'wz-new',
  withW((w, el) => {
    const was = w.mode;
    w.mode = 'new';
    w.kind = el.dataset.v === 'standard' ? 'standard' : 'portable';
    if (was === 'existing') reload(w);
    else draw();
  }),
);

onInputOf(
  'wz-dir',
  withW((w, el) => {
    w.dir = el.value;
    const next = layer().querySelector('[data-act="wz-next"]');
    if (next) next.disabled = !canNext(w);
    const hint = layer().querySelector('.wdir .hint');
    if (hint) hint.outerHTML = dirHint(w);
  }),
);

act(
  'wz-pick',
  withW(async (w) => {
    try {
      const dir = await api.pickFolder('Folder for the portable REAPER');
      if (W !== w || !dir) return;
      w.dir = dir;
      draw();
    } catch (e) {
      if (W === w) errToast(e);
    }
  }),
);

const selChanged = (w) => {
  w.plan = null;
  w.planErr = null;
  draw();
};

onChangeOf(
  'wz-sel',
  withW((w, el) => {
    if (el.checked) w.sel.add(el.dataset.id);
    else w.sel.delete(el.dataset.id);
    selChanged(w);
  }),
);

act(
  'wz-ess',
  withW((w) => {
    preselect(w);
    draw();
  }),
);

act(
  'wz-none',
  withW((w) => {
    w.sel.clear();
    selChanged(w);
  }),
);

act(
  'wz-all-pw',
  withW((w) => {
    for (const u of units(w).pw) if (unitState(u.members) !== 'current') w.sel.add(u.id);
    draw();
  }),
);

act(
  'wz-all-base',
  withW((w) => {
    for (const r of units(w).base) if (needs(r)) w.sel.add(r.id);
    if (w.mode === 'existing' && needs(w.reaper)) w.sel.add('reaper');
    selChanged(w);
  }),
);

act(
  'wz-prof',
  withW((w, el) => {
    const p = S.profiles.find((x) => x.id === el.dataset.id);
    if (!p) return;
    const { pw } = units(w);
    const unitOf = new Map();
    for (const u of pw) for (const m of u.members) unitOf.set(m.id, u.id);
    const pick = (id) => {
      const row = (w.rows ?? []).find((r) => r.id === id);
      if (row && needs(row)) w.sel.add(unitOf.get(id) ?? id);
    };
    w.sel.clear();
    for (const id of p.components) {
      if (id === 'reaper') {
        if (w.mode === 'existing' && w.reaper?.status === 'update_available') w.sel.add('reaper');
      } else if (id === 'pw:*') {
        for (const u of pw) for (const m of u.members) pick(m.id);
      } else pick(id);
    }
    w.theme = !!p.theme;
    selChanged(w);
    toast(`Selected: ${p.name}`);
  }),
);

act(
  'wz-theme',
  withW((w, el) => {
    w.theme = el.dataset.v === '1';
    draw();
  }),
);

act(
  'wz-workspace',
  withW((w, el) => {
    w.workspace = el.dataset.v === '1';
    draw();
  }),
);
