// The component tables (REAPER and extensions, the maker's scripts) with
// their detail panel. Rows are drawn windowed: only the rows in and near the
// viewport are in the page, between two spacers, so a table of thousands of
// rows draws as fast as one of a hundred. Selection, ranges, group states and
// the keyboard work on the whole logical list.
import * as api from '../api.js';
import { S, changed, curInstall, rowById } from '../store.js';
import { act, errToast, onInputOf } from '../ui.js';
import { focusMark, restoreFocus } from '../focus.js';
import { covers, cssPx, onScrollFrame, spacerRow, windowRange } from '../rowwindow.js';
import { confirmHtml, moreBtn, planFor, primaryBtn, setPin, statusHtml, verHtml } from '../rows.js';
import { $, I, TEMPLATE_KINDS, esc, fmtDate, isInstalled, joinPath, kindLabel, plural, stInfo, textCmp } from '../util.js';
import { pageHead, searchBox } from './common.js';

const CFG = {
  extensions: {
    title: 'Extensions',
    sub: 'REAPER and the standard extensions from their official sources',
    grouped: false,
    ph: 'Search extensions',
  },
  pellwick: {
    title: "Pellwick's Scripts",
    sub: 'Products from the Pellwick index and catalog — Install brings the whole product (plug-in and companion scripts)',
    grouped: true,
    ph: 'Search products and packages',
  },
};

const WIDE = 1180;

const FILTERS = [
  { key: 'all', label: 'All', tip: 'Show everything', keep: () => true },
  {
    key: 'updates',
    label: 'Updates',
    tip: 'Updates and components with unknown version',
    keep: (r) => r.status === 'update_available' || r.status === 'unknown',
  },
  { key: 'installed', label: 'Installed', tip: 'Present in this installation', keep: (r) => isInstalled(r) || r.status === 'foreign' },
  { key: 'missing', label: 'Not installed', tip: 'Available, not installed', keep: (r) => r.status === 'not_installed' },
];

const byName = (a, b) => textCmp(a.name, b.name);
const SORTS = {
  name: byName,
  type: (a, b) => textCmp(kindLabel(a.kind), kindLabel(b.kind)) || byName(a, b),
  installed: (a, b) => textCmp(a.installed ?? '', b.installed ?? ''),
  online: (a, b) => textCmp(a.online ?? '', b.online ?? ''),
  status: (a, b) => stInfo(a.status).rank - stInfo(b.status).rank || byName(a, b),
};
const SORT_HEADS = [
  ['name', 'Name'],
  ['type', 'Type'],
  ['installed', 'Installed'],
  ['online', 'Online'],
  ['status', 'Status'],
];

// ---------------------------------------------------------------- model

export function pageRows(page) {
  if (!S.ov) return [];
  const comps = S.ov.components.filter((r) => !TEMPLATE_KINDS.has(r.kind));
  if (page === 'pellwick') return comps.filter((r) => r.pellwick);
  return [S.ov.reaper, ...comps.filter((r) => !r.pellwick && !r.thirdParty)];
}

function tableState(page) {
  S.ui.tables ??= {};
  S.ui.tables[page] ??= { q: '', filter: 'all', sort: { key: 'name', dir: 1 }, sel: new Set(), closed: new Set(), anchor: null };
  return S.ui.tables[page];
}

// Search texts are made once per row object, so once per overview.
const searchTexts = new WeakMap();
function searchText(r) {
  let s = searchTexts.get(r);
  if (s === undefined) {
    s = [r.name, r.description, r.category, r.groupTitle, r.kind, r.installed, r.online].map((x) => x ?? '').join(' ').toLowerCase();
    searchTexts.set(r, s);
  }
  return s;
}

