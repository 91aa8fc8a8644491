// The dashboard: health gauge, the three hub actions, four tiles with drawn
// traces from the gauge, what needs attention, and the sources.
import * as api from '../api.js';
import { S, curInstall } from '../store.js';
import { act, motionOK } from '../ui.js';
import { showPlan } from '../plan.js';
import { openWizard } from '../wizard.js';
import { planFor, primaryBtn, reveal, statusHtml, verHtml } from '../rows.js';
import { $, I, TEMPLATE_KINDS, ago, esc, isInstalled, platLabel, plural } from '../util.js';
import { pageHead } from './common.js';
import { refreshSourcesFrom } from './settings.js';
import { covers, onScrollFrame, spacerRow, windowRange } from '../rowwindow.js';

const TICKS = 52;
const f1 = (n) => (Math.round(n * 10) / 10).toFixed(1);

// ---------------------------------------------------------------- derived lists

export function derive(ov) {
  const all = [ov.reaper, ...ov.components];
  const comps = ov.components;
  const updates = all.filter((r) => r.status === 'update_available' && !r.pinned);
  const unknown = all.filter((r) => r.status === 'unknown');
  const missingEss = all.filter((r) => r.essential && r.status === 'not_installed');
  const attention = [];
  const seen = new Set();
  const add = (r) => {
    if (!seen.has(r.id)) seen.add(r.id), attention.push(r);
  };
  if (ov.reaper.status === 'update_available' || ov.reaper.status === 'not_installed') add(ov.reaper);
  for (const list of [missingEss, updates, unknown, all.filter((r) => r.status === 'foreign')]) for (const r of list) add(r);
  return {
    all,
    extensions: comps.filter((r) => r.kind === 'extension'),
    pw: comps.filter((r) => r.pellwick && !TEMPLATE_KINDS.has(r.kind)),
    themes: comps.filter((r) => r.kind === 'theme'),
    updates,
    unknown,
    missingEss,
    installed: comps.filter(isInstalled),
    attention,
  };
}

// ---------------------------------------------------------------- gauge

export function tickClasses(health, counts, d) {
  const nOk = Math.floor((Number(health) / 100) * TICKS + 0.5);
  const base = d.all.filter((r) => isInstalled(r) || (r.essential && r.status === 'not_installed')).length || 1;
  const share = Math.floor(((Number(counts.updates) + Number(counts.unknown)) / base) * TICKS + 0.5);
  const nUpd = Math.min(TICKS - nOk, share);
  return Array.from({ length: TICKS }, (_, i) => (i < nOk ? 'ok' : i < nOk + nUpd ? 'upd' : 'miss'));
}

function gaugeHtml(ov, d) {
  const health = Number(ov.health) || 0;
  const c = ov.counts;
  const cls = tickClasses(health, c, d);
  const ticks = cls
    .map((k, i) => {
      const a = ((135 + (i * 270) / 51) * Math.PI) / 180;
      const [x1, y1, x2, y2] = [110 + 86 * Math.cos(a), 110 + 86 * Math.sin(a), 110 + 103 * Math.cos(a), 110 + 103 * Math.sin(a)];
      return `<line class="tick ${k}" x1="${f1(x1)}" y1="${f1(y1)}" x2="${f1(x2)}" y2="${f1(y2)}"/>`;
    })
    .join('');
  const m = d.missingEss.length;
  const tip =
    'System health: share of current components among everything installed plus missing essentials. ' +
    `${Number(c.upToDate)} current, ${Number(c.updates)} with updates, ${Number(c.unknown)} unknown, ${m} essentials missing.`;
  return (
    `<div class="gauge-w"><div class="gauge" data-tip="${esc(tip)}">` +
    '<svg viewBox="0 0 220 220" aria-hidden="true"><circle class="ring" cx="110" cy="110" r="108"/><circle class="core" cx="110" cy="110" r="78"/>' +
    `${ticks}<text x="38" y="194">0</text><text x="166" y="194">100</text></svg>` +
    `<div class="g-fig${health === 100 ? ' ok' : ''}">${health}<small>%</small></div><div class="g-cap">System health</div></div>` +
    `<div class="g-leg"><span><span class="led ok"></span><b>${Number(c.upToDate)}</b> current</span>` +
    `<span><span class="led upd"></span><b>${Number(c.updates) + Number(c.unknown)}</b> updates</span>` +
    `<span><span class="led none"></span><b>${m}</b> missing</span></div></div>`
  );
}

