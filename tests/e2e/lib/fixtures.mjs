// Small core answers for booting the pages: two installations, the first
// (current at a fresh start) with updates waiting, the second with a label
// that needs escaping.

export const APP_INFO = {
  allowedHosts: [
    'www.reaper.fm',
    'reaper.fm',
    'dlcf.reaper.fm',
    'github.com',
    'api.github.com',
    'objects.githubusercontent.com',
    'release-assets.githubusercontent.com',
    'raw.githubusercontent.com',
    'gitlab.com',
    'www.sws-extension.org',
    'sws-extension.org',
    'pellwick.example',
    'www.pellwick.example',
    'reapack.com',
    'raw.reapack.com',
  ],
  cacheDir: '/home/ada/.cache/pellwick/Orvenast/cache',
  dataDir: '/home/ada/.local/share/pellwick/Orvenast/data',
  installKind: 'linuxBinary',
  installKindLabel: 'Portable (single file)',
  platform: 'linux-x86-64',
  portable: true,
  version: '1.4.4',
};

export const SETTINGS = {
  channel: 'stable',
  checkOnStart: false,
  offline: false,
  proxy: '',
  tooltips: true,
  keepBackups: 10,
  defaultPortableDir: '',
  reducedMotion: 'system',
  updateMode: 'off',
  backupDir: '',
};

const install = (id, label, extra) => ({
  id,
  label,
  kind: 'portable',
  platform: 'linux-x86-64',
  programDir: `/opt/${id}`,
  resourceDir: `/opt/${id}`,
  missing: false,
  running: false,
  reaperVersion: '7.22',
  updates: 0,
  ...extra,
});

export const INSTALLS = [
  install('standard', 'REAPER', {
    kind: 'standard',
    programDir: '/opt/REAPER',
    resourceDir: '/home/ada/.config/REAPER',
    updates: 2,
    reaperVersion: '7.19',
  }),
  install('studio', 'Studio <B>'),
];

const row = (id, name, status, extra) => ({
  id,
  name,
  kind: 'extension',
  category: null,
  group: null,
  groupTitle: null,
  description: null,
  installed: '1.0',
  online: '1.1',
  status,
  pinned: false,
  essential: false,
  pellwick: false,
  owner: null,
  changelog: null,
  time: null,
  targets: [],
  sourceHost: null,
  homepage: null,
  requires: [],
  missingFiles: false,
  thirdParty: false,
  ...extra,
});

export const SOURCES = [
  { id: 'reaper', name: 'REAPER downloads', url: 'https://www.reaper.fm/download.php', fetchedAt: '2024-05-01T10:00:00Z', ok: true, error: null, fromCache: false },
  { id: 'reapack', name: 'ReaPack releases', url: 'https://github.com/x/y', fetchedAt: null, ok: false, error: 'HTTP 503', fromCache: true },
];

export function overviewOf(inst) {
  return {
    install: inst,
    reaper: row('reaper', 'REAPER', 'update_available', { kind: 'reaper', installed: inst.reaperVersion, online: '7.22' }),
    components: [row('ext:reapack', 'ReaPack', 'up_to_date', { installed: '1.2.4', online: '1.2.4', essential: true })],
    counts: { upToDate: 1, updates: 1, notInstalled: 0, unknown: 0, total: 2 },
    health: 50,
    sources: SOURCES,
  };
}

// The command table of a normal start; tests replace entries as they need.
export function bootCommands(installs = INSTALLS) {
  return {
    app_info: APP_INFO,
    get_settings: SETTINGS,
    list_profiles: [],
    list_notes: {},
    list_installs: installs,
    overview: ({ installId }) => overviewOf(installs.find((i) => i.id === installId)),
    list_journals: [],
  };
}

export { row as componentRow };

// A row of the package browser (a `PackageRow`), not installed unless told.
export const packageRow = (id, name, extra) => ({
  id,
  name,
  repo: 'ReaTeam Scripts',
  category: 'Items',
  kind: 'script',
  description: null,
  online: '1.0',
  installed: null,
  status: 'not_installed',
  homepage: null,
  pinned: false,
  pellwick: false,
  ...extra,
});

// A step as the core sends it: the op's own fields plus label, detail, host, bytes.
export const step = (op, label, extra) => ({ op, label, detail: null, host: null, bytes: null, ...extra });

export const STEP_OPS = [
  step('download', 'Download reaper722_linux.tar.xz', { url: 'https://dlcf.reaper.fm/x', host: 'dlcf.reaper.fm', bytes: 12_500_000 }),
  step('extract', 'Extract reaper722_linux.tar.xz'),
  step('run_reaper_installer', 'Run REAPER installer'),
  step('backup_program_dir', 'Back up REAPER program folder'),
  step('place_file', 'Install UserPlugins/reaper_reapack.so', { detail: 'replaces 1.2.3' }),
  step('remove_file', 'Remove Scripts/old.lua'),
  step('ini_set', 'Set reaper.ini lastthemefn5'),
  step('kb_script_add', 'Register action Scripts/a.lua'),
  step('kb_script_remove', 'Unregister action Scripts/b.lua'),
  step('registry_upsert', 'Register package ReaPack'),
  step('registry_remove', 'Unregister package Old'),
  step('reapack_remote', 'Add ReaPack repository Team'),
  step('state_record', 'Record ext:reapack'),
  step('state_remove', 'Forget ext:old'),
  step('verify', 'Verify checksums'),
  step('brand_new_operation', 'Something new'),
];

export const WARNING_KINDS = [
  'not_reversible', 'added_dependency', 'foreign_owner', 'unknown_version', 'no_checksum', 'needs_elevation',
  'actions_pending', 'pinned_skipped', 'dependent_installed', 'requires_skipped', 'workspace_skipped',
  'unavailable_skipped',
];

export function planView(extra) {
  return {
    id: 'p1',
    installId: 'standard',
    title: 'Update ReaPack',
    components: ['ext:reapack'],
    steps: [step('download', 'Download reapack.so', { host: 'github.com', bytes: 1_200_000 }), step('place_file', 'Install reapack.so')],
    warnings: [],
    downloadBytes: 1_200_000,
    hosts: ['github.com'],
    unapprovedHosts: [],
    blocked: null,
    ...extra,
  };
}

export function journal(extra) {
  return {
    id: '20240501T100000Z-1',
    time: '2024-05-01T10:00:00Z',
    installId: 'standard',
    title: 'Update ReaPack',
    complete: true,
    undone: false,
    steps: 2,
    canUndo: true,
    ...extra,
  };
}