const wordsOf = (q) => q.toLowerCase().split(/\s+/).filter(Boolean);
const reEscape = (w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Matches are found in the raw text and each piece escaped on its own, so a
// word never cuts into an entity of the escaped text.
export function markText(text, words) {
  const raw = text == null ? '' : String(text);
  if (!words.length || !raw) return esc(raw);
  const re = new RegExp([...words].sort((a, b) => b.length - a.length).map(reEscape).join('|'), 'gi');
  let out = '';
  let at = 0;
  for (const m of raw.matchAll(re)) {
    out += `${esc(raw.slice(at, m.index))}<mark class="mark">${esc(m[0])}</mark>`;
    at = m.index + m[0].length;
  }
  return out + esc(raw.slice(at));
}

function groupKey(r) {
  return r.group ? r.group : `cat:${r.category ?? 'Other'}`;
}

function groupInfo(key, first) {
  const levels = (first.category ?? '').split('/').filter(Boolean);
  return {
    key,
    product: !key.startsWith('cat:'),
    title: first.groupTitle ?? levels.at(-1) ?? 'Other',
    parent: levels.slice(0, -1).join(' / '),
    rows: [],
  };
}

// Everything one drawing of a page needs, from the page state.
function compute(page) {
  const st = tableState(page);
  const rows = pageRows(page);
  const ids = new Set(rows.map((r) => r.id));
  for (const id of st.sel) if (!ids.has(id)) st.sel.delete(id);
  const words = wordsOf(st.q);
  const base = words.length ? rows.filter((r) => words.every((w) => searchText(r).includes(w))) : rows;
  const counts = Object.fromEntries(FILTERS.map((f) => [f.key, base.filter(f.keep).length]));
  const filter = FILTERS.find((f) => f.key === st.filter) ?? FILTERS[0];
  const cmp = SORTS[st.sort.key] ?? byName;
  const dir = st.sort.dir;
  const vis = base
    .filter(filter.keep)
    .sort((a, b) => (a.kind === 'reaper' ? -1 : b.kind === 'reaper' ? 1 : cmp(a, b) * dir));
  const items = [];
  const drawn = [];
  let groups = [];
  if (CFG[page].grouped) {
    const byKey = new Map();
    for (const r of vis) {
      const k = groupKey(r);
      if (!byKey.has(k)) byKey.set(k, groupInfo(k, r));
      byKey.get(k).rows.push(r);
    }
    groups = [...byKey.values()].sort((a, b) => (a.product === b.product ? textCmp(a.title, b.title) : a.product ? -1 : 1));
    const members = new Map();
    for (const r of rows) {
      const k = groupKey(r);
      if (byKey.has(k)) (members.get(k) ?? members.set(k, []).get(k)).push(r);
    }
    for (const g of groups) {
      g.members = members.get(g.key) ?? [];
      g.open = !st.closed.has(g.key) || words.length > 0;
      items.push({ g });
      if (g.open) for (const r of g.rows) items.push(r), drawn.push(r);
    }
  } else {
    for (const r of vis) items.push(r), drawn.push(r);
  }
  return { page, st, rows, words, counts, vis, items, drawn, groups };
}

// ---------------------------------------------------------------- markup

let view = null;
let slice = [0, 0];

const rowHeight = () => cssPx('--row-h', 34);

function cbHtml(act, { checked = false, mixed = false, label, tip, id, key }) {
  return (
    `<input type="checkbox" class="cb" data-act="${act}"${id != null ? ` data-id="${esc(id)}"` : ''}` +
    `${key != null ? ` data-key="${esc(key)}"` : ''}${checked ? ' checked' : ''}${mixed ? ' data-mixed="1"' : ''} ` +
    `aria-label="${esc(label)}" data-tip="${esc(tip)}">`
  );
}

function rowHtml(v, r) {
  const sel = v.st.sel.has(r.id);
  const cls = ['row'];
  if (sel) cls.push('is-sel');
  if (S.ui.detail === r.id) cls.push('is-foc');
  if (r.pellwick) cls.push('is-pw');
  if (CFG[v.page].grouped && r.group) cls.push('is-child');
  return (
    `<tr class="${cls.join(' ')}" data-act="tbl-row" data-id="${esc(r.id)}">` +
    `<td class="c-sel">${cbHtml('tbl-cb', { checked: sel, id: r.id, label: `Select ${r.name}`, tip: 'Select (Shift-click selects a range)' })}</td>` +
    `<td class="c-name"><div class="nm"><span class="nt" data-tip="${esc(r.name)}">${markText(r.name, v.words)}</span>` +
    (r.essential ? '<span class="ess" data-tip="Essential: part of every recommended setup">ESS</span>' : '') +
    `</div>${r.description ? `<div class="ds">${markText(r.description, v.words)}</div>` : ''}</td>` +
    (CFG[v.page].grouped ? `<td class="c-type">${esc(kindLabel(r.kind))}</td>` : '') +
    `<td class="c-ver mono">${verHtml(r.installed)}</td>` +
    `<td class="c-ver mono${r.status === 'update_available' ? ' v-new' : ''}">${verHtml(r.online)}</td>` +
    `<td class="c-st">${statusHtml(r, { short: true })}</td>` +
    `<td class="c-act">${primaryBtn(r)}${moreBtn(r)}</td></tr>`
  );
}

function groupAction(g) {
  const m = g.members;
  const upd = m.filter((r) => r.status === 'update_available' && !r.pinned);
  const missing = m.filter((r) => r.status === 'not_installed');
  const bulk = (action, ids, tip, label) =>
    `<button type="button" class="btn btn-sm${action === 'update' ? ' btn-upd' : ''}" data-act="bulk" data-v="${action}" ` +
    `data-ids="${esc(JSON.stringify(ids))}" data-tip="${esc(tip)}">${label}</button>`;
  if (upd.length) {
    return bulk('update', upd.map((r) => r.id), `Plan the update of ${plural(upd.length, 'package')} of ${g.title}`, `Update (${upd.length})`);
  }
  if (missing.length && !m.some(isInstalled)) {
    return bulk('install', [missing[0].id], `Plan the installation of the whole product ${g.title} (${plural(m.length, 'package')})`, 'Install');
  }
  if (missing.length) {
    return bulk('install', missing.map((r) => r.id), `Install the ${plural(missing.length, 'missing package')} of ${g.title}`, `Complete (${missing.length})`);
  }
  return '';
}

function groupHtml(v, g, cols) {
  const n = g.rows.filter((r) => v.st.sel.has(r.id)).length;
  const upd = g.rows.filter((r) => r.status === 'update_available').length;
  return (
    `<tr class="grp${g.open ? '' : ' closed'}" data-act="tbl-grp" data-key="${esc(g.key)}">` +
    `<td class="c-sel">${cbHtml('tbl-gcb', { checked: n > 0 && n === g.rows.length, mixed: n > 0 && n < g.rows.length, key: g.key, label: `Select ${g.title}`, tip: 'Select every package of this group' })}</td>` +
    `<td colspan="${cols - 1}"><div class="grp-in"><span class="chev">${I.chev}</span>` +
    `<span class="gt">${markText(g.title, v.words)}</span>` +
    (g.product ? '<span class="ptag" data-tip="Product: plug-in plus companion scripts, installed together">PRODUCT</span>' : '') +
    (g.parent ? `<span class="gp dim">${esc(g.parent)}</span>` : '') +
    `<span class="gn mono dim" data-tip="Installed / packages">${g.members.filter(isInstalled).length}/${g.members.length}</span>` +
    (upd ? `<span class="amber">${plural(upd, 'update')}</span>` : '') +
    `<span class="ga">${g.product ? groupAction(g) : ''}</span></div></td></tr>`
  );
}

const colCount = (page) => (CFG[page].grouped ? 7 : 6);

function itemHtml(v, item, cols) {
  return item.g ? groupHtml(v, item.g, cols) : rowHtml(v, item);
}

function bodyHtml(v, [from, to]) {
  const cols = colCount(v.page);
  const h = rowHeight();
  let out = spacerRow(from * h, cols);
  for (let i = from; i < to; i++) out += itemHtml(v, v.items[i], cols);
  return out + spacerRow((v.items.length - to) * h, cols);
}

function headHtml(v) {
  const { st, vis } = v;
  const n = vis.filter((r) => st.sel.has(r.id)).length;
  const heads = SORT_HEADS.filter(([k]) => k !== 'type' || CFG[v.page].grouped)
    .map(([key, label]) => {
      const on = st.sort.key === key;
      const sort = on ? (st.sort.dir === 1 ? 'ascending' : 'descending') : 'none';
      return (
        `<th class="c-${key === 'name' ? 'name' : key === 'type' ? 'type' : key === 'status' ? 'st' : 'ver'}" data-col="${key}" aria-sort="${sort}">` +
        `<button type="button" class="th-s" data-act="tbl-sort" data-key="${key}" data-tip="Sort by ${label.toLowerCase()}">` +
        `${label}${on ? (st.sort.dir === 1 ? ' ▲' : ' ▼') : ''}</button></th>`
      );
    })
    .join('');
  return (
    `<thead><tr><th class="c-sel">${cbHtml('tbl-all', { checked: n > 0 && n === vis.length, mixed: n > 0 && n < vis.length, label: 'Select all', tip: 'Select all visible rows' })}</th>` +
    `${heads}<th class="c-act">Action</th></tr></thead>`
  );
}

function selbarHtml(v) {
  const sel = v.rows.filter((r) => v.st.sel.has(r.id));
  if (!sel.length) return '';
  const groups = [
    ['install', sel.filter((r) => r.status === 'not_installed'), 'Install', 'Plan the installation of the selected, not installed components'],
    ['update', sel.filter((r) => r.status === 'update_available' && !r.pinned), 'Update', 'Plan updates for the selected components'],
    ['remove', sel.filter((r) => isInstalled(r) && r.kind !== 'reaper'), 'Remove', 'Plan the removal of the selected components (backup first)'],
  ];
  return (
    `<div class="selbar"><span class="sn">${sel.length} selected</span>` +
    groups
      .map(
        ([action, rows, label, tip]) =>
          `<button type="button" class="btn btn-sm${action === 'remove' ? ' btn-danger' : ''}" data-act="bulk" data-v="${action}" ` +
          `data-ids="${esc(JSON.stringify(rows.map((r) => r.id)))}" data-tip="${esc(tip)}"${rows.length ? '' : ' disabled'}>${label} (${rows.length})</button>`,
      )
      .join('') +
    '<button type="button" class="btn btn-sm btn-ghost" data-act="tbl-clear" data-tip="Clear the selection (Esc)">Clear</button></div>'
  );
}

function emptyHtml(v) {
  if (v.items.length) return '';
  return (
    `<div class="empty small"><div class="t">No matches</div><div>${v.st.q ? `Nothing matches “${esc(v.st.q)}”. ` : ''}Try another filter.</div></div>`
  );
}

function segHtml(v) {
  return FILTERS.map(
    (f) =>
      `<button type="button" role="tab" class="${v.st.filter === f.key ? 'on' : ''}" data-act="tbl-filter" data-v="${f.key}" ` +
      `data-tip="${esc(f.tip)}" aria-selected="${v.st.filter === f.key}">${f.label} <span class="n">${Number(v.counts[f.key])}</span></button>`,
  ).join('');
}

// ---------------------------------------------------------------- detail panel

const CL_LINE = /^\s*v?(\d+(?:\.\d+)+)\s*[-–:]\s*(.*)$/;
const CL_MAX = 12;

export function changelogHtml(text) {
  if (!text) return '<p class="dim">No changelog in the index entry.</p>';
  const lines = String(text).split(/\r?\n/).filter((l) => l.trim() !== '');
  const shown = lines.slice(0, CL_MAX).map((l) => {
    const m = CL_LINE.exec(l);
    return m
      ? `<li><span class="cv mono">${esc(m[1])}</span> ${esc(m[2])}</li>`
      : `<li class="cont">${esc(l.trim())}</li>`;
  });
  const more = lines.length > CL_MAX ? `<li class="dim">+ ${lines.length - CL_MAX} more lines</li>` : '';
  return `<ul class="clog">${shown.join('')}${more}</ul>`;
}

function targetsHtml(row, inst) {
  if (!inst) return '—';
  const root = inst.resourceDir ?? '';
  const paths = row.kind === 'reaper' ? [inst.programDir ?? inst.resourceDir] : (row.targets ?? []).map((t) => joinPath(inst, root, t));
  if (!paths.length) return '—';
  const line = (p) =>
    root && p.startsWith(root) ? `<li><span class="root">${esc(root)}</span>${esc(p.slice(root.length))}</li>` : `<li>${esc(p)}</li>`;
  return `<ul class="files">${paths.map(line).join('')}</ul>`;
}

const dtBtn = (cls, attrs, tip, label) => `<button type="button" class="btn btn-sm ${cls}" ${attrs} data-tip="${esc(tip)}">${label}</button>`;

function actionsHtml(row) {
  const inst = isInstalled(row);
  const reaper = row.kind === 'reaper';
  const id = `data-id="${esc(row.id)}"`;
  const out = [];
  if (S.ui.confirm?.id !== row.id) out.push(primaryBtn(row, { small: true }));
  if (inst && row.status !== 'update_available') {
    out.push(dtBtn('', `data-act="row-do" data-v="reinstall" ${id}`, `Plan a reinstall of ${row.online ?? 'the latest version'}`, 'Reinstall'));
  }
  if (inst && !reaper) {
    out.push(dtBtn('', `data-act="row-do" data-v="repair" ${id}`, 'Check the files against the recorded hash; reload what differs', 'Repair'));
  }
  if (inst) {
    out.push(
      row.pinned
        ? dtBtn('btn-ghost', `data-act="dt-pin" ${id}`, 'Allow updates again', 'Unpin')
        : dtBtn('btn-ghost', `data-act="dt-pin" ${id}`, 'Keep this version: Update all skips it', `Pin ${esc(row.installed)}`),
    );
  }
  if (inst && !reaper) out.push(dtBtn('btn-danger', `data-act="row-do" data-v="remove" ${id}`, 'Plan the removal (a backup is made first)', 'Remove'));
  return `<div class="row-c dt-act">${out.join('')}</div>`;
}

function membersHtml(row) {
  if (!row.group || !S.ov) return '';
  const members = S.ov.components.filter((c) => c.group === row.group);
  if (members.length < 2) return '';
  const lamp = (m) => (m.status === 'up_to_date' ? 'ok' : m.status === 'update_available' ? 'upd' : 'none');
  return (
    `<div class="dt-sec lbl">Product · ${esc(row.groupTitle ?? row.group)}</div><ul class="items">` +
    members
      .map(
        (m) =>
          `<li class="mem${m.id === row.id ? ' me' : ''}" data-act="tbl-row" data-id="${esc(m.id)}"><span class="led ${lamp(m)}"></span>` +
          `<span class="nm">${esc(m.name)}</span><span class="dim end">${esc(kindLabel(m.kind))}</span></li>`,
      )
      .join('') +
    '</ul><p class="hint">Install brings every package of the product; single packages can be removed afterwards.</p>'
  );
}

function requiresHtml(row) {
  if (!row.requires?.length) return '';
  return (
    '<div class="dt-sec lbl">Requires</div><ul class="items">' +
    row.requires
      .map((id) => {
        const r = rowById(id);
        const have = isInstalled(r);
        return (
          `<li><span class="led ${have ? 'ok' : 'none'}"></span><span class="nm">${esc(r?.name ?? id)}</span>` +
          `<span class="dim end mono">${esc(have ? r.installed : 'added to the plan')}</span></li>`
        );
      })
      .join('') +
    '</ul>'
  );
}

export function detailHtml(row, { closable = true } = {}) {
  if (!row) return `<div class="dt-empty">${I.info}<p>Select a row to see versions, changelog, files and source.</p></div>`;
  const inst = curInstall();
  const kicker = kindLabel(row.kind) + (row.category ? ` · ${row.category.split('/').join(' / ')}` : '');
  const source =
    `<dt>Host</dt><dd class="mono">${esc(row.sourceHost ?? '—')}</dd>` +
    (row.homepage
      ? `<dt>Homepage</dt><dd><button type="button" class="lnk" data-act="open-url" data-url="${esc(row.homepage)}" ` +
        `data-tip="${esc(`Open ${row.homepage} in your browser`)}">${esc(String(row.homepage).replace(/^https:\/\//i, ''))}</button></dd>`
      : '') +
    `<dt>ID</dt><dd class="mono">${esc(row.id)}</dd>` +
    (row.pinned ? `<dt>Pinned</dt><dd class="mono">${esc(row.installed)}</dd>` : '');
  return (
    '<div class="dt">' +
    `<div class="dt-h"><div class="dt-ht"><div class="kicker">${esc(kicker)}</div><h2>${esc(row.name)}</h2></div>` +
    (closable ? `<button type="button" class="close-x" data-act="dt-close" data-tip="Close the detail panel" aria-label="Close">${I.close}</button>` : '') +
    '</div>' +
    (row.description ? `<p class="dt-desc">${esc(row.description)}</p>` : '') +
    '<div class="lcds sm">' +
    `<div class="lcd"><span class="k">Installed</span><span class="v">${esc(row.installed ?? '—')}</span></div>` +
    `<div class="lcd${row.status === 'update_available' ? ' new' : ''}"><span class="k">Online</span><span class="v">${esc(row.online ?? '—')}</span></div></div>` +
    `<div class="row-c dt-st">${statusHtml(row)}${row.time ? `<span class="mono dim" data-tip="Date of the newest version">${esc(fmtDate(row.time))}</span>` : ''}</div>` +
    confirmHtml(row) +
    (row.status === 'foreign' ? `<dl class="kv"><dt>Owner</dt><dd>${esc(row.owner ?? 'another ReaPack package')}</dd></dl>` : '') +
    actionsHtml(row) +
    membersHtml(row) +
    requiresHtml(row) +
    `<div class="dt-sec lbl">Changelog${row.online ? ` · ${esc(row.online)}` : ''}</div>${changelogHtml(row.changelog)}` +
    `<div class="dt-sec lbl">Target paths</div>${targetsHtml(row, inst)}` +
    (isInstalled(row)
      ? `<button type="button" class="lnk" data-act="row-folder" data-id="${esc(row.id)}" data-tip="Open the folder in the file manager">Show in folder</button>`
      : '') +
    `<div class="dt-sec lbl">Source</div><dl class="kv">${source}</dl></div>`
  );
}

// ---------------------------------------------------------------- drawing

function panelRow(v) {
  const ids = new Set(v.rows.map((r) => r.id));
  if (S.ui.detail != null && ids.has(S.ui.detail)) return rowById(S.ui.detail);
  if (window.innerWidth < WIDE) return null;
  return v.vis.find((r) => r.status === 'update_available') ?? v.vis[0] ?? null;
}

const scroller = () => $('#tblScroll');

function applyMixed(root) {
  for (const cb of root.querySelectorAll('input[data-mixed]')) cb.indeterminate = true;
}

// The rows in and near the viewport, by item index.
function windowOf(v) {
  const sc = scroller();
  return windowRange(sc, sc?.querySelector('tbody'), v.items.length, rowHeight());
}

function drawTable() {
  const v = view;
  const box = $('#tblContent');
  if (!v || !box) return;
  const mark = focusMark(box);
  box.innerHTML = `${selbarHtml(v)}<table class="grid${v.st.sel.size ? ' has-selbar' : ''}">${headHtml(v)}<tbody></tbody></table>${emptyHtml(v)}`;
  slice = windowOf(v);
  box.querySelector('tbody').innerHTML = bodyHtml(v, slice);
  applyMixed(box);
  restoreFocus(box, mark);
  const seg = $('#tblSeg');
  if (seg) seg.innerHTML = segHtml(v);
}

function reslice() {
  const v = view;
  const body = $('#tblContent tbody');
  if (!v || !body) return;
  const next = windowOf(v);
  if (covers(slice, next, v.items.length)) return;
  const mark = focusMark(body);
  slice = next;
  body.innerHTML = bodyHtml(v, slice);
  applyMixed(body);
  restoreFocus(body, mark);
}

function drawPanel() {
  const el = $('#detail');
  if (!el || !view) return;
  const id = S.ui.detail;
  const row = id != null && view.rows.some((r) => r.id === id) ? rowById(id) : null;
  el.innerHTML = detailHtml(row);
}

function refresh() {
  if (!view) return;
  view = compute(view.page);
  drawTable();
}

export function render(main, page) {
  const cfg = CFG[page] ?? CFG.extensions;
  S.ui.detailOpen ??= window.innerWidth >= WIDE;
  view = compute(page);
  const row = panelRow(view);
  const shown = !!S.ui.detailOpen && !!row;
  const tools =
    searchBox('tblSearch', view.st.q, cfg.ph) +
    `<div class="seg" id="tblSeg" role="tablist">${segHtml(view)}</div>` +
    `<button type="button" class="btn btn-sm${shown ? ' on' : ''}" data-act="dt-toggle" data-tip="Show or hide the detail panel">Details</button>`;
  main.innerHTML =
    pageHead(esc(cfg.title), esc(cfg.sub), tools) +
    `<div class="workspace${shown ? ' with-detail' : ''}"><div class="content" id="tblScroll">` +
    `<div id="tblContent" data-view="${page}"></div></div>` +
    (shown ? `<aside class="detail" id="detail">${detailHtml(row)}</aside>` : '') +
    '</div>';
  drawTable();
  onScrollFrame(scroller(), () => reslice());
}

const panelShown = () => !!$('#detail');

function focusRow(id) {
  S.ui.detail = id;
  for (const tr of document.querySelectorAll('#tblContent tr.row')) tr.classList.toggle('is-foc', tr.dataset.id === id);
  drawPanel();
}

function scrollToItem(i) {
  const sc = scroller();
  const body = sc?.querySelector('tbody');
  if (!sc || !body) return;
  const h = rowHeight();
  const head = sc.querySelector('thead')?.offsetHeight ?? 0;
  const start = body.getBoundingClientRect().top - sc.getBoundingClientRect().top + sc.scrollTop;
  const top = start + i * h;
  if (top - head < sc.scrollTop) sc.scrollTop = top - head;
  else if (top + h > sc.scrollTop + sc.clientHeight) sc.scrollTop = top + h - sc.clientHeight;
  reslice();
}

export function onKey(e) {
  const v = view;
  if (!v || !$('#tblContent') || !v.drawn.length) return false;
  const pos = v.drawn.findIndex((r) => r.id === S.ui.detail);
  switch (e.key) {
    case 'ArrowDown':
    case 'ArrowUp': {
      const to = pos < 0 ? 0 : Math.max(0, Math.min(v.drawn.length - 1, pos + (e.key === 'ArrowDown' ? 1 : -1)));
      const r = v.drawn[to];
      scrollToItem(v.items.indexOf(r));
      focusRow(r.id);
      return true;
    }
    case ' ':
      if (pos < 0) return false;
      toggle(v, [v.drawn[pos].id], !v.st.sel.has(v.drawn[pos].id));
      v.st.anchor = v.drawn[pos].id;
      refresh();
      return true;
    case 'Enter':
      if (pos < 0) return false;
      S.ui.detailOpen = true;
      changed('ui');
      return true;
    case 'Escape':
      if (!v.st.sel.size) return false;
      v.st.sel.clear();
      refresh();
      return true;
    default:
      return false;
  }
}

function toggle(v, ids, on) {
  for (const id of ids) {
    if (on) v.st.sel.add(id);
    else v.st.sel.delete(id);
  }
}

// ---------------------------------------------------------------- actions

onInputOf('tbl-search', (el) => {
  if (!view || el.id !== 'tblSearch') return;
  view.st.q = el.value.trim();
  el.closest('.search')?.classList.toggle('has-q', el.value !== '');
  refresh();
});

act('tbl-filter', (el) => {
  if (!view) return;
  view.st.filter = el.dataset.v;
  refresh();
});

act('tbl-sort', (el) => {
  if (!view) return;
  const s = view.st.sort;
  view.st.sort = s.key === el.dataset.key ? { key: s.key, dir: -s.dir } : { key: el.dataset.key, dir: 1 };
  refresh();
});

act('tbl-cb', (el, e) => {
  const v = view;
  if (!v) return;
  const id = el.dataset.id;
  const at = v.drawn.findIndex((r) => r.id === id);
  const from = e.shiftKey && v.st.anchor != null ? v.drawn.findIndex((r) => r.id === v.st.anchor) : -1;
  const ids = from >= 0 && at >= 0 ? v.drawn.slice(Math.min(from, at), Math.max(from, at) + 1).map((r) => r.id) : [id];
  toggle(v, ids, el.checked);
  v.st.anchor = id;
  refresh();
});

act('tbl-all', (el) => {
  if (!view) return;
  toggle(view, view.vis.map((r) => r.id), el.checked);
  refresh();
});

act('tbl-gcb', (el) => {
  const g = view?.groups.find((x) => x.key === el.dataset.key);
  if (!g) return;
  toggle(view, g.rows.map((r) => r.id), el.checked);
  refresh();
});

act('tbl-grp', (el) => {
  if (!view) return;
  const k = el.dataset.key;
  if (view.st.closed.has(k)) view.st.closed.delete(k);
  else view.st.closed.add(k);
  refresh();
});

act('tbl-clear', () => {
  if (!view) return;
  view.st.sel.clear();
  refresh();
});

act('bulk', (el) => {
  let ids;
  try {
    ids = JSON.parse(el.dataset.ids);
  } catch {
    return;
  }
  if (Array.isArray(ids) && ids.length) planFor(el.dataset.v, ids);
});

act('tbl-row', (el) => {
  const id = el.dataset.id;
  if (S.ui.confirm && S.ui.confirm.id !== id) delete S.ui.confirm;
  if (!panelShown()) {
    S.ui.detail = id;
    S.ui.detailOpen = true;
    changed('ui');
  } else focusRow(id);
});

act('dt-toggle', () => {
  S.ui.detailOpen = !panelShown();
  changed('ui');
});

act('dt-close', () => {
  S.ui.detailOpen = false;
  delete S.ui.confirm;
  changed('ui');
});

act('dt-pin', (el) => {
  const row = rowById(el.dataset.id);
  if (row) setPin(row.id, !row.pinned);
});

act('open-url', async (el) => {
  try {
    await api.openUrl(el.dataset.url);
  } catch (e) {
    errToast(e);
  }
});
