// Stateless helpers shared by every page. Nothing here may touch the DOM or
// any browser global when the module is loaded: the unit tests import it
// under plain Node.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(v) {
  return v == null ? '' : String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many ?? `${one}s`}`;
}

export function fmtBytes(b) {
  if (b == null || Number.isNaN(Number(b))) return '—';
  const n = Number(b);
  if (n < 1) return '0 KB';
  if (n < 1e6) return `${Math.max(1, Math.round(n / 1e3))} KB`;
  if (n < 1e9) return `${(n / 1e6).toFixed(1)} MB`;
  return `${(n / 1e9).toFixed(2)} GB`;
}

// Only date-first texts count as times: the built-in parser would otherwise
// turn arbitrary words and numbers into dates.
const DATE_FIRST = /^\d{4}-\d{2}-\d{2}/;
const SPACED_TIME = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})/;

export function parseTime(s) {
  if (!s) return null;
  const text = String(s);
  if (!DATE_FIRST.test(text)) return null;
  const d = new Date(text.replace(SPACED_TIME, '$1T$2'));
  return Number.isNaN(d.getTime()) ? null : d;
}

const two = (n) => String(n).padStart(2, '0');
const ymd = (d) => `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

export function fmtTime(s) {
  if (!s) return '—';
  const d = parseTime(s);
  return d ? `${ymd(d)} ${two(d.getHours())}:${two(d.getMinutes())}` : String(s);
}

export function fmtDate(s) {
  const d = parseTime(s);
  return d ? ymd(d) : '—';
}

