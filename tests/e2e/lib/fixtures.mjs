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
