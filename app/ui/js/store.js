// The one page state object and its change notifications. Views read `S`;
// each field is written only by the code that owns it.
import * as api from './api.js';

const CUR_KEY = 'orvn.cur';
const LOG_MAX = 600;

export const S = {
  info: null,
  settings: null,
  installs: [],
  cur: null,
  ov: null,
  journals: [],
  profiles: [],
  notes: {},
  sources: [],
  route: { page: 'dashboard', sub: null },
  run: null,
  log: [],
  ui: {},
};

const listeners = [];

export function onChange(fn) {
  listeners.push(fn);
  return () => {
    const i = listeners.indexOf(fn);
    if (i >= 0) listeners.splice(i, 1);
  };
}

export function changed(what) {
  for (const fn of [...listeners]) {
    try {
      fn(what);
    } catch (e) {
      console.error(e);
    }
  }
}

export function curInstall() {
  return S.installs.find((i) => i.id === S.cur) ?? null;
}

export function allRows() {
  return S.ov ? [S.ov.reaper, ...S.ov.components] : [];
}

export function rowById(id) {
  return allRows().find((r) => r.id === id) ?? null;
}

function storedCur() {
  try {
    return globalThis.localStorage?.getItem(CUR_KEY) ?? null;
  } catch {
    return null;
  }
}

function storeCur(id) {
  try {
    globalThis.localStorage?.setItem(CUR_KEY, id);
  } catch {
    // Without storage the first usable installation is chosen at the next start.
  }
}

// Answers that arrive after a newer request was made are dropped, so a slow
// answer for an installation the user already left never overwrites the
// current one.
let installsReq = 0;
let currentReq = 0;

export async function loadInstalls() {
  const req = ++installsReq;
  const rows = await api.listInstalls();
  if (req !== installsReq) return;
  S.installs = rows;
  if (rows.some((r) => r.id === S.cur)) return;
  const remembered = storedCur();
  const pick =
    rows.find((r) => r.id === remembered && !r.missing) ?? rows.find((r) => !r.missing) ?? rows[0] ?? null;
  S.cur = pick ? pick.id : null;
}

export async function loadCurrent() {
  const req = ++currentReq;
  const id = S.cur;
  if (id == null) {
    S.ov = null;
    S.journals = [];
    return;
  }
  const [ov, journals] = await Promise.all([api.overview(id), api.listJournals(id)]);
  if (req !== currentReq || id !== S.cur) return;
  S.ov = ov;
  S.journals = journals;
  if (ov.sources) S.sources = ov.sources;
  S.installs = S.installs.map((r) => (r.id === ov.install.id ? ov.install : r));
}

export async function refreshAll() {
  await loadInstalls();
  await loadCurrent();
  changed('data');
}

export async function selectInstall(id) {
  if (id === S.cur) return;
  S.cur = id;
  storeCur(id);
  delete S.ui.detail;
  await loadCurrent();
  changed('install');
}

export function addLog(kind, msg) {
  S.log.push({ t: new Date(), kind, msg });
  if (S.log.length > LOG_MAX) S.log.splice(0, S.log.length - LOG_MAX);
  changed('log');
}

export function clearLog() {
  S.log.length = 0;
}
