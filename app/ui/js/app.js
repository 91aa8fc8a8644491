// Entry module: boots the bridge and the page state and draws the frame.
// The pages themselves (navigation, dashboard, tables, drawer) plug in here.
import * as api from './api.js';
import { S, addLog, curInstall, loadInstalls, onChange, refreshAll } from './store.js';
import { applyMotion, initUi } from './ui.js';
import { initColumnResize } from './colresize.js';
import { pageHead } from './views/common.js';
import { $, I, esc, instLed, instMeta, platLabel, plural } from './util.js';

function bootStep(text) {
  const line = $('#bootLine');
  if (line) line.textContent = text;
}

function renderSide() {
  const inst = (i) =>
    `<div class="inst-w"><button type="button" class="inst${i.id === S.cur ? ' on' : ''}" data-act="inst-select" ` +
    `data-id="${esc(i.id)}" data-tip="${esc(`${i.label} — ${i.kind}, ${i.programDir ?? i.resourceDir}`)}">` +
    `<span class="led ${instLed(i)}"></span><span class="nm">${esc(i.label)}</span>` +
    `<span class="tag">${i.kind === 'portable' ? 'PORT' : 'STD'}</span>` +
    `<span class="meta">${instMeta(i)}</span></button></div>`;
  $('#side').innerHTML =
    '<div class="brand"><img class="wm" src="img/wordmark.png" alt="ORVENAST">' +
    `<span class="ver" data-tip="App version">v${esc(S.info.version)}</span></div>` +
    `<div class="side-sec"><span class="lbl">Installations</span><span class="badge">${S.installs.length}</span></div>` +
    `<div class="insts">${S.installs.map(inst).join('')}</div>`;
}

function renderMain() {
  const cur = curInstall();
  const body = cur
    ? '<dl class="kv wide">' +
      `<dt>REAPER</dt><dd class="mono">${esc(cur.reaperVersion ?? 'not found')}</dd>` +
      `<dt>Program</dt><dd class="mono">${esc(cur.programDir ?? '—')}</dd>` +
      `<dt>Resources</dt><dd class="mono">${esc(cur.resourceDir)}</dd></dl>`
    : `<div class="empty big">${I.setup}<div class="t">No REAPER installation yet.</div></div>`;
  $('#main').innerHTML =
    pageHead(esc(cur ? cur.label : 'Orvenast'), cur ? esc(`${platLabel(cur.platform)} · ${cur.kind}`) : '', '', {
      kicker: 'Installation',
    }) +
    `<div class="content pad">${body}</div>`;
}

function renderStatus() {
  const cur = curInstall();
  const offline = S.settings?.offline === true;
  const ok = S.sources.filter((s) => s.ok).length;
  $('#status').innerHTML =
    `<span class="sb-seg"><span class="led ${offline ? 'upd' : 'ok'}"></span>${offline ? 'Offline mode' : 'Ready'}</span>` +
    (cur ? `<span class="sb-sep sb-inst"></span><span class="sb-seg sb-inst">${esc(cur.label)}</span>` : '') +
    `<span class="sb-sep sb-upd"></span><span class="sb-seg sb-upd">${cur ? plural(cur.updates, 'update') : '—'}` +
    ` · ${esc(S.settings?.channel ?? 'stable')} channel</span>` +
    `<span class="sb-sep"></span><span class="sb-seg sb-grow">Sources ${ok}/${S.sources.length} ok</span>` +
    `<button type="button" class="btn btn-sm btn-ghost sb-log" data-act="log-toggle" data-tip="Show or hide the log of this session">` +
    `Log <span class="mono">${S.log.length}</span>${I.chev}</button>`;
}

function showFailure(err) {
  console.error(err);
  document.body.classList.remove('booting');
  $('#main').innerHTML =
    `<div class="content"><div class="empty big">${I.block}<div class="t">The app could not start.</div>` +
    `<div class="mono">${esc(err?.message ?? String(err))}</div></div></div>`;
}

async function boot() {
  initUi();
  initColumnResize();
  bootStep('Starting…');
  await api.init();
  S.ui.mock = api.isMock();
  [S.info, S.settings, S.profiles, S.notes] = await Promise.all([
    api.appInfo(),
    api.getSettings(),
    api.listProfiles(),
    api.listNotes().catch(() => ({})),
  ]);
  applyMotion();
  api.on('boot_progress', bootStep).catch(() => {});
  bootStep('Reading installations…');
  await loadInstalls();
  const n = S.installs.length;
  bootStep(`Found ${n} installation${n === 1 ? '' : 's'}. Loading package lists…`);
  await refreshAll();
  renderSide();
  renderMain();
  renderStatus();
  document.body.classList.remove('booting');
  onChange((what) => what === 'log' && renderStatus());
  addLog('sub', `Orvenast ${S.info.version} · ${S.ui.mock ? 'browser preview (mock data)' : 'core connected'}`);
}

boot().catch(showFailure);
