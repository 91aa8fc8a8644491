// Display helpers for plan steps: tags, tag tooltips, warning classes and the
// folding of long download runs. No DOM and no page state: the unit tests
// import this module under plain Node.

import { plural } from './util.js';

export const OP_TAG = {
  download: 'DOWNLOAD',
  extract: 'EXTRACT',
  verify: 'VERIFY',
  run_reaper_installer: 'INSTALLER',
  backup_program_dir: 'BACKUP',
  place_file: 'COPY',
  remove_file: 'REMOVE',
  ini_set: 'INI',
  kb_script_add: 'ACTION',
  kb_script_remove: 'ACTION',
  registry_upsert: 'REGISTRY',
  registry_remove: 'REGISTRY',
  reapack_remote: 'REGISTRY',
  state_record: 'JOURNAL',
  state_remove: 'JOURNAL',
};

export const OP_TIP = {
  DOWNLOAD: 'Downloaded from the official source into a private staging folder first.',
  VERIFY: 'Checksum or signature check before any file in the installation is touched.',
  BACKUP: 'A copy is kept so the change can be undone from Activity.',
  COPY: 'File is written into the installation.',
  REMOVE: 'File is removed (a backup is made first).',
  INSTALLER: 'The official REAPER installer runs silently.',
  REGISTRY: 'ReaPack registry entry, so ReaPack knows the package.',
  INI: 'One setting is changed; undo restores exactly this value.',
  ACTION: 'Script action in reaper-kb.ini, like ReaPack does it.',
  JOURNAL: 'Undo information for Activity.',
};

export function tagOf(op) {
  return Object.hasOwn(OP_TAG, op) ? OP_TAG[op] : String(op ?? '').toUpperCase().slice(0, 10);
}

export function tipOf(op) {
  const tag = tagOf(op);
  return Object.hasOwn(OP_TIP, tag) ? OP_TIP[tag] : String(op ?? '');
}

const WARN_KINDS = new Set([
  'not_reversible',
  'foreign_owner',
  'no_checksum',
  'needs_elevation',
  'pinned_skipped',
  'dependent_installed',
  'requires_skipped',
  'unavailable_skipped',
]);

// Amber for what needs the user's attention; every other kind, unknown ones
// included, is a grey note.
export function warnClass(kind) {
  return WARN_KINDS.has(kind) ? 'warn' : 'info';
}

export const GROUP_MIN = 16;

const FOLDS = new Set(['download', 'place_file']);
const FOLD_DETAIL =
  'Fetched several at a time from the official source, each checked on its own, then written one by one. ' +
  'Every file is a step in the journal.';

function foldedRow(run) {
  const placed = run.filter((s) => s.op === 'place_file').length;
  const hosts = [];
  let bytes = 0;
  for (const s of run) {
    if (s.host && !hosts.includes(s.host)) hosts.push(s.host);
    bytes += Number(s.bytes) || 0;
  }
  return {
    op: 'download',
    // A run of downloads alone (followed by something other than a placement)
    // places nothing; saying "place 0 files" would misstate what it does.
    label: placed ? `Download and place ${plural(placed, 'file')}` : `Download ${plural(run.length, 'file')}`,
    detail: FOLD_DETAIL,
    host: hosts.join(', '),
    bytes,
    count: run.length,
    group: true,
  };
}

const singleRow = (s) => ({
  op: s.op,
  label: s.label ?? '',
  detail: s.detail ?? '',
  host: s.host ?? '',
  bytes: Number(s.bytes) || 0,
  count: 1,
  group: false,
});

export function groupSteps(steps) {
  const rows = [];
  let i = 0;
  while (i < steps.length) {
    let end = i;
    while (end < steps.length && FOLDS.has(steps[end].op)) end++;
    if (end - i >= GROUP_MIN) {
      rows.push(foldedRow(steps.slice(i, end)));
      i = end;
    } else {
      rows.push(singleRow(steps[i]));
      i++;
    }
  }
  return rows;
}
