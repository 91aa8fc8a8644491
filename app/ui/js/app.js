// Entry module: boots the bridge and the page state, routes by the address
// fragment, draws the side bar and redraws what a change touches.
import * as api from './api.js';
import { S, addLog, changed, curInstall, loadInstalls, onChange, refreshAll, selectInstall } from './store.js';
import { act, applyMotion, closeMenu, errToast, hideTip, initUi, menuOpen, openMenu, toast } from './ui.js';
import { initColumnResize } from './colresize.js';
import { focusMark, restoreFocus } from './focus.js';
import { $, I, TEMPLATE_KINDS, esc, instLed, instMeta, plural } from './util.js';
import { closePlan, initRunEvents, planOpen, refreshPlan, renderLog, renderStatus } from './plan.js';
import { closeWizard, onStoreChange, openWizard, wizardOpen } from './wizard.js';
import * as dashboard from './views/dashboard.js';
import * as table from './views/table.js';
import * as repos from './views/repos.js';
import * as backups from './views/backups.js';
import * as settings from './views/settings.js';
import { renderActivity, renderProfiles, renderTheme } from './views/misc.js';

const NAV = [
  { id: 'dashboard', label: 'Dashboard', icon: 'dash', tip: 'Overview of this installation: health, updates, sources' },
  { id: 'extensions', label: 'Extensions', icon: 'ext', tip: 'REAPER and the standard extensions' },
  { id: 'pellwick', label: "Pellwick's Scripts", icon: 'pw', tip: "Pellwick's plug-ins and scripts" },
  {
    id: 'repos',
    label: 'Repositories',
    icon: 'repo',
    tip: "Browse and update scripts from every repository: yours, ReaPack's and Pellwick's",
  },
  { id: 'theme', label: 'Theme & Templates', icon: 'theme', tip: 'Color theme, project and track templates' },
  { id: 'profiles', label: 'Profiles', icon: 'profile', tip: 'Named selections that turn into a plan' },
  { id: 'backups', label: 'Backups', icon: 'archive', tip: 'Back up and restore this REAPER installation with one click' },
  { id: 'activity', label: 'Activity', icon: 'activity', tip: 'Journal of all changes, with Undo' },
];
const PAGES = [...NAV.map((n) => n.id), 'settings'];
const TITLES = { ...Object.fromEntries(NAV.map((n) => [n.id, n.label])), settings: 'Settings' };

const VIEWS = {
  dashboard: (main) => dashboard.render(main),
  extensions: (main) => table.render(main, 'extensions'),
  pellwick: (main) => table.render(main, 'pellwick'),
  repos: (main, sub) => repos.render(main, sub ?? 'browse'),
  theme: renderTheme,
  profiles: renderProfiles,
  activity: renderActivity,
  backups: (main) => backups.render(main),
  settings: (main, sub) => settings.render(main, sub ?? 'general'),
};

const NARROW = 980;
const BOOT_SLOW = 3;
const BOOT_HINT = 15;
const HINT =
  'Still working — the first start downloads the package lists from the internet. ' +
  'Check your connection, firewall or proxy; a slow source is skipped after 60 s.';

// ---------------------------------------------------------------- loading screen

const boot = { text: '', start: 0, timer: 0 };

function paintBoot() {
  const line = $('#bootLine');
  if (!line || !document.body.classList.contains('booting')) {
    clearInterval(boot.timer);
    boot.timer = 0;
    return;
  }
  const s = Math.round((Date.now() - boot.start) / 1000);
  line.textContent = boot.text + (s >= BOOT_SLOW ? ` (${s} s)` : '') + (s >= BOOT_HINT ? `\n${HINT}` : '');
}

function bootStatus(text) {
  boot.text = String(text ?? '');
  if (!boot.timer) {
    boot.start = Date.now();
    boot.timer = setInterval(paintBoot, 1000);
  }
  paintBoot();
}

// ---------------------------------------------------------------- routing

