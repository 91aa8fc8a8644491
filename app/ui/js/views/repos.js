// The repositories page: the package browser over every repository, and the
// repository list with adding, switching, removing, notes and the optional
// ReaPack step. Changes to an installation go through the plan drawer.
import * as api from '../api.js';
import { S, changed, refreshAll } from '../store.js';
import { act, errToast, onChangeOf, toast } from '../ui.js';
import { showPlan } from '../plan.js';
import { planFor, statusHtml, verHtml } from '../rows.js';
import { covers, cssPx, onScrollFrame, spacerRow, windowRange } from '../rowwindow.js';
import { focusMark, restoreFocus } from '../focus.js';
import { $, I, ago, esc, kindLabel, plural } from '../util.js';
import { pageHead, searchBox } from './common.js';

const PAGE_SIZE = 100;
const SEARCH_DELAY = 220;
const TIP_NOTE = 140;
const COLS = 8;

const ORIGIN = {
  builtin: ['Built in', 'Part of the program: Pellwick and ReaTeam Extensions.'],
  reapack: ['ReaPack', 'From the ReaPack settings of one of your installations. The manager only reads that list.'],
  user: ['Added here', 'Added in this manager. You can remove it again.'],
};

const STATUS_FILTERS = [
  ['', 'All', 'Every package'],
  ['updates', 'Updates', 'Installed packages with a newer version online'],
  ['installed', 'Installed', 'Packages present in this installation'],
  ['not_installed', 'Not installed', 'Packages you can still install'],
];

const NOTES_TIP = 'Your own stars and notes, kept on this computer';

const DEFAULTS = {
  q: '',
  repo: '',
  kind: '',
  status: '',
  page: null,
  loading: false,
  err: '',
  cur: null,
  catalog: null,
  noteKey: null,
  noteDraft: '',
  list: null,
  listLoading: false,
  listErr: '',
  reapack: null,
  reapackFor: null,
  addUrl: '',
  addName: '',
  addBusy: false,
  consent: null,
};

// The page's view state, kept in the page state for the life of the page.
// Other pages may have set some fields (a search text); the rest is filled in
// place, so every holder of the record sees the same object.
export function R() {
  S.ui.repos ??= {};
  const r = S.ui.repos;
  for (const [k, v] of Object.entries(DEFAULTS)) if (!Object.hasOwn(r, k)) r[k] = v;
  return r;
}

let seq = 0;
let timer = 0;

// The catalog as the pages know it: its sources and when each was read. The
// core describes its current catalog with every overview and every source
// check, so a different description means the rows may have changed.
const catalogMark = () => JSON.stringify(S.sources.map((s) => [s.id, s.url, s.ok, s.fromCache, s.fetchedAt]));

// ---------------------------------------------------------------- browsing

export async function loadBrowse({ more = false } = {}) {
  const r = R();
  const inst = S.cur;
  if (inst == null) return;
  const mine = ++seq;
  r.loading = true;
  r.err = '';
  r.cur = inst;
  r.catalog = catalogMark();
  const query = {
    text: r.q,
    repo: r.repo,
    kind: r.kind,
    status: r.status,
    offset: more && r.page ? r.page.rows.length : 0,
    limit: PAGE_SIZE,
  };
  try {
    const page = await api.browsePackages(inst, query);
    if (mine !== seq) return;
    r.page = more && r.page ? { ...page, rows: [...r.page.rows, ...page.rows] } : page;
  } catch (e) {
    if (mine !== seq) return;
    r.err = e?.message ?? String(e);
    r.page ??= { total: 0, rows: [], repos: [], kinds: [], installed: 0, updates: 0 };
  }
  r.loading = false;
  changed('ui');
}

function browseAgain() {
  clearTimeout(timer);
  timer = 0;
  loadBrowse();
}

// ---------------------------------------------------------------- notes

const noteOf = (key) => S.notes?.[key] ?? { note: '', rating: 0 };

