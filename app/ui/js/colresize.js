// Drag handles between the header cells of data tables. Widths are kept as
// percentages per set of columns, so a table keeps its width (it never
// scrolls sideways) and the same table looks the same after a restart. A
// header whose text changes (a sort mark) names its column in data-col.
import { $$ } from './util.js';

const KEY = 'orvn.colw.v1';
const MIN_PX = 36;
const TABLES = 'table.grid, table.itab, table.jtab';
const TIP = 'Drag to resize the column. Double-click to reset.';

let queued = false;

function readWidths() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function writeWidths(all) {
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
  } catch {
    // The widths then last as long as the page.
  }
}

const headCells = (table) => Array.from(table.tHead?.rows[0]?.cells ?? []);

const columnKey = (th) => th.dataset.col ?? (th.textContent.trim() || th.classList[0] || '');
const tableKey = (cells) => cells.map(columnKey).join('|');

function columns(table, n) {
  let group = Array.from(table.children).find((el) => el.tagName === 'COLGROUP');
  if (!group) {
    group = document.createElement('colgroup');
    table.prepend(group);
  }
  while (group.children.length < n) group.append(document.createElement('col'));
  return Array.from(group.children).slice(0, n);
}

function applyWidths(table, pcts) {
  table.style.tableLayout = 'fixed';
  columns(table, pcts.length).forEach((col, i) => (col.style.width = `${pcts[i]}%`));
}

function resetWidths(table) {
  table.style.tableLayout = '';
  columns(table, headCells(table).length).forEach((col) => (col.style.width = ''));
}

function startDrag(e, table, key, i, handle) {
  if (e.button !== 0) return;
  e.preventDefault();
  e.stopPropagation();
  const px = headCells(table).map((th) => th.getBoundingClientRect().width);
  const sum = px.reduce((s, w) => s + w, 0) || 1;
  const a = px[i];
  const b = px[i + 1];
  const pcts = px.map((w) => (w / sum) * 100);
  applyWidths(table, pcts);
  handle.setPointerCapture(e.pointerId);
  handle.classList.add('on');
  document.body.classList.add('col-resizing');
  const x0 = e.clientX;
  const move = (ev) => {
    const wa = Math.min(Math.max(a + ev.clientX - x0, MIN_PX), a + b - MIN_PX);
    pcts[i] = (wa / sum) * 100;
    pcts[i + 1] = ((a + b - wa) / sum) * 100;
    applyWidths(table, pcts);
  };
  const end = () => {
    handle.removeEventListener('pointermove', move);
    handle.removeEventListener('pointerup', end);
    handle.removeEventListener('pointercancel', end);
    handle.classList.remove('on');
    document.body.classList.remove('col-resizing');
    const all = readWidths();
    all[key] = pcts.map((p) => Math.round(p * 100) / 100);
    writeWidths(all);
  };
  handle.addEventListener('pointermove', move);
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
}

function setup(table) {
  const cells = headCells(table);
  if (cells.length < 2) return;
  const key = tableKey(cells);
  const stored = readWidths()[key];
  if (Array.isArray(stored) && stored.length === cells.length && stored.every(Number.isFinite)) {
    applyWidths(table, stored);
  }
  cells.slice(0, -1).forEach((th, i) => {
    const h = document.createElement('span');
    h.className = 'col-rz';
    h.setAttribute('aria-hidden', 'true');
    h.dataset.tip = TIP;
    h.addEventListener('click', (e) => e.stopPropagation());
    h.addEventListener('pointerdown', (e) => startDrag(e, table, key, i, h));
    h.addEventListener('dblclick', (e) => {
      e.stopPropagation();
      const all = readWidths();
      delete all[key];
      writeWidths(all);
      resetWidths(table);
    });
    th.append(h);
  });
}

function scan() {
  queued = false;
  for (const table of $$(TABLES)) {
    if (table.dataset.rz) continue;
    table.dataset.rz = '1';
    setup(table);
  }
}

export function initColumnResize() {
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(scan);
  }).observe(document.body, { childList: true, subtree: true });
  scan();
}