function parseRoute(hash) {
  const [page = '', sub = ''] = String(hash ?? '').replace(/^#\/?/, '').split('/');
  if (page === 'setup') return { setup: true };
  return { page: PAGES.includes(page) ? page : 'dashboard', sub: sub || null };
}

const isSetupHash = (h) => h.startsWith('#/setup') || h.startsWith('#setup');

let lastView = null;

const contentEl = () => $('#main .content');

function renderView() {
  const main = $('#main');
  const { page, sub } = S.route;
  const key = [page, sub ?? '', S.cur ?? ''].join('/');
  const old = contentEl();
  const scroll = key === lastView && old ? [old.scrollTop, old.scrollLeft] : null;
  const mark = focusMark(main);
  VIEWS[page](main, sub);
  const content = contentEl();
  if (scroll && content && (scroll[0] || scroll[1])) [content.scrollTop, content.scrollLeft] = scroll;
  restoreFocus(main, mark);
  if (page === 'dashboard') dashboard.after();
  lastView = key;
  document.title = `${TITLES[page]} — Orvenast`;
}

function route() {
  const r = parseRoute(location.hash);
  if (r.setup) {
    openWizard();
    return;
  }
  const pageChanged = r.page !== S.route.page;
  S.route = { page: r.page, sub: r.sub };
  if (S.ui.confirm && S.ui.confirm.page !== r.page) delete S.ui.confirm;
  if (pageChanged) {
    if (r.page !== 'activity') delete S.ui.undoAsk;
    lastView = null;
  }
  document.body.classList.remove('side-open');
  drawAll();
  if (pageChanged) contentEl()?.scrollTo(0, 0);
}

// ---------------------------------------------------------------- side bar

const updating = (r) => r.status === 'update_available' && !r.pinned;
const countUpd = (rows, keep) => rows.filter((r) => keep(r) && updating(r)).length;

function navBadge(id) {
  if (!S.ov) return '';
  const rows = S.ov.components;
  const tpl = (r) => TEMPLATE_KINDS.has(r.kind);
  const spec = {
    dashboard: () => [Number(curInstall()?.updates) || 0, 'upd', (n) => `${n} updates in this installation`],
    extensions: () => [
      countUpd([S.ov.reaper, ...rows], (r) => !r.pellwick && !r.thirdParty && !tpl(r)),
      'upd',
      (n) => `${n} updates`,
    ],
    pellwick: () => [countUpd(rows, (r) => r.pellwick && !tpl(r)), 'upd', (n) => `${n} updates`],
    repos: () => [countUpd(rows, (r) => r.thirdParty && !tpl(r)), 'upd', (n) => `${n} updates from other repositories`],
    theme: () => [countUpd(rows, tpl), 'upd', (n) => `${n} updates`],
    activity: () => [S.journals.filter((j) => j.canUndo && !j.undone).length, '', (n) => `${n} changes that can be undone`],
    profiles: () => [S.profiles.length, '', (n) => `${n} profiles`],
    installations: () => [S.installs.filter((i) => i.missing).length, 'err', (n) => `${n} missing installations`],
    sources: () => [S.sources.filter((s) => !s.ok).length, 'upd', (n) => `${n} sources with problems`],
  }[id];
  if (!spec) return '';
  const [n, cls, tip] = spec();
  return n ? `<span class="badge${cls ? ` ${cls}` : ''}" data-tip="${esc(tip(n))}">${n}</span>` : '';
}

function instEntry(i) {
  const folder = i.programDir ?? i.resourceDir;
  const canLaunch = !!i.programDir && !i.missing;
  return (
    `<div class="inst-w"><button type="button" class="inst${i.id === S.cur ? ' on' : ''}${canLaunch ? ' has-go' : ''}" ` +
    `data-act="inst-select" data-id="${esc(i.id)}" data-tip="${esc(`${i.label} — ${i.kind}, ${folder}`)}">` +
    `<span class="led ${instLed(i)}"></span><span class="nm">${esc(i.label)}</span>` +
    `<span class="tag">${i.kind === 'portable' ? 'PORT' : 'STD'}</span><span class="meta">${instMeta(i)}</span></button>` +
    (canLaunch
      ? `<button type="button" class="btn btn-ghost btn-icon inst-go" data-act="inst-launch" data-id="${esc(i.id)}" ` +
        `data-tip="${esc(`Start REAPER from ${i.label}`)}" aria-label="Start REAPER">${I.play}</button>`
      : '') +
    '</div>'
  );
}

function navItems() {
  const { page, sub } = S.route;
  const item = (n) =>
    `<button type="button" class="nav-item${n.id === page ? ' on' : ''}" data-act="go" data-to="${n.id}" ` +
    `data-tip="${esc(n.tip)}"${n.id === page ? ' aria-current="page"' : ''}>${I[n.icon]}` +
    `<span class="nl">${esc(n.label)}</span>${navBadge(n.id)}</button>`;
  const subOn = (id) => page === 'settings' && (sub ?? 'general') === id;
  const subItem = (p) =>
    `<button type="button" class="nav-item sub${subOn(p.id) ? ' on' : ''}" data-act="go" data-to="settings/${p.id}" ` +
    `data-tip="${esc(`Settings → ${p.label}`)}"${subOn(p.id) ? ' aria-current="page"' : ''}>${I[p.icon]}` +
    `<span class="nl">${esc(p.label)}</span>${navBadge(p.id)}</button>`;
  return (
    `<nav class="nav" aria-label="Main">${NAV.map(item).join('')}` +
    `<div class="nav-group">${I.gear}<span class="nl">Settings</span></div>` +
    `${settings.SETTINGS_PAGES.map(subItem).join('')}</nav>`
  );
}

function footer() {
  const host = S.info?.allowedHosts?.[11];
  const links = host
    ? `<button type="button" class="lnk" data-act="open-url" data-url="${esc(`https://${host}/`)}" ` +
      `data-tip="${esc(`Open ${host} in your browser`)}">${I.external}${esc(host)}</button>` +
      `<button type="button" class="lnk" data-act="open-url" data-url="${esc(`https://${host}/donate`)}" ` +
      `data-tip="Support the free PW tools">${I.external}Donate</button>`
    : '';
  return (
    '<div class="side-foot"><button type="button" class="lnk" data-act="wiz-open" data-tip="Open the setup assistant">' +
    `${I.setup}Setup assistant</button><div class="row-c">${links}</div></div>`
  );
}

function renderSide() {
  const cur = curInstall();
  const upd = S.update?.available
    ? `<button type="button" class="updbar" data-act="go" data-to="settings/about" ` +
      `data-tip="A new version of Orvenast is available. Open Settings, About">Update ${esc(S.update.latest)} available</button>`
    : '';
  $('#side').innerHTML =
    '<div class="brand"><button type="button" class="btn btn-ghost btn-icon side-x expand" data-act="side-toggle" ' +
    `data-tip="Expand the side bar" aria-label="Expand the side bar">${I.menu}</button>` +
    '<img class="wm" src="img/wordmark.png" alt="ORVENAST">' +
    `<span class="ver mono" data-tip="App version">v${esc(S.info?.version)}</span>` +
    '<button type="button" class="btn btn-ghost btn-icon side-x collapse" data-act="side-toggle" data-tip="Collapse the side bar" ' +
    `aria-label="Collapse">${I.collapse}</button></div>` +
    upd +
    `<div class="side-sec"><span class="lbl">Installations</span><span class="badge">${S.installs.length}</span></div>` +
    `<div class="insts">${S.installs.map(instEntry).join('')}` +
    '<button type="button" class="nav-item inst-add" data-act="inst-add" ' +
    `data-tip="Set up a new installation or add an existing REAPER folder">${I.plus}<span class="nl">Add installation</span></button></div>` +
    (cur
      ? `<button type="button" class="rail-inst" data-act="side-toggle" data-tip="${esc(cur.label)}" aria-label="${esc(cur.label)}">` +
        `<span class="led ${instLed(cur)}"></span></button>`
      : '') +
    navItems() +
    footer();
}

function drawAll() {
  renderSide();
  renderView();
  renderStatus();
}

function onStateChange(what) {
  onStoreChange(what);
  switch (what) {
    case 'log':
      renderLog();
      renderStatus();
      break;
    case 'progress':
      renderStatus();
      break;
    case 'run-start':
      renderStatus();
      refreshPlan();
      dashboard.onRun(what);
      break;
    case 'sources':
      renderStatus();
      if (['dashboard', 'settings', 'repos'].includes(S.route.page)) renderView();
      renderSide();
      break;
    default:
      drawAll();
      if (what === 'run-end') refreshPlan();
  }
}

// ---------------------------------------------------------------- keyboard

const TYPING = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

function isTyping(el) {
  if (!el || !TYPING.has(el.tagName)) return false;
  return !(el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio'));
}

function escape() {
  if (menuOpen()) closeMenu();
  else if (planOpen()) closePlan();
  else if (wizardOpen()) closeWizard();
  else if (document.body.classList.contains('side-open')) document.body.classList.remove('side-open');
  else if (S.ui.confirm) {
    delete S.ui.confirm;
    changed('ui');
  } else return false;
  return true;
}

// Space and Enter on a control are the control's own: a button clicks, a box
// ticks. Every other key on a table page is the table's.
const OWN_KEYS = new Set([' ', 'Enter']);
const OWNS_KEYS = new Set(['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA']);

function onKey(e) {
  if (e.key === 'Escape' && escape()) {
    e.preventDefault();
    return;
  }
  if (isTyping(e.target) || planOpen() || wizardOpen() || menuOpen()) return;
  if (e.key === '/' && !e.ctrlKey && !e.metaKey && !e.altKey) {
    const field = $('#main .page-search');
    if (field) {
      e.preventDefault();
      field.focus();
      field.select();
    }
    return;
  }
  const page = S.route.page;
  if ((page === 'extensions' || page === 'pellwick') && !e.ctrlKey && !e.metaKey && !e.altKey) {
    if (OWN_KEYS.has(e.key) && OWNS_KEYS.has(e.target?.tagName)) return;
    if (table.onKey(e)) e.preventDefault();
  }
}

// ---------------------------------------------------------------- shell actions

act('go', (el) => {
  const to = `#/${el.dataset.to}`;
  if (location.hash === to) route();
  else location.hash = to;
});

act('inst-select', async (el) => {
  document.body.classList.remove('side-open');
  try {
    await selectInstall(el.dataset.id);
  } catch (e) {
    errToast(e);
  }
});

act('inst-launch', async (el) => {
  el.disabled = true;
  try {
    await api.launchReaper(el.dataset.id);
    toast('REAPER is starting…');
  } catch (e) {
    errToast(e);
  } finally {
    el.disabled = false;
  }
});

act('inst-add', (el) => {
  openMenu(el, [
    { label: 'New installation…', icon: I.setup, hint: 'assistant', run: () => openWizard() },
    { label: 'Add existing REAPER folder…', icon: I.folder, run: settings.addExisting },
  ]);
});

act('side-toggle', () => {
  document.body.classList.toggle('side-open');
  hideTip();
});

act('scrim', () => {
  if (planOpen()) closePlan();
  document.body.classList.remove('side-open');
});

// ---------------------------------------------------------------- boot

function showFailure(err) {
  console.error(err);
  document.body.classList.remove('booting');
  $('#main').innerHTML =
    `<div class="content"><div class="empty big">${I.block}<div class="t">The app could not start.</div>` +
    `<div class="mono">${esc(err?.message ?? String(err))}</div></div></div>`;
}

function backgroundChecks() {
  const offline = S.settings?.offline === true;
  if (offline) return;
  if (S.settings?.checkOnStart) {
    api
      .refreshSources(false)
      .then(() => refreshAll())
      .catch((e) => addLog('warn', `Source check: ${e?.message ?? String(e)}`));
  }
  if (S.settings?.updateMode && S.settings.updateMode !== 'off') settings.checkAppUpdate(false);
}

// The program reloads the page when the process behind it ended; the
// address says why, once.
const RESTORED = {
  crashed: 'The window stopped unexpectedly and was reloaded.',
  memory: 'The window ran out of memory and was reloaded.',
};

function reportRestoredPage() {
  const why = new URLSearchParams(location.search).get('restored');
  if (why == null) return;
  history.replaceState(null, '', location.pathname + location.hash);
  const text = RESTORED[why] ?? RESTORED.crashed;
  addLog('warn', text);
  toast(text, 'warn', 8000);
}

async function start() {
  reportRestoredPage();
  initUi();
  initColumnResize();
  bootStatus('Starting…');
  await api.init();
  S.ui.mock = api.isMock();
  [S.info, S.settings, S.profiles, S.notes] = await Promise.all([
    api.appInfo(),
    api.getSettings(),
    api.listProfiles(),
    api.listNotes().catch(() => ({})),
  ]);
  applyMotion();
  api.on('boot_progress', bootStatus).catch(() => {});
  await initRunEvents();
  await backups.initBackups();
  bootStatus('Reading installations…');
  await loadInstalls();
  bootStatus(`Found ${plural(S.installs.length, 'installation')}. Loading package lists…`);
  onChange(onStateChange);
  await refreshAll();
  const r = parseRoute(location.hash);
  S.route = r.setup ? { page: 'dashboard', sub: null } : { page: r.page, sub: r.sub };
  drawAll();
  renderLog(true);
  document.body.classList.remove('booting');
  addLog('sub', `Orvenast ${S.info.version} · ${S.ui.mock ? 'browser preview (mock data)' : 'core connected'}`);
  if (!S.installs.length || isSetupHash(location.hash)) openWizard();
  window.addEventListener('hashchange', route);
  backgroundChecks();
}

document.addEventListener('keydown', onKey);
window.addEventListener('resize', () => {
  if (window.innerWidth > NARROW) document.body.classList.remove('side-open');
});

start().catch(showFailure);