// ---------------------------------------------------------------- hub

function hact(key, act, icon, title, desc, n, word, tip, { hero = false, disabled = false } = {}) {
  return (
    `<button type="button" class="hact${hero ? ' hero' : ''}" data-anchor="${key}" data-act="${act}" data-tip="${esc(tip)}"` +
    `${disabled ? ' aria-disabled="true"' : ''}>${icon}<span class="ha-t">${esc(title)}</span><span class="ha-d">${esc(desc)}</span>` +
    `<span class="ha-n"><b class="mono">${esc(n)}</b> ${esc(word)}</span></button>`
  );
}

function actionsHtml(d) {
  const u = d.updates;
  const names = u.map((r) => r.name);
  const a0 = u.length
    ? hact('a0', 'dash-updateall', I.download, 'Update all', names.slice(0, 3).join(' · ') + (u.length > 3 ? ' …' : ''), u.length, u.length === 1 ? 'update' : 'updates', `Plan updates for: ${names.join(', ')}. Pinned versions are skipped.`, { hero: true })
    : hact('a0', 'dash-updateall', I.download, 'Everything is current', 'No updates waiting for this installation', 0, 'updates', 'Nothing to update. Pinned versions are never updated automatically.', { disabled: true });
  const m = d.missingEss;
  const a1 = m.length
    ? hact('a1', 'dash-setup', I.setup, 'Complete the setup', `Missing: ${m.map((r) => r.name).join(', ')}`, m.length, 'missing', 'Open the setup assistant with the missing essentials preselected')
    : hact('a1', 'dash-setup', I.setup, 'Setup assistant', 'All essentials are installed', '—', 'all set', 'Open the setup assistant: components, theme, plan, install');
  const a2 = hact(
    'a2',
    'dash-repair',
    I.repair,
    'Verify & repair',
    'Compare installed files with the official sources',
    d.installed.length,
    'installed',
    'Check every installed file against the recorded hash and reload missing or changed files',
    { disabled: !d.installed.length },
  );
  return `<div class="hacts">${a0}${a1}${a2}</div>`;
}

const stripCls = (r) =>
  r.status === 'up_to_date' || r.status === 'newer_than_online'
    ? 'ok'
    : r.status === 'update_available' || r.status === 'unknown'
      ? 'upd'
      : r.status === 'foreign'
        ? 'frn'
        : '';
const strip = (rows) => `<div class="bar">${rows.map((r) => `<i class="${stripCls(r)}"></i>`).join('')}</div>`;

function ampel(st) {
  const on = st === 'not_installed' ? 0 : st === 'update_available' || st === 'unknown' ? 1 : st === 'up_to_date' || st === 'newer_than_online' ? 2 : -1;
  return `<span class="ampel" data-tip="${esc(String(st).replaceAll('_', ' '))}">${['r', 'a', 'g'].map((c, i) => `<i class="${c}${i === on ? ' on' : ''}"></i>`).join('')}</span>`;
}

