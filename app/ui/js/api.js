// The pages' one way to the native core. Every command has a function here;
// every failure reaches the caller as an error record {code, message}.

export const CODES = [
  'reaper_running',
  'offline',
  'checksum',
  'host_not_allowed',
  'registry',
  'unsupported',
  'not_found',
  'cancelled',
  'other',
];

// The preview stands in for the core only where the pages were opened as
// ordinary web pages. Inside the program the pages live under its own scheme,
// and a missing bridge there must fail loudly rather than pretend to work.
const PREVIEW_PROTOCOLS = ['http:', 'https:', 'file:'];

const NO_BRIDGE = 'The connection to the Orvenast core is missing. Restart Orvenast.';
const NO_PREVIEW = 'The browser preview is not available in this build.';

let backend = null;
let loading = null;

export function normError(e) {
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') {
    return { code: CODES.includes(e.code) ? e.code : 'other', message: e.message };
  }
  if (typeof e === 'string') {
    let v;
    try {
      v = JSON.parse(e);
    } catch {
      v = undefined;
    }
    if (v !== null && typeof v === 'object' && typeof v.message === 'string' && v.message !== '') return normError(v);
    return { code: 'other', message: e };
  }
  return { code: 'other', message: String(e) };
}

function bridgeBackend(bridge) {
  return {
    mock: false,
    invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
    listen: async (evt, cb) => bridge.listen(evt, cb),
  };
}

async function loadBackend() {
  const bridge = globalThis.__orvn;
  if (bridge && typeof bridge.invoke === 'function') return bridgeBackend(bridge);
  if (!PREVIEW_PROTOCOLS.includes(globalThis.location?.protocol)) throw { code: 'other', message: NO_BRIDGE };
  let preview;
  try {
    preview = await import('./mock.js');
  } catch {
    throw { code: 'other', message: NO_PREVIEW };
  }
  return preview.backend;
}

export function init() {
  if (backend) return Promise.resolve(backend);
  loading ??= loadBackend().then(
    (b) => (backend = b),
    (e) => {
      loading = null;
      throw normError(e);
    },
  );
  return loading;
}

export function isMock() {
  return backend?.mock === true;
}

export async function on(evt, handler) {
  const b = await init();
  try {
    return await b.listen(evt, handler);
  } catch (e) {
    throw normError(e);
  }
}

export async function call(cmd, args = {}) {
  const b = await init();
  try {
    return await b.invoke(cmd, args);
  } catch (e) {
    throw normError(e);
  }
}

const replan = (sel) => ({ replaceForeign: sel?.replaceForeign ?? [], skipRequires: sel?.skipRequires ?? [] });

export const appInfo = () => call('app_info');
export const listInstalls = () => call('list_installs');
export const addInstall = (dir, label) => call('add_install', label ? { dir, label } : { dir });
export const renameInstall = (id, label) => call('rename_install', { id, label });
export const removeInstall = (id) => call('remove_install', { id });
export const relocateInstall = (id, dir) => call('relocate_install', { id, dir });
export const overview = (installId) => call('overview', { installId });
export const launchReaper = (installId) => call('launch_reaper', { installId });
export const catalog = () => call('catalog');
export const refreshSources = (force) => call('refresh_sources', { force: !!force });
export const browsePackages = (installId, query) => call('browse_packages', { installId, query });
export const listRepos = () => call('list_repos');
export const addRepo = (url, name, approveHost) =>
  call('add_repo', { url, name: name ? name : null, approveHost: !!approveHost });
export const setRepoEnabled = (id, enabled) => call('set_repo_enabled', { id, enabled });
export const removeRepo = (id) => call('remove_repo', { id });
export const reapackRepoIds = (installId) => call('reapack_repo_ids', { installId });
export const planRepoToReapack = (installId, repoId) => call('plan_repo_to_reapack', { installId, repoId });
export const getSettings = () => call('get_settings');
export const setSettings = (settings) => call('set_settings', { settings });
export const listProfiles = () => call('list_profiles');
export const saveProfile = (profile) => call('save_profile', { profile });
export const deleteProfile = (id) => call('delete_profile', { id });
export const listNotes = () => call('list_notes');
export const setNote = (key, note, rating) => call('set_note', { key, note, rating });
export const setPinned = (installId, id, pinned) => call('set_pinned', { installId, id, pinned: !!pinned });
export const planAction = (installId, action, ids, sel) =>
  call('plan_action', { installId, action, ids, ...replan(sel) });
export const planUpdateAll = (installId, includeUnknown, sel) =>
  call('plan_update_all', { installId, includeUnknown: !!includeUnknown, ...replan(sel) });
export const planProfile = (installId, profileId, sel) => call('plan_profile', { installId, profileId, ...replan(sel) });
export const newInstallPlan = (kind, dir, components, theme, workspace) =>
  call('new_install_plan', { kind, dir, components, theme, workspace: !!workspace });
export const approvePlanHosts = (planId) => call('approve_plan_hosts', { planId });
export const applyPlan = (planId, dryRun) => call('apply_plan', { planId, dryRun: !!dryRun });
export const cancelApply = () => call('cancel_apply');
export const listJournals = (installId) => call('list_journals', { installId });
export const undoJournal = (installId, journalId) => call('undo_journal', { installId, journalId });
export const listBackups = (installId) => call('list_backups', { installId });
export const createBackup = (installId) => call('create_backup', { installId });
export const restoreBackup = (installId, backupId, trustUnverified) =>
  call('restore_backup', { installId, backupId, trustUnverified: !!trustUnverified });
export const deleteBackup = (installId, backupId) => call('delete_backup', { installId, backupId });
export const openPath = (path) => call('open_path', { path });
export const openUrl = (url) => call('open_url', { url });
export const pickFolder = (title) => call('pick_folder', { title });
export const appUpdateCheck = () => call('app_update_check');
export const appUpdateInstall = () => call('app_update_install');