export function clock(d = new Date()) {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function ago(s, now = Date.now()) {
  const d = parseTime(s);
  if (!d) return 'never';
  const minutes = (now - d.getTime()) / 60000;
  if (minutes < 1) return 'just now';
  const m = Math.round(minutes);
  if (m < 60) return `${m} min ago`;
  if (m < 1440) return `${Math.round(m / 60)} h ago`;
  return fmtDate(s);
}

const COLLATOR = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

// Display order only: whether one version is newer than another is the core's call.
export function textCmp(a, b) {
  return COLLATOR.compare(a == null ? '' : String(a), b == null ? '' : String(b));
}

export const PLATFORM = {
  win64: 'Windows x64',
  'win-arm64ec': 'Windows ARM64EC',
  darwin64: 'macOS Intel',
  'darwin-arm64': 'macOS Apple Silicon',
  'linux-x86-64': 'Linux x86_64',
  'linux-aarch64': 'Linux ARM64',
  'linux-armv7l': 'Linux ARMv7',
};

export function platLabel(p) {
  return PLATFORM[p] || p || '—';
}

export function pathSep(inst) {
  return String(inst?.platform ?? '').startsWith('win') ? '\\' : '/';
}

// Whether a folder text starts at the root, as the core wants the folders it
// is given: "/" on Linux, a drive or a network share on Windows.
export function isAbsolutePath(inst, path) {
  const p = String(path ?? '');
  return pathSep(inst) === '\\' ? /^([A-Za-z]:[\\/]|\\\\)/.test(p) : p.startsWith('/');
}

export function joinPath(inst, base, rel) {
  const sep = pathSep(inst);
  return String(base ?? '').replace(/[\\/]+$/, '') + sep + String(rel ?? '').replace(/[\\/]+/g, sep);
}

export const KIND = {
  reaper: 'Application',
  extension: 'Extension',
  effect: 'JSFX',
  script: 'Script',
  theme: 'Theme',
  project_template: 'Project template',
  track_template: 'Track template',
  data: 'Data',
  lang_pack: 'Language pack',
  web_interface: 'Web interface',
  other: 'Other',
};

// Kinds shown on the theme page rather than with the components.
export const TEMPLATE_KINDS = new Set(['theme', 'project_template', 'track_template']);

export function kindLabel(k) {
  return KIND[k] ?? k;
}

export const STATUS = {
  up_to_date: { cls: 'ok', label: 'Up to date', tip: 'The installed version matches the newest online version.', rank: 5 },
  update_available: { cls: 'upd', label: 'Update available', tip: 'A newer version is online.', rank: 1 },
  newer_than_online: {
    cls: 'newer',
    label: 'Newer than online',
    tip: 'The installed version is newer than the one in the index (pre-release or manual copy).',
    rank: 4,
  },
  not_installed: { cls: 'none', label: 'Not installed', tip: 'Not present in this installation.', rank: 6 },
  unknown: {
    cls: 'unk',
    label: 'Installed (version unknown)',
    tip: 'Files are present, but no version is recorded. Adopt them as they are or reinstall the latest version.',
    rank: 2,
  },
  foreign: { cls: 'foreign', label: 'Owned by other package', tip: 'The file belongs to another ReaPack package.', rank: 3 },
  unsupported: { cls: 'none', label: 'Not for this platform', tip: 'There is no build for this platform.', rank: 7 },
};

export function stInfo(st) {
  return Object.hasOwn(STATUS, st) ? STATUS[st] : { cls: 'none', label: st, tip: '', rank: 9 };
}

const ABSENT = new Set(['not_installed', 'unsupported', 'foreign']);

export function isInstalled(row) {
  return !!row && !ABSENT.has(row.status);
}

export function instLed(inst) {
  if (inst.missing) return 'err';
  if (inst.running) return 'run';
  if (inst.updates > 0) return 'upd';
  return inst.reaperVersion ? 'ok' : 'none';
}

export function instMeta(inst) {
  if (inst.missing) return '<b class="err">Missing</b> · folder not reachable';
  const reaper = inst.reaperVersion ? `REAPER <span class="mono">${esc(inst.reaperVersion)}</span>` : 'REAPER not found';
  if (inst.running) return `${reaper} · <b>running</b>`;
  if (inst.updates > 0) return `${reaper} · <b class="amber">${plural(inst.updates, 'update')}</b>`;
  return `${reaper} · up to date`;
}

// Line icons on a 16-unit grid; the size is the drawn size in pixels.
const icon = (body, size = 16) =>
  `<svg class="ic" width="${size}" height="${size}" viewBox="0 0 16 16" fill="none" stroke="currentColor" ` +
  `stroke-width="1.4" stroke-linecap="square" aria-hidden="true">${body}</svg>`;
const p = (d) => `<path d="${d}"/>`;
const c = (cx, cy, r) => `<circle cx="${cx}" cy="${cy}" r="${r}"/>`;

export const I = {
  dash: icon(p('M2 2h5v5H2zM9 2h5v3H9zM9 7h5v7H9zM2 9h5v5H2z')),
  ext: icon(p('M6 2v3M10 2v3M4 5h8v3a4 4 0 0 1-8 0zM8 12v2')),
  pw: icon(p('M1.5 13V3H5a2.5 2.5 0 0 1 0 5H1.5M8 3l1.5 10 1.5-6 1.5 6L14.5 3')),
  theme: icon(p('M2 2h7v7H2zM7 7h7v7H7z')),
  star: icon(p('M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6z')),
  profile: icon(c(5.5, 4.5, 2.5) + p('M1.5 14c0-2.5 1.8-4.5 4-4.5s4 2 4 4.5M11 4h4M11 7.5h4M12 11h3')),
  activity: icon(p('M1 8h3l2-5 4 10 2-5h3')),
  archive: icon(p('M1.5 2.5h13v3h-13zM2.5 5.5v8h11v-8M6 8.5h4')),
  gear: icon(c(8, 8, 2.5) + p('M8 1v2.5M8 12.5V15M1 8h2.5M12.5 8H15M3 3l1.8 1.8M11.2 11.2L13 13M3 13l1.8-1.8M11.2 4.8L13 3')),
  general: icon(p('M2 4h6M12 4h2M2 12h2M8 12h6M10 2v4M6 10v4')),
  installs: icon(p('M2 3h12v4H2zM2 9h12v4H2zM4.5 5h1M4.5 11h1')),
  sources: icon(p('M3 3a10 10 0 0 1 10 10M3 7a6 6 0 0 1 6 6M3.5 12.5h.1')),
  network: icon(c(8, 8, 6) + p('M2 8h12M8 2c-2.2 2-2.2 10 0 12M8 2c2.2 2 2.2 10 0 12')),
  backup: icon(p('M2.5 8a5.5 5.5 0 1 0 1.6-3.9M2.5 2.5V5H5M8 5v3l2 1.5')),
  about: icon(c(8, 8, 6.5) + p('M8 7v4.5M8 4.5v.1')),
  plus: icon(p('M8 2.5v11M2.5 8h11')),
  repo: icon(p('M3 2h9.5v12H3zM3 11h9.5M6 5h4')),
  refresh: icon(p('M13.5 8a5.5 5.5 0 1 1-1.6-3.9M12 1.5v3H9')),
  undo: icon(p('M5 2.5l-3 3 3 3M2.5 5.5H10a4 4 0 0 1 0 8H6')),
  close: icon(p('M3.5 3.5l9 9M12.5 3.5l-9 9')),
  chev: icon(p('M4 6l4 4 4-4'), 12),
  more: icon(p('M2.5 8h1M7.5 8h1M12.5 8h1')),
  search: icon(c(7, 7, 4.5) + p('M10.5 10.5L14 14'), 14),
  folder: icon(p('M1.5 3H6l1.5 2h7v8.5h-13z')),
  play: icon(p('M4.5 2.5l9 5.5-9 5.5z')),
  pin: icon(p('M5.5 2h5M7 2v4L4 9h8L9 6V2M8 9v5')),
  download: icon(p('M8 2v8M4.5 6.5L8 10l3.5-3.5M2.5 13.5h11')),
  setup: icon(p('M2.5 13.5l7-7M11 2v3M9.5 3.5h3M13.5 7v2M12.5 8h2')),
  repair: icon(p('M10.5 2a3.5 3.5 0 0 0-3.2 4.8L2 12.1 3.9 14l5.3-5.3A3.5 3.5 0 0 0 14 5.5l-2 2-2-.5-.5-2 2-2z')),
  warn: icon(p('M8 2l6.5 11.5h-13zM8 6.5v3M8 11.5v.1'), 14),
  block: icon(c(8, 8, 6) + p('M3.8 12.2l8.4-8.4'), 14),
  info: icon(c(8, 8, 6) + p('M8 7.5v4M8 5v.1'), 14),
  check: icon(p('M2.5 8.5L6 12l7.5-8')),
  menu: icon(p('M2 4h12M2 8h12M2 12h12')),
  collapse: icon(p('M8 3.5L3.5 8 8 12.5M13 3.5L8.5 8l4.5 4.5')),
  owner: icon(c(8, 5, 2.5) + p('M3 14c0-3 2.2-5 5-5s5 2 5 5')),
  external: icon(p('M9 2.5h4.5V7M13.5 2.5L7 9M11.5 9.5v4h-9v-9h4')),
  trash: icon(p('M2.5 4h11M6 4V2h4v2M4 4l.8 10h6.4L12 4M6.8 6.5v5M9.2 6.5v5')),
  edit: icon(p('M10.5 2.5l3 3L5 14H2v-3zM9 4l3 3')),
  locate: icon(c(8, 8, 4) + p('M8 1v3M8 12v3M1 8h3M12 8h3')),
};