function reaperTile(ov, inst) {
  const r = ov.reaper;
  const nw = r.status === 'update_available' ? ' new' : '';
  let act = '';
  if (r.status === 'update_available' && !r.pinned) {
    act = `<button type="button" class="btn btn-sm btn-upd" data-act="row-do" data-v="update" data-id="reaper" data-origin="t0" data-tip="${esc(`Plan the REAPER update ${r.installed} → ${r.online}`)}">Update to ${esc(r.online)}</button>`;
  } else if (r.status === 'not_installed') act = primaryBtn(r, { origin: 't0' });
  return (
    '<div class="tile" data-anchor="t0"><div class="t-h"><span class="lbl">REAPER</span>' +
    `${ampel(r.status)}</div><div class="lcds sm" data-tip="Installed version / newest version online">` +
    `<div class="lcd"><span class="k">Installed</span><span class="v">${esc(r.installed ?? '—')}</span></div><span class="lcd-arrow${nw}">›</span>` +
    `<div class="lcd${nw}"><span class="k">Online</span><span class="v">${esc(r.online ?? '—')}</span></div></div>` +
    `<div class="row-c">${statusHtml(r, { short: true })}<span class="sp"></span>` +
    (isInstalled(r) && !inst.missing
      ? `<button type="button" class="btn btn-sm btn-ghost" data-act="inst-launch" data-id="${esc(inst.id)}" data-tip="${esc(`Start REAPER ${r.installed} from this installation`)}">${I.play}Start</button>`
      : '') +
    `</div>${act}</div>`
  );
}

function linkTile(key, to, tip, label, fig, rows, note) {
  return (
    `<button type="button" class="tile" data-anchor="${key}" data-act="go" data-to="${to}" data-tip="${esc(tip)}">` +
    `<div class="t-h"><span class="lbl">${label}</span><span class="grey small">Open ›</span></div>` +
    `<div class="t-fig">${fig}</div>${strip(rows)}<div class="t-note small">${note}</div></button>`
  );
}

function tilesHtml(ov, d, inst) {
  const ext = d.extensions;
  const extIn = ext.filter(isInstalled).length;
  const extUpd = ext.filter((r) => r.status === 'update_available').length;
  const products = new Map();
  for (const r of d.pw) {
    const k = r.group ?? `id:${r.id}`;
    products.set(k, (products.get(k) ?? false) || isInstalled(r));
  }
  const pwIn = [...products.values()].filter(Boolean).length;
  const pwUpd = d.pw.filter((r) => r.status === 'update_available').length;
  const th = d.themes[0];
  const upd = (n) => (n ? `<span class="amber">${plural(n, 'update')}</span>` : '<b>no updates</b>');
  const themeFig = th
    ? `<span class="tname mono">${esc(th.installed && th.installed !== '?' ? th.installed : '—')}</span> ${isInstalled(th) ? 'installed' : 'not installed'}`
    : '<span class="tname mono">—</span> none in catalog';
  return (
    '<div class="tiles">' +
    reaperTile(ov, inst) +
    linkTile('t1', 'extensions', 'Open Extensions', 'Extensions', `<b class="mono">${extIn}</b> / ${ext.length} installed`, ext, `${upd(extUpd)} · ${ext.length - extIn} not installed`) +
    linkTile('t2', 'pellwick', "Open Pellwick's Scripts", "Pellwick's Scripts", `<b class="mono">${pwIn}</b> / ${products.size} products`, d.pw, `${upd(pwUpd)} · ${plural(d.pw.length, 'package')}`) +
    linkTile(
      't3',
      'theme',
      'Open Theme & Templates',
      'Theme',
      themeFig,
      th ? [th] : [],
      th ? `<b>${esc(th.name)}</b> · online ${esc(th.online ?? '—')}` : 'No theme in the catalog',
    ) +
    '</div>'
  );
}

// ---------------------------------------------------------------- lower row

const attRow = (r) =>
  `<tr class="mrow" data-act="row-reveal" data-id="${esc(r.id)}" data-tip="${esc(`Show ${r.name} in its list`)}">` +
  `<td>${esc(r.name)}${r.essential ? ' <span class="ess" data-tip="Essential: part of every recommended setup">ESS</span>' : ''}</td>` +
  `<td class="m-ver mono">${verHtml(r.installed)} <span class="dim">›</span> <span class="${r.status === 'update_available' ? 'amber' : ''}">${verHtml(r.online)}</span></td>` +
  `<td class="m-st">${statusHtml(r, { short: true })}</td><td class="m-act">${primaryBtn(r)}</td></tr>`;

