// The plan drawer, the one way a page changes an installation, and the run of
// a plan with its progress. The status bar and the log panel live here, next
// to the run record they show.
import * as api from './api.js';
import { S, addLog, changed, clearLog, curInstall, refreshAll, rowById } from './store.js';
import { act, errToast, onChangeOf, toast } from './ui.js';
import { $, I, clock, esc, fmtBytes, parseTime, plural } from './util.js';
import { groupSteps, tagOf, tipOf, warnClass } from './steps.js';

// ---------------------------------------------------------------- drawer

let rec = null;
let opener = null;

export function planOpen() {
  return !!rec;
}

const drawerEl = () => $('#drawer');

function showLayer() {
  const d = drawerEl();
  d.classList.add('on');
  d.setAttribute('aria-hidden', 'false');
  $('#scrim').classList.add('on');
}

export function closePlan() {
  const wasOpen = !!rec;
  rec = null;
  const d = drawerEl();
  d.classList.remove('on');
  d.setAttribute('aria-hidden', 'true');
  d.innerHTML = '';
  $('#scrim').classList.remove('on');
  if (wasOpen && opener?.isConnected) opener.focus();
  opener = null;
}

const closeBtn = (tip) =>
  `<button type="button" class="close-x" data-act="plan-close" data-tip="${esc(tip)}" aria-label="Close">${I.close}</button>`;

function drawLoading() {
  drawerEl().innerHTML =
    '<div class="dr-h"><div class="dr-ht"><div class="kicker">Plan</div><h2>Preparing the plan…</h2>' +
    `<p>Reading sources and the installation.</p></div>${closeBtn('Close (Esc)')}</div>` +
    '<div class="dr-b"><div class="dr-load"><span class="spin"></span>Planning…</div></div>';
  drawerEl().querySelector('.close-x')?.focus();
}

function drawFailure(err) {
  const box = drawerEl().querySelector('.dr-load');
  if (!box) return;
  box.outerHTML =
    `<div class="dr-warn block">${I.block}<div><b>Could not plan.</b><br>${esc(err?.message ?? String(err))}</div></div>`;
}

// Opens the drawer at once and asks for the plan; an answer counts only while
// the drawer still holds the record that asked for it.
export async function showPlan(make, opts = {}) {
  if (!rec) opener = document.activeElement;
  const sel = {
    replaceForeign: [...(opts.sel?.replaceForeign ?? [])],
    skipRequires: [...(opts.sel?.skipRequires ?? [])],
  };
  const mine = { plan: null, opts, requested: opts.requested ?? [], make, sel };
  rec = mine;
  drawLoading();
  showLayer();
  try {
    const plan = await make(sel);
    if (rec !== mine || rec.opts !== opts) return;
    mine.plan = plan;
    renderPlan();
  } catch (e) {
    if (rec !== mine || rec.opts !== opts) return;
    drawFailure(e);
  }
}

function targetOf(plan) {
  return S.installs.find((i) => i.id === plan.installId)?.label ?? 'New installation';
}

const nameOf = (id) => rowById(id)?.name ?? id;

function versionText(row) {
  if (!row) return '';
  if (row.installed != null && row.installed !== '?') return `${row.installed} → ${row.online ?? '—'}`;
  return row.online ?? '';
}

const notice = (cls, icon, body) => `<div class="dr-warn${cls ? ` ${cls}` : ''}">${icon}<div>${body}</div></div>`;