function notesCell(key, name) {
  const n = noteOf(key);
  const rating = Number(n.rating) || 0;
  const stars = [1, 2, 3, 4, 5]
    .map(
      (i) =>
        `<button type="button" class="star${i <= rating ? ' on' : ''}" data-act="nt-star" data-key="${esc(key)}" data-v="${i}" ` +
        `data-tip="${i} of 5${i === rating ? ' (click to clear)' : ''}" aria-label="${esc(`${i} of 5 stars for ${name}`)}">${I.star}</button>`,
    )
    .join('');
  const tip = n.note ? (n.note.length > TIP_NOTE ? `${n.note.slice(0, TIP_NOTE)}…` : n.note) : 'Add your own note';
  return (
    `<td class="nt">${stars}<button type="button" class="btn btn-sm btn-ghost btn-icon nt-edit${n.note ? ' has' : ''}" data-act="nt-edit" ` +
    `data-key="${esc(key)}" data-tip="${esc(tip)}" aria-label="${esc(`Note for ${name}`)}">${I.edit}</button></td>`
  );
}

function noteLine(key) {
  const n = noteOf(key).note;
  return n ? `<div class="nm-note" data-tip="${esc(n)}">${esc(n)}</div>` : '';
}

function editorRow(key, name) {
  const n = noteOf(key);
  return (
    `<tr class="ask-row"><td colspan="${COLS}"><div class="confirm nt-box"><div class="ct">${I.edit}Your note on ${esc(name)}</div>` +
    '<textarea class="inp" id="ntText" rows="3" maxlength="2000" spellcheck="true" aria-label="Note" ' +
    `placeholder="e.g. works well with my live rig, check again after the next update">${esc(R().noteDraft)}</textarea>` +
    '<p class="hint">Only on this computer, never sent anywhere. The stars (1 to 5) are set in the list.</p><div class="ca">' +
    (n.note || Number(n.rating)
      ? `<button type="button" class="btn btn-sm btn-ghost btn-danger" data-act="nt-clear" data-key="${esc(key)}" data-tip="Delete the note and the stars">Delete note</button>`
      : '') +
    '<span class="sp"></span><button type="button" class="btn btn-sm btn-ghost" data-act="nt-cancel" data-tip="Close without saving">Cancel</button>' +
    `<button type="button" class="btn btn-sm btn-primary" data-act="nt-save" data-key="${esc(key)}" data-tip="Save the note">Save note</button></div></div></td></tr>`
  );
}

async function saveNote(key, note, rating, done) {
  try {
    S.notes = await api.setNote(key, note, rating);
    if (done) toast(done);
  } catch (e) {
    errToast(e);
  }
  changed('ui');
}

// ---------------------------------------------------------------- browse body

const pkgKey = (row) => `pkg:${row.id}`;

function pkgRow(row) {
  const key = pkgKey(row);
  const sub = [row.category, row.description].filter(Boolean).join(' · ');
  const id = `data-id="${esc(row.id)}"`;
  const installed = row.installed != null && row.status !== 'not_installed' && row.status !== 'unsupported';
  const act =
    (row.homepage
      ? `<button type="button" class="lnk" data-act="open-url" data-url="${esc(row.homepage)}" data-tip="Open the web page of this package">Web page</button>`
      : '') +
    (row.status === 'not_installed'
      ? `<button type="button" class="btn btn-sm" data-act="rp-do" data-a="install" ${id} data-tip="${esc(`Plan the installation of ${row.name}`)}">Install</button>`
      : row.status === 'update_available'
        ? `<button type="button" class="btn btn-sm btn-upd" data-act="rp-do" data-a="update" ${id} data-tip="${esc(`Plan the update of ${row.name}`)}">Update</button>`
        : '') +
    (installed
      ? `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="rp-do" data-a="remove" ${id} aria-label="Remove" data-tip="${esc(`Plan the removal of ${row.name} (a backup is made first)`)}">${I.trash}</button>`
      : '');
  return (
    `<tr class="row${row.pellwick ? ' is-pw' : ''}"><td class="c-name"><div class="nt-name" data-tip="${esc(row.name)}">${esc(row.name)}</div>` +
    `${sub ? `<div class="ds">${esc(sub)}</div>` : ''}${noteLine(key)}</td>` +
    `<td class="rp-repo" data-tip="${esc(row.repo)}">${esc(row.repo)}</td><td>${esc(kindLabel(row.kind))}</td>` +
    `<td class="mono">${verHtml(row.installed)}</td><td class="mono${row.status === 'update_available' ? ' v-new' : ''}">${verHtml(row.online)}</td>` +
    `<td class="c-st">${statusHtml(row, { short: true })}</td>${notesCell(key, row.name)}<td class="c-act">${act}</td></tr>`
  );
}