function attentionHtml(d) {
  return (
    '<div class="panel att"><div class="panel-h"><span>Needs attention</span>' +
    `<span class="n">${d.attention.length}</span>` +
    (d.attention.length ? '<button type="button" class="lnk" data-act="go" data-to="extensions" data-tip="Open the full lists">All components</button>' : '') +
    '</div><div class="panel-b" id="attScroll">' +
    (d.attention.length
      ? '<table class="mini"><colgroup><col><col class="m-ver"><col class="m-st"><col class="m-act"></colgroup><tbody></tbody></table>'
      : `<div class="empty small">${I.check}<div>Nothing needs attention. All installed components are current.</div></div>`) +
    '</div></div>'
  );
}

// A fresh installation can need attention on thousands of rows: only those in
// view are drawn.
let attention = [];
let attSlice = [0, 0];
// The rows of the compact table are 32 px apart: their collapsed borders lie
// within that height.
const ATT_ROW = 32;

function fillAttention() {
  const sc = $('#attScroll');
  const body = sc?.querySelector('tbody');
  if (!body) return;
  const next = windowRange(sc, body, attention.length, ATT_ROW);
  if (body.childElementCount && covers(attSlice, next, attention.length)) return;
  attSlice = next;
  body.innerHTML =
    spacerRow(next[0] * ATT_ROW, 4) + attention.slice(next[0], next[1]).map(attRow).join('') + spacerRow((attention.length - next[1]) * ATT_ROW, 4);
}

function sourcesHtml() {
  const list = S.sources;
  const ok = list.filter((s) => s.ok).length;
  const line = (s) => {
    const lamp = s.ok ? 'ok' : s.fromCache ? 'upd' : 'err';
    const state = s.ok ? ago(s.fetchedAt) : s.fromCache ? `cached · ${ago(s.fetchedAt)}` : 'error';
    return (
      `<li data-tip="${esc(s.url)}"><span class="led ${lamp}"></span><span class="nm">${esc(s.name)}</span>` +
      `<span class="mono small${s.ok ? ' grey' : ' amber'}">${esc(state)}</span></li>`
    );
  };
  return (
    `<div class="panel srcs"><div class="panel-h"><span>Sources</span><span class="n">${ok}/${list.length} ok</span>` +
    '<button type="button" class="lnk" data-act="go" data-to="settings/sources" data-tip="Open Settings → Sources">Details</button></div>' +
    `<div class="panel-b"><ul class="src-list">${list.map(line).join('')}</ul></div></div>`
  );
}

// ---------------------------------------------------------------- page

export function render(main) {
  const inst = curInstall();
  const ov = S.ov;
  if (!inst || !ov) {
    main.innerHTML =
      pageHead('Dashboard', 'No installation yet', '', { kicker: 'Dashboard' }) +
      `<div class="content pad"><div class="empty big">${I.setup}<div class="t">No REAPER installation is managed yet.</div>` +
      '<div>Set up a new standard or portable installation, or add an existing REAPER folder.</div>' +
      '<button type="button" class="btn btn-primary" data-act="wiz-open" data-tip="Open the setup assistant">Set up REAPER</button></div></div>';
    return;
  }
  const d = derive(ov);
  const folder = inst.programDir ?? inst.resourceDir;
  const undo = S.journals.find((j) => j.canUndo && !j.undone);
  const tools =
    (undo
      ? `<button type="button" class="btn btn-ghost" data-act="undo-last" data-id="${esc(undo.id)}" data-tip="${esc(`Undo the last change: ${undo.title}`)}">${I.undo}Undo last change</button>`
      : '') +
    `<button type="button" class="btn" data-act="src-refresh" data-tip="Check all official sources for new versions now">${I.refresh}Check now</button>`;
  const banners =
    (inst.missing
      ? `<div class="banner err">${I.block}<span>The folder of <b>${esc(inst.label)}</b> is not reachable (${esc(folder)}). Plans are blocked until it is found.</span>` +
        '<button type="button" class="btn btn-sm" data-act="go" data-to="settings/installations" data-tip="Open Settings → Installations to locate the folder">Locate…</button></div>'
      : '') +
    (inst.running
      ? `<div class="banner warn">${I.warn}<span>REAPER is running for this installation. Plans can be previewed; nothing is written until REAPER is closed.</span></div>`
      : '') +
    (S.settings?.offline
      ? `<div class="banner info">${I.info}<span>Offline mode: sources come from the cache and nothing can be downloaded.</span>` +
        '<button type="button" class="btn btn-sm btn-ghost" data-act="go" data-to="settings/network" data-tip="Open the network settings">Network settings</button></div>'
      : '');
  main.innerHTML =
    pageHead(esc(inst.label), `${inst.kind === 'portable' ? 'Portable' : 'Standard'} · ${esc(platLabel(inst.platform))} · <span class="mono">${esc(folder)}</span>`, tools, {
      kicker: 'Dashboard',
    }) +
    `<div class="content pad dash">${banners}<div class="hub" id="hub"><svg class="traces" id="traces" aria-hidden="true"></svg>` +
    gaugeHtml(ov, d) +
    '<span class="hub-gap"></span>' +
    actionsHtml(d) +
    '</div>' +
    tilesHtml(ov, d, inst) +
    `<div class="dash-low">${attentionHtml(d)}${sourcesHtml()}</div></div>`;
  attention = d.attention;
  attSlice = [0, 0];
  fillAttention();
  const sc = $('#attScroll');
  if (sc) onScrollFrame(sc, fillAttention);
}