function optionsMarkup(plan, sel) {
  const out = [];
  for (const w of plan.warnings) {
    if (w.componentId == null) continue;
    const id = esc(w.componentId);
    const name = esc(nameOf(w.componentId));
    if (w.kind === 'foreign_owner') {
      out.push(
        `<label class="chk dr-opt" data-tip="Write over the files owned by another package. Undo afterwards restores only what this manager wrote.">` +
          `<input type="checkbox" class="cb" data-change="plan-foreign" data-id="${id}"` +
          `${sel.replaceForeign.includes(w.componentId) ? ' checked' : ''}>Take over ${name} anyway</label>`,
      );
    } else if (w.kind === 'added_dependency' || w.kind === 'requires_skipped') {
      out.push(
        `<label class="chk dr-opt" data-tip="Uncheck to skip this required dependency — the package may fail to load without it.">` +
          `<input type="checkbox" class="cb" data-change="plan-skipreq" data-id="${id}"` +
          `${sel.skipRequires.includes(w.componentId) ? '' : ' checked'}>Also install ${name} (required)</label>`,
      );
    }
  }
  return out.join('');
}

function componentsMarkup(plan, requested) {
  if (!plan.components.length) return '';
  const line = (id) => {
    const row = rowById(id);
    const added =
      requested.length && !requested.includes(id)
        ? ' <span class="tag amber" data-tip="Added automatically by the planner (dependency or product group)">added</span>'
        : '';
    return `<li><span class="nm">${esc(row?.name ?? id)}</span>${added}<span class="mono dim end">${esc(versionText(row))}</span></li>`;
  };
  return `<div class="dr-sec lbl">Components</div><ul class="items">${plan.components.map(line).join('')}</ul>`;
}

function stepLine(r, i) {
  const tag = tagOf(r.op);
  const right = r.bytes ? `≈ ${fmtBytes(r.bytes)}` : r.host;
  return (
    `<li><span class="sn mono">${String(i + 1).padStart(2, '0')}</span>` +
    `<span class="tag t-${esc(tag)}" data-tip="${esc(tipOf(r.op))}">${esc(tag)}</span>` +
    `<span class="sl">${esc(r.label)}${r.detail ? `<span class="sd">${esc(r.detail)}</span>` : ''}</span>` +
    `<span class="sz mono">${esc(right)}</span></li>`
  );
}

// Steps are drawn as one string per render; long plans fold their download
// runs, so a plan of thousands of steps stays a short list.
function renderPlan({ focus = true } = {}) {
  const { plan, sel, requested, opts } = rec;
  const rows = groupSteps(plan.steps);
  const folded = rows.length !== plan.steps.length;
  const running = !!S.run;
  const applyTip = plan.blocked ?? (running ? 'Another plan is running' : 'Apply the plan now');
  const canApply = !plan.blocked && !running;
  const hosts = plan.hosts.length
    ? `<span class="chips">${plan.hosts.map((h) => `<span class="host" data-tip="Only hosts on the built-in allow-list are contacted">${esc(h)}</span>`).join('')}</span>`
    : '<span class="dim">no downloads</span>';
  const body = [];
  if (plan.blocked) body.push(notice('block', I.block, `<b>Cannot apply.</b> ${esc(plan.blocked)}`));
  if (plan.unapprovedHosts.length) {
    body.push(
      notice(
        '',
        I.warn,
        `<b>Approve ${esc(plan.unapprovedHosts.join(', '))}?</b> This package downloads from a host that is not on the built-in list. ` +
          'Approve it only if you trust the repository: scripts run inside REAPER.' +
          '<div class="dr-act"><button type="button" class="btn btn-sm btn-primary" data-act="plan-approve" ' +
          'data-tip="Add the host to the approved hosts and check the plan again">Approve and continue</button></div>',
      ),
    );
  }
  for (const w of plan.warnings) {
    const cls = warnClass(w.kind);
    body.push(notice(cls, cls === 'warn' ? I.warn : I.info, esc(w.message)));
  }
  body.push(optionsMarkup(plan, sel));
  if (opts.replan) {
    body.push(
      `<label class="chk dr-opt" data-tip="${esc(opts.replan.tip)}"><input type="checkbox" class="cb" data-change="plan-replan"` +
        `${opts.replan.value ? ' checked' : ''}>${esc(opts.replan.label)}</label>`,
    );
  }
  body.push(componentsMarkup(plan, requested));
  body.push(`<div class="dr-sec lbl">Steps</div><ol class="steps">${rows.map(stepLine).join('')}</ol>`);
  const stepsTip = folded ? `${plan.steps.length} single operations, shown grouped` : 'Every step is written to the journal';
  drawerEl().innerHTML =
    `<div class="dr-h"><div class="dr-ht"><div class="kicker">Plan · ${esc(targetOf(plan))}</div><h2>${esc(plan.title)}</h2>` +
    '<p>Nothing is changed until you apply. Every step is written to the journal and can be undone from Activity.</p></div>' +
    `${closeBtn('Close without changes (Esc)')}</div>` +
    '<div class="dr-sum">' +
    `<div data-tip="${esc(stepsTip)}"><span class="lbl">Steps</span><b class="mono">${rows.length}</b></div>` +
    `<div><span class="lbl">Download</span><b class="mono">${plan.downloadBytes ? `≈ ${fmtBytes(plan.downloadBytes)}` : '—'}</b></div>` +
    `<div><span class="lbl">Components</span><b class="mono">${plan.components.length}</b></div></div>` +
    `<div class="dr-hosts"><span class="lbl">Hosts</span>${hosts}</div>` +
    `<div class="dr-b">${body.join('')}</div>` +
    '<div class="dr-f"><label class="chk" data-tip="Run every step without writing anything: shows what would happen">' +
    '<input type="checkbox" class="cb" id="dryRun">Dry run</label><span class="sp"></span>' +
    '<button type="button" class="btn btn-ghost" data-act="plan-close" data-tip="Discard this plan">Cancel</button>' +
    `<button type="button" class="btn btn-primary" data-act="plan-apply" data-tip="${esc(applyTip)}"${canApply ? '' : ' disabled'}>` +
    `${I.download}Apply plan</button></div>`;
  if (focus) (canApply ? drawerEl().querySelector('[data-act="plan-apply"]') : drawerEl().querySelector('.close-x'))?.focus();
}