let slice = [0, 0];
const rowH = () => cssPx('--rp-row-h', 52);

function pkgBody(rows, [from, to]) {
  const r = R();
  const h = rowH();
  let out = spacerRow(from * h, COLS);
  for (let i = from; i < to; i++) {
    out += pkgRow(rows[i]);
    if (r.noteKey === pkgKey(rows[i])) out += editorRow(r.noteKey, rows[i].name);
  }
  return out + spacerRow((rows.length - to) * h, COLS);
}

function filtersHtml(r) {
  const p = r.page;
  const repos = p?.repos ?? [];
  const kinds = p?.kinds ?? [];
  const total = repos.reduce((s, f) => s + (Number(f.count) || 0), 0);
  const opt = (v, text, cur) => `<option value="${esc(v)}"${v === cur ? ' selected' : ''}>${esc(text)}</option>`;
  return (
    '<div class="rp-filters">' +
    `<select class="inp rp-sel" data-change="rp-repo" aria-label="Repository" data-tip="Only packages of one repository">` +
    `${opt('', `All repositories (${total})`, r.repo)}${repos.map((f) => opt(f.key, `${f.key} (${Number(f.count)})`, r.repo)).join('')}</select>` +
    `<select class="inp rp-sel" data-change="rp-kind" aria-label="Type" data-tip="Only one type of package">` +
    `${opt('', 'All types', r.kind)}${kinds.map((f) => opt(f.key, `${kindLabel(f.key)} (${Number(f.count)})`, r.kind)).join('')}</select>` +
    `<div class="seg">${STATUS_FILTERS.map(([v, label, tip]) => `<button type="button" class="${r.status === v ? 'on' : ''}" data-act="rp-status" data-v="${v}" data-tip="${esc(tip)}">${label}</button>`).join('')}</div>` +
    '<span class="sp"></span>' +
    (p
      ? `<span class="dim small">${plural(Number(p.total) || 0, 'package')} · ${Number(p.installed) || 0} installed · ${plural(Number(p.updates) || 0, 'update')}</span>`
      : '') +
    '</div>'
  );
}

function browseBody(r) {
  const p = r.page;
  if (!p) return `${filtersHtml(r)}<div class="bk-load"><span class="spin"></span>Reading the repositories…</div>`;
  const shown = p.rows.length;
  const total = Number(p.total) || 0;
  let empty = '';
  if (!shown) {
    const text = r.err
      ? esc(r.err)
      : r.q
        ? `Nothing matches “${esc(r.q)}”. Try fewer words or another filter.`
        : 'Nothing to show with these filters.';
    empty = `<div class="empty">${I.search}<div class="t">${r.err ? 'The search failed' : 'No packages found'}</div><div>${text}</div></div>`;
  }
  const more =
    shown < total
      ? `<div class="rp-more"><button type="button" class="btn" data-act="rp-more" data-tip="Load the next rows"${r.loading ? ' disabled' : ''}>` +
        `Show ${Math.min(PAGE_SIZE, total - shown)} more</button> <span class="dim">(${shown} of ${total})</span></div>`
      : '';
  return (
    filtersHtml(r) +
    '<table class="grid rp-grid"><thead><tr><th class="c-name">Package</th><th class="rp-c-repo">Repository</th><th class="c-type">Type</th>' +
    '<th class="c-ver">Installed</th><th class="c-ver">Online</th><th class="c-st">Status</th>' +
    `<th class="rp-c-nt" data-tip="${NOTES_TIP}">My notes</th><th class="c-act">Action</th></tr></thead><tbody></tbody></table>` +
    empty +
    more
  );
}

function fillRows() {
  const body = $('#rpContent .rp-grid:not(.rp-list) tbody');
  const rows = R().page?.rows;
  if (!body || !rows) return;
  const sc = $('#rpContent');
  const next = windowRange(sc, body, rows.length, rowH());
  if (body.childElementCount && covers(slice, next, rows.length)) return;
  const mark = focusMark(body);
  slice = next;
  body.innerHTML = pkgBody(rows, slice);
  restoreFocus(body, mark);
}

// ---------------------------------------------------------------- repository list