// ---------------------------------------------------------------- traces

const paths = new Map();
let watcher = null;

function corner(points) {
  let out = `M${f1(points[0][0])} ${f1(points[0][1])}`;
  for (let i = 1; i < points.length - 1; i++) {
    const [p, q, r] = [points[i - 1], points[i], points[i + 1]];
    const lin = Math.hypot(q[0] - p[0], q[1] - p[1]);
    const lout = Math.hypot(r[0] - q[0], r[1] - q[1]);
    const c = Math.min(7, lin / 2, lout / 2);
    const a = lin ? [q[0] - ((q[0] - p[0]) / lin) * c, q[1] - ((q[1] - p[1]) / lin) * c] : q;
    const b = lout ? [q[0] + ((r[0] - q[0]) / lout) * c, q[1] + ((r[1] - q[1]) / lout) * c] : q;
    out += ` L${f1(a[0])} ${f1(a[1])} L${f1(b[0])} ${f1(b[1])}`;
  }
  const e = points.at(-1);
  return `${out} L${f1(e[0])} ${f1(e[1])}`;
}

function traceLines(hub) {
  const box = hub.getBoundingClientRect();
  const rel = (el) => {
    const r = el.getBoundingClientRect();
    return { l: r.left - box.left, t: r.top - box.top, r: r.right - box.left, b: r.bottom - box.top, w: r.width, h: r.height };
  };
  const g = hub.querySelector('.gauge');
  const gw = hub.querySelector('.gauge-w');
  if (!g) return [];
  const gr = rel(g);
  const cx = gr.l + gr.w / 2;
  const cy = gr.t + gr.h / 2;
  const R = (gr.w / 2) * 0.985;
  const lines = [];
  const acts = [...hub.querySelectorAll('[data-anchor^="a"]')];
  acts.forEach((el, k) => {
    const a = rel(el);
    if (a.l < gr.r + 24) return;
    const dy = (k - (acts.length - 1) / 2) * 24;
    const start = [cx + Math.sqrt(Math.max(0, R * R - dy * dy)), cy + dy];
    const end = [a.l, a.t + a.h / 2];
    const mx = start[0] + (end[0] - start[0]) * (0.42 + 0.14 * Math.abs(k - 1));
    lines.push({ key: `a${k}`, pts: [start, [mx, start[1]], [mx, end[1]], end] });
  });
  const tiles = [...document.querySelectorAll('.tiles [data-anchor^="t"]')].map(rel);
  if (tiles.length) {
    const top = Math.min(...tiles.map((t) => t.t));
    const row = tiles.filter((t) => t.t < top + 4);
    const sy = rel(gw).b + 4;
    if (top - sy > 14) {
      const bus = sy + (top - sy) * 0.5;
      const n = row.length;
      const items = row.map((t, k) => ({ k, sx: cx + (k - (n - 1) / 2) * 7, ex: t.l + Math.min(t.w / 2, 90), top: t.t }));
      const left = items.filter((x) => x.ex < x.sx).sort((a, b) => a.sx - b.sx);
      const right = items.filter((x) => x.ex >= x.sx).sort((a, b) => b.sx - a.sx);
      for (const grp of [left, right]) {
        grp.forEach((x, j) => {
          const lane = bus + (j - (grp.length - 1) / 2) * 5;
          lines.push({ key: `t${x.k}`, pts: [[x.sx, sy], [x.sx, lane], [x.ex, lane], [x.ex, x.top]] });
        });
      }
    }
  }
  return lines;
}