// A run that starts or ends while a plan is shown changes whether it can be
// applied.
export function refreshPlan() {
  if (rec?.plan) renderPlan({ focus: false });
}

function replanWith(make, sel) {
  if (!rec) return;
  showPlan(make, { ...rec.opts, sel });
}

function toggled(list, id, on) {
  const rest = list.filter((x) => x !== id);
  return on ? [...rest, id] : rest;
}

onChangeOf('plan-foreign', (el) => {
  if (!rec) return;
  const { sel, make } = rec;
  replanWith(make, { ...sel, replaceForeign: toggled(sel.replaceForeign, el.dataset.id, el.checked) });
});

onChangeOf('plan-skipreq', (el) => {
  if (!rec) return;
  const { sel, make } = rec;
  replanWith(make, { ...sel, skipRequires: toggled(sel.skipRequires, el.dataset.id, !el.checked) });
});

onChangeOf('plan-replan', (el) => {
  const replan = rec?.opts.replan;
  if (!replan) return;
  replan.value = el.checked;
  replanWith((sel) => replan.make(replan.value, sel), rec.sel);
});

act('plan-close', () => closePlan());

act('plan-approve', async (el) => {
  const mine = rec;
  if (!mine?.plan) return;
  el.disabled = true;
  try {
    const plan = await api.approvePlanHosts(mine.plan.id);
    if (rec !== mine) return;
    mine.plan = plan;
    renderPlan();
  } catch (e) {
    errToast(e);
    if (el.isConnected) el.disabled = false;
  }
});

act('plan-apply', () => {
  const plan = rec?.plan;
  if (!plan || plan.blocked || S.run) return;
  const dry = !!$('#dryRun')?.checked;
  const { origin, onDone } = rec.opts;
  closePlan();
  runPlan(plan, { dry, origin, onDone });
});

// ---------------------------------------------------------------- run

const stepsText = (n) => plural(Number(n) || 0, 'step');