async function loadList() {
  const r = R();
  r.listLoading = true;
  r.listErr = '';
  try {
    r.list = await api.listRepos();
  } catch (e) {
    r.listErr = e?.message ?? String(e);
    r.list ??= [];
  }
  await loadReapack();
  r.listLoading = false;
  changed('ui');
}

// A failed read means "ReaPack is not set up", except after a ReaPack plan,
// where the ids read before stay.
async function loadReapack(keepOnFail = false) {
  const r = R();
  const inst = S.cur;
  r.reapackFor = inst;
  if (inst == null) {
    r.reapack = null;
    return;
  }
  try {
    const ids = await api.reapackRepoIds(inst);
    if (S.cur === inst) r.reapack = ids;
  } catch {
    if (S.cur === inst && !keepOnFail) r.reapack = null;
  }
}

function stateCell(v) {
  if (!v.enabled) return '<span class="badge">Off</span>';
  if (v.ok === false) return `<span class="badge err" data-tip="${esc(v.error || 'Could not be read')}">Not readable</span>`;
  if (v.ok === true) {
    return `<span class="badge ok" data-tip="${esc(v.fetchedAt ? `Read ${ago(v.fetchedAt)}` : 'Read')}">${plural(Number(v.packages) || 0, 'package')}</span>`;
  }
  return '<span class="dim">—</span>';
}

function reapackCell(r, v) {
  if (!r.reapack?.available) {
    return '<span class="dim" data-tip="ReaPack is not set up in the selected installation yet (no reapack.ini).">—</span>';
  }
  if (r.reapack.ids.includes(v.id)) {
    return '<span class="badge ok" data-tip="ReaPack in the selected installation already lists this repository.">In ReaPack</span>';
  }
  return (
    `<button type="button" class="btn btn-sm" data-act="rp-to-reapack" data-id="${esc(v.id)}" ` +
    `data-tip="${esc(`Optional: also add ${v.name} to the ReaPack of the selected installation (REAPER must be closed)`)}">Add to ReaPack</button>`
  );
}

function repoRow(r, v) {
  const key = `repo:${v.id}`;
  const [label, tip] = ORIGIN[v.origin] ?? ORIGIN.user;
  let out =
    `<tr class="row"><td class="c-name"><div class="nt-name" data-tip="${esc(v.name)}">${esc(v.name)}</div><div class="mono dim small">${esc(v.url)}</div>${noteLine(key)}</td>` +
    `<td><span class="tag kindtag" data-tip="${esc(tip)}">${label}</span></td>` +
    `<td class="rp-host mono" data-tip="${v.approved ? 'This host is approved for downloads' : 'Not approved yet'}">${esc(v.host)}` +
    `${v.approved ? '' : ' <span class="badge err">not approved</span>'}</td>` +
    `<td>${stateCell(v)}</td><td>${reapackCell(r, v)}</td>` +
    '<td>' +
    (v.origin === 'builtin'
      ? '<span class="dim" data-tip="Built-in repositories are always on">always on</span>'
      : `<input type="checkbox" class="switch" data-change="rp-toggle" data-id="${esc(v.id)}"${v.enabled ? ' checked' : ''} ` +
        `data-tip="${v.enabled ? 'Switch this repository off' : 'Switch this repository on'}">`) +
    `</td>${notesCell(key, v.name)}<td class="c-act">` +
    (v.removable
      ? `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="rp-remove" data-id="${esc(v.id)}" aria-label="Remove" data-tip="Remove this repository from the manager">${I.trash}</button>`
      : '') +
    '</td></tr>';
  if (r.noteKey === key) out += editorRow(key, v.name);
  return out;
}