function drawTraces() {
  const hub = $('#hub');
  const svg = $('#traces');
  paths.clear();
  if (!hub || !svg || getComputedStyle(svg).display === 'none') return;
  const live = S.run?.origin ?? null;
  const box = hub.getBoundingClientRect();
  svg.setAttribute('viewBox', `0 0 ${f1(box.width)} ${f1(box.height)}`);
  svg.innerHTML = traceLines(hub)
    .map(({ key, pts }) => {
      const on = key === live ? ' live' : '';
      const d = corner(pts);
      const [s, e] = [pts[0], pts.at(-1)];
      return (
        `<path class="base${on}" d="${d}"/><path class="pulse" data-key="${key}" d="${d}"/>` +
        `<circle class="pad${on}" cx="${f1(s[0])}" cy="${f1(s[1])}" r="2.6"/>` +
        `<rect class="pad${on}" x="${f1(e[0] - 3)}" y="${f1(e[1] - 3)}" width="6" height="6"/>`
      );
    })
    .join('');
  for (const p of svg.querySelectorAll('path.pulse')) paths.set(p.dataset.key, p);
}

export function pulse(key) {
  const p = paths.get(key);
  if (!motionOK() || !p?.isConnected) return;
  const len = p.getTotalLength();
  p.style.strokeDasharray = `40 ${len + 40}`;
  p.animate([{ strokeDashoffset: 40, opacity: 1 }, { strokeDashoffset: -len, opacity: 1 }], {
    duration: Math.max(500, len * 1.5),
    easing: 'cubic-bezier(.45, 0, .2, 1)',
  });
}

export function after() {
  drawTraces();
  watcher?.disconnect();
  const hub = $('#hub');
  watcher = hub ? new ResizeObserver(() => drawTraces()) : null;
  watcher?.observe(hub);
  if (!motionOK()) return;
  document.querySelectorAll('.gauge .tick').forEach((t, i) => {
    t.animate([{ opacity: 0.1 }, { opacity: 1 }], { duration: 240, delay: 7 * i, fill: 'backwards' });
  });
}

export function onRun() {
  if (S.route.page !== 'dashboard' || !S.run?.origin) return;
  drawTraces();
  pulse(S.run.origin);
}

// ---------------------------------------------------------------- actions

act('dash-updateall', () => {
  const inst = S.cur;
  const unknown = Number(S.ov?.counts?.unknown) || 0;
  pulse('a0');
  const replan = unknown
    ? {
        label: `Include components with unknown version (${unknown})`,
        tip: 'Reinstalls the newest version over components whose installed version is unknown',
        value: false,
        make: (v, sel) => api.planUpdateAll(inst, v, sel),
      }
    : undefined;
  showPlan((sel) => api.planUpdateAll(inst, false, sel), { origin: 'a0', replan });
});

act('dash-setup', () => {
  pulse('a1');
  openWizard({ installId: S.cur });
});

act('dash-repair', () => {
  if (!S.ov) return;
  pulse('a2');
  planFor('repair', derive(S.ov).installed.map((r) => r.id), { origin: 'a2' });
});

act('row-reveal', (el, e) => {
  if (e?.target?.closest?.('button')) return;
  reveal(el.dataset.id);
});

act('undo-last', (el) => {
  S.ui.undoAsk = el.dataset.id;
  location.hash = '#/activity';
});

act('src-refresh', refreshSourcesFrom);