function report(plan, dry, journal, error) {
  if (error?.code === 'cancelled' || (journal && !dry && !journal.complete)) {
    addLog('warn', `Cancelled: ${error ? plan.title : journal.title}`);
    toast('Apply cancelled — see Activity.', 'warn', 5000);
  } else if (error) {
    addLog('err', `${error.code}: ${error.message}`);
    toast(error.message, 'err', 7000);
  } else if (dry) {
    addLog('ok', `Dry run finished: ${stepsText(journal.steps)} checked, nothing written.`);
    toast('Dry run finished — nothing was changed.');
  } else {
    addLog('ok', `Done: ${journal.title} (journal ${journal.id})`);
    toast(`${journal.title} — done.${journal.canUndo ? ' Undo is in Activity.' : ''}`);
  }
}

export async function runPlan(plan, { dry = false, origin = null, onDone = null } = {}) {
  if (S.run) {
    toast('Another plan is running.', 'warn');
    return undefined;
  }
  S.run = {
    planId: plan.id,
    title: plan.title,
    index: 0,
    count: plan.steps.length,
    percent: 0,
    label: 'Starting…',
    origin,
    dry: !!dry,
    bytesDone: 0,
    total: Number(plan.downloadBytes) || 0,
  };
  const size = plan.downloadBytes ? `, ≈ ${fmtBytes(plan.downloadBytes)}` : '';
  addLog('head', `${dry ? 'Dry run: ' : ''}${plan.title} — ${stepsText(plan.steps.length)}${size}`);
  changed('run-start');
  let journal = null;
  let error = null;
  try {
    journal = await api.applyPlan(plan.id, !!dry);
  } catch (e) {
    error = e;
  }
  S.run = null;
  // Lists read while the run went on (Activity's journals among them) are
  // read again before the run's toast sends the user to them.
  try {
    await refreshAll();
  } catch (e) {
    errToast(e);
  }
  report(plan, dry, journal, error);
  changed('run-end');
  onDone?.({ journal, error, origin });
  return { journal, error };
}

export async function cancelRun() {
  if (!S.run) return;
  try {
    await api.cancelApply();
    addLog('warn', 'Cancel requested — stopping after the current step.');
    toast('Stopping after the current step…', 'warn');
  } catch (e) {
    errToast(e);
  }
}

// A cancel button that names its plan (the setup assistant's) stops only that
// plan, never one that another page started meanwhile.
act('run-cancel', (el) => {
  const only = el.dataset.plan;
  if (only != null && S.run?.planId !== only) return;
  cancelRun();
});

function onProgress(ev) {
  if (!S.run || ev?.planId !== S.run.planId) return;
  Object.assign(S.run, {
    index: ev.index,
    count: ev.count,
    percent: ev.percent,
    label: ev.label,
    bytesDone: ev.bytesDone,
  });
  if (typeof ev.log === 'string' && ev.log !== '') addLog(/^\s/.test(ev.log) ? 'sub' : 'run', ev.log);
  changed('progress');
}

export async function initRunEvents() {
  await api.on('progress', onProgress);
  await api.on('apply_done', (ev) => {
    if (ev && ev.ok === false && ev.error) addLog('warn', `apply_done: ${ev.error.message}`);
  });
  await api.on('sources_updated', (list) => {
    S.sources = Array.isArray(list) ? list : [];
    changed('sources');
  });
}

// ---------------------------------------------------------------- status bar and log

const logOpen = () => !!$('#logpanel')?.classList.contains('open');

function logButton() {
  const open = logOpen();
  return (
    `<button type="button" class="btn btn-sm btn-ghost sb-log${open ? ' on' : ''}" data-act="log-toggle" ` +
    `data-tip="Show or hide the log of this session">Log <span class="mono">${S.log.length}</span>${I.chev}</button>`
  );
}