function listBody(r) {
  if (!r.list) return '<div class="bk-load"><span class="spin"></span>Reading the repositories…</div>';
  const on = r.list.filter((v) => v.enabled).length;
  const addDisabled = r.addBusy || !r.addUrl.trim();
  return (
    '<div class="rp-add"><div class="rp-add-h"><h3>Add a repository</h3>' +
    '<span class="dim small">The address of its <span class="mono">index.xml</span> (https). The same kind of address ReaPack uses.</span></div>' +
    '<div class="inrow">' +
    `<input class="inp mono" id="rpUrl" type="url" spellcheck="false" autocomplete="off" aria-label="Repository address" ` +
    `placeholder="https://github.com/user/repo/raw/master/index.xml" value="${esc(r.addUrl)}">` +
    `<input class="inp" id="rpName" placeholder="Name (optional)" aria-label="Name" value="${esc(r.addName)}">` +
    `<button type="button" class="btn btn-primary" data-act="rp-add" data-tip="Add the repository"${addDisabled ? ' disabled' : ''}>` +
    `${I.plus}${r.addBusy ? 'Checking…' : 'Add'}</button></div>` +
    (r.consent
      ? `<div class="confirm warn rp-consent"><div class="ct">${I.warn}Allow downloads from ${esc(r.consent.host)}?</div>` +
        '<p>This host is not on the built-in list. If you add this repository, the manager reads its index from ' +
        `<span class="mono">${esc(r.consent.host)}</span> and downloads the packages you choose from the addresses inside it. ` +
        'Only add repositories you trust: scripts run inside REAPER.</p><div class="ca">' +
        '<button type="button" class="btn btn-sm btn-ghost" data-act="rp-consent-no" data-tip="Do not add it">Cancel</button>' +
        '<button type="button" class="btn btn-sm btn-primary" data-act="rp-consent-yes" data-tip="Approve the host and add the repository">Allow and add</button></div></div>'
      : '') +
    (r.listErr ? `<div class="banner err">${I.block}<span>${esc(r.listErr)}</span></div>` : '') +
    '</div>' +
    `<p class="dim small">${plural(r.list.length, 'repository', 'repositories')} · ${on} on</p>` +
    '<table class="grid rp-grid rp-list"><thead><tr><th class="c-name">Repository</th><th class="rp-c-src">Source</th><th class="rp-c-host">Host</th>' +
    '<th class="rp-c-state">State</th><th class="rp-c-rp" data-tip="Is the repository also in ReaPack\'s own list? (selected installation)">ReaPack</th>' +
    `<th class="rp-c-on">On</th><th class="rp-c-nt" data-tip="${NOTES_TIP}">My notes</th><th class="rp-c-act"></th></tr></thead>` +
    `<tbody>${r.list.map((v) => repoRow(r, v)).join('')}</tbody></table>` +
    `<div class="notice rp-explain">${I.info}<p><b>Add to ReaPack — optional.</b> The manager finds and updates the packages of every ` +
    'repository on its own, so you never have to do this. Do it if you also want ReaPack itself to know a repository: it then shows up in ' +
    "ReaPack's own <i>Browse packages</i> and <i>Manage repositories</i> windows, and ReaPack can update its packages too. The manager " +
    'writes one line to the <span class="mono">reapack.ini</span> of the installation selected on the left, so it needs REAPER to be closed ' +
    'and ReaPack to be set up there. It is a normal plan with a preview, and <i>Undo</i> in Activity takes it back. Repositories that come ' +
    'from ReaPack are listed here too; turning one off only hides it in this manager.</p></div>'
  );
}

// ---------------------------------------------------------------- page

export function render(main, sub) {
  const r = R();
  const list = sub === 'list';
  if ((r.cur != null && r.cur !== S.cur) || (r.catalog != null && r.catalog !== catalogMark())) r.page = null;
  const tabs =
    '<div class="seg" role="tablist">' +
    `<button type="button" role="tab" class="${list ? '' : 'on'}" data-act="go" data-to="repos" data-tip="Search every package of every repository">Browse packages</button>` +
    `<button type="button" role="tab" class="${list ? 'on' : ''}" data-act="go" data-to="repos/list" data-tip="The repositories the manager reads">Repositories</button></div>`;
  main.innerHTML =
    pageHead(
      'Repositories',
      list
        ? 'The repositories the manager reads. Add your own; the ones from ReaPack are found automatically.'
        : 'Every package of every repository: Pellwick’s, ReaPack’s and your own. Install, update and remove like anything else.',
      list ? tabs : searchBox('rpSearch', r.q, 'Search all repositories') + tabs,
    ) + `<div class="content tbl pad rp" id="rpContent">${list ? listBody(r) : browseBody(r)}</div>`;
  if (list) {
    if (!r.list && !r.listLoading) loadList();
    else if (r.list && !r.listLoading && r.reapackFor !== S.cur) loadReapack().then(() => changed('ui'));
    return;
  }
  slice = [0, 0];
  fillRows();
  onScrollFrame($('#rpContent'), fillRows);
  if (!r.page && !r.loading) loadBrowse();
}

// ---------------------------------------------------------------- actions

document.addEventListener('input', (e) => {
  const el = e.target;
  if (!el?.id) return;
  const r = R();
  if (el.id === 'rpSearch') {
    r.q = el.value;
    el.closest('.search')?.classList.toggle('has-q', el.value !== '');
    clearTimeout(timer);
    timer = setTimeout(browseAgain, SEARCH_DELAY);
  } else if (el.id === 'rpUrl') {
    r.addUrl = el.value;
    const b = $('[data-act="rp-add"]');
    if (b) b.disabled = r.addBusy || !r.addUrl.trim();
  } else if (el.id === 'rpName') r.addName = el.value;
});

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || (e.target?.id !== 'rpUrl' && e.target?.id !== 'rpName')) return;
  e.preventDefault();
  addRepo(false);
});

act('rp-status', (el) => {
  R().status = el.dataset.v;
  browseAgain();
});
onChangeOf('rp-repo', (el) => {
  R().repo = el.value;
  browseAgain();
});
onChangeOf('rp-kind', (el) => {
  R().kind = el.value;
  browseAgain();
});
act('rp-more', () => loadBrowse({ more: true }));

act('rp-do', (el) => {
  planFor(el.dataset.a, [el.dataset.id], {
    origin: 'repos',
    onDone: async () => {
      try {
        await refreshAll();
      } catch (e) {
        errToast(e);
      }
      R().page = null;
      changed('ui');
    },
  });
});

act('nt-star', (el) => {
  const key = el.dataset.key;
  const n = noteOf(key);
  const i = Number(el.dataset.v);
  saveNote(key, n.note ?? '', i === Number(n.rating) ? 0 : i);
});

act('nt-edit', (el) => {
  const r = R();
  const key = el.dataset.key;
  r.noteKey = r.noteKey === key ? null : key;
  r.noteDraft = noteOf(key).note ?? '';
  changed('ui');
  if (r.noteKey) $('#ntText')?.focus();
});

act('nt-cancel', () => {
  R().noteKey = null;
  changed('ui');
});

act('nt-clear', (el) => {
  R().noteKey = null;
  saveNote(el.dataset.key, '', 0);
});

act('nt-save', (el) => {
  const key = el.dataset.key;
  const text = $('#ntText')?.value ?? '';
  R().noteKey = null;
  saveNote(key, text, Number(noteOf(key).rating) || 0, 'Note saved.');
});

// The host the core refused, read back from its message.
export function refusedHost(message, url) {
  const m = /host not allowed:\s*(\S+)/.exec(String(message ?? ''));
  if (m) return m[1];
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

async function addRepo(approve) {
  const r = R();
  const url = r.addUrl.trim();
  if (!url || r.addBusy) return;
  r.addBusy = true;
  r.listErr = '';
  changed('ui');
  try {
    r.list = await api.addRepo(url, r.addName.trim() || null, approve);
    r.addUrl = '';
    r.addName = '';
    r.consent = null;
    r.page = null;
    toast('Repository added.');
  } catch (e) {
    if (e?.code === 'host_not_allowed') r.consent = { host: refusedHost(e.message, url) };
    else {
      r.listErr = e?.message ?? String(e);
      r.consent = null;
    }
  }
  r.addBusy = false;
  changed('ui');
}

act('rp-add', () => addRepo(false));
act('rp-consent-yes', () => addRepo(true));
act('rp-consent-no', () => {
  R().consent = null;
  changed('ui');
});

onChangeOf('rp-toggle', async (el) => {
  const r = R();
  try {
    r.list = await api.setRepoEnabled(el.dataset.id, el.checked);
    r.page = null;
  } catch (e) {
    errToast(e);
  }
  changed('ui');
});

act('rp-remove', async (el) => {
  const r = R();
  try {
    r.list = await api.removeRepo(el.dataset.id);
    r.page = null;
    toast('Repository removed.');
  } catch (e) {
    errToast(e);
  }
  changed('ui');
});

act('rp-to-reapack', (el) => {
  const inst = S.cur;
  const id = el.dataset.id;
  showPlan(() => api.planRepoToReapack(inst, id), {
    origin: 'repos',
    onDone: async () => {
      await loadReapack(true);
      changed('ui');
    },
  });
});