function runStatus(run) {
  const count = Number(run.count) || 0;
  const k = Math.min((Number(run.index) || 0) + 1, count);
  const pct = Math.max(0, Math.min(100, Number(run.percent) || 0));
  return (
    `<span class="sb-seg"><span class="spin"></span>${run.dry ? 'Dry run: ' : 'Applying: '}${esc(run.title)}</span>` +
    '<span class="sb-sep"></span>' +
    `<span class="sb-seg sb-grow">Step ${k}/${count} · ${esc(run.label)}</span>` +
    `<span class="pbar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><i style="width:${pct}%"></i></span>` +
    `<span class="sb-pct">${pct}%</span>` +
    '<button type="button" class="btn btn-sm" data-act="run-cancel" ' +
    'data-tip="Stop after the current step; finished steps stay in the journal">Cancel</button>'
  );
}

function sourcesSegment() {
  const list = S.sources;
  const ok = list.filter((s) => s.ok).length;
  let newest = null;
  for (const s of list) if (s.fetchedAt && (newest == null || s.fetchedAt > newest)) newest = s.fetchedAt;
  const at = parseTime(newest);
  const checked = at ? ` · checked ${clock(at).slice(0, 5)}` : '';
  const tip = list.map((s) => `${s.name}: ${s.ok ? 'ok' : s.error || 'error'}`).join(' · ');
  return `<span class="sb-seg sb-grow"${tip ? ` data-tip="${esc(tip)}"` : ''}>Sources ${ok}/${list.length} ok${esc(checked)}</span>`;
}

function idleStatus() {
  const cur = curInstall();
  const offline = S.settings?.offline === true;
  return (
    `<span class="sb-seg"><span class="led ${offline ? 'upd' : 'ok'}"></span>${offline ? 'Offline mode' : 'Ready'}</span>` +
    (cur ? `<span class="sb-sep sb-inst"></span><span class="sb-seg sb-inst">${esc(cur.label)}</span>` : '') +
    `<span class="sb-sep sb-upd"></span><span class="sb-seg sb-upd">${cur ? plural(Number(cur.updates) || 0, 'update') : '—'}` +
    ` · ${esc(S.settings?.channel ?? 'stable')} channel</span>` +
    `<span class="sb-sep"></span>${sourcesSegment()}` +
    (S.ui.mock
      ? '<span class="flag" data-tip="Running in a browser: all data and actions are simulated by mock.js">MOCK</span>'
      : '')
  );
}

export function renderStatus() {
  const bar = $('#status');
  if (!bar) return;
  bar.classList.toggle('busy', !!S.run);
  bar.innerHTML = (S.run ? runStatus(S.run) : idleStatus()) + logButton();
}

const logLine = (e) =>
  `<div class="ll ${esc(e.kind)}"><span class="lt">${clock(e.t)}</span><span class="lm">${esc(e.msg)}</span></div>`;
const EMPTY_LOG = '<div class="ll dim">No entries yet. Applied plans write their steps here.</div>';

// What the open panel shows: the last entry drawn. New entries are appended
// and entries the store dropped are taken off the top, so a busy run does not
// rebuild 600 lines per event.
let drawnLast = null;

export function renderLog(full = false) {
  const body = $('#logBody');
  if (!body || !logOpen()) {
    drawnLast = null;
    return;
  }
  const atEnd = body.scrollHeight - body.scrollTop - body.clientHeight <= 4;
  const from = drawnLast ? S.log.lastIndexOf(drawnLast) : -1;
  if (full || from < 0 || !body.querySelector('.ll:not(.dim)')) {
    body.innerHTML = S.log.length ? S.log.map(logLine).join('') : EMPTY_LOG;
  } else {
    if (from < S.log.length - 1) body.insertAdjacentHTML('beforeend', S.log.slice(from + 1).map(logLine).join(''));
    while (body.childElementCount > S.log.length) body.firstElementChild.remove();
  }
  drawnLast = S.log.at(-1) ?? null;
  if (atEnd) body.scrollTop = body.scrollHeight;
}

act('log-toggle', () => {
  $('#logpanel').classList.toggle('open');
  renderStatus();
  renderLog(true);
});

act('log-clear', () => {
  clearLog();
  renderLog(true);
  renderStatus();
});
