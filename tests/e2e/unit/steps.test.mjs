// Step display helpers and the toolbar extras, imported under plain Node.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { GROUP_MIN, groupSteps, tagOf, tipOf, warnClass } from '../../../app/ui/js/steps.js';
import { EXTRA_IDS, EXTRA_INFO, fileNameOf } from '../../../app/ui/js/extras.js';
import { REPO } from '../lib/server.mjs';

const dl = (n, host = 'github.com', bytes = 1000) => ({ op: 'download', label: `Download f${n}`, detail: null, host, bytes });
const place = (n) => ({ op: 'place_file', label: `Install f${n}`, detail: null, host: null, bytes: null });
const other = (op = 'ini_set') => ({ op, label: 'Set a b', detail: 'why', host: null, bytes: null });
const times = (n, f) => Array.from({ length: n }, (_, i) => f(i));

describe('groupSteps', () => {
  test('folds a run of at least 16 downloads and placements, not one of 15', () => {
    assert.equal(GROUP_MIN, 16);
    const cases = [
      // [steps, rows, first row's label, first row's count]
      [times(15, (i) => (i % 2 ? place(i) : dl(i))), 15, 'Download f0', 1],
      [times(16, (i) => (i % 2 ? place(i) : dl(i))), 1, 'Download and place 8 files', 16],
      [[...times(8, dl), ...times(8, place)], 1, 'Download and place 8 files', 16],
      [[...times(15, dl), place(0)], 1, 'Download and place 1 file', 16],
      [times(16, dl), 1, 'Download 16 files', 16],
      [[...times(8, dl), other(), ...times(8, place)], 17, 'Download f0', 1],
    ];
    for (const [steps, n, label, count] of cases) {
      const rows = groupSteps(steps);
      assert.equal(rows.length, n, label);
      assert.equal(rows[0].label, label);
      assert.equal(rows[0].count, count);
      assert.equal(rows[0].group, count > 1);
    }
  });

  test('a folded row sums bytes, lists hosts once in order and keeps the rest step by step', () => {
    const steps = [other('backup_program_dir'), ...times(10, (i) => dl(i, i < 5 ? 'b.example' : 'a.example')), dl(99, null, null), ...times(6, place), other()];
    const rows = groupSteps(steps);
    assert.equal(rows.length, 3);
    assert.deepEqual(rows[1], {
      op: 'download',
      label: 'Download and place 6 files',
      detail:
        'Fetched several at a time from the official source, each checked on its own, then written one by one. ' +
        'Every file is a step in the journal.',
      host: 'b.example, a.example',
      bytes: 10000,
      count: 17,
      group: true,
    });
    assert.deepEqual(rows[0], { op: 'backup_program_dir', label: 'Set a b', detail: 'why', host: '', bytes: 0, count: 1, group: false });
    assert.deepEqual(groupSteps([]), []);
  });

  test('tags and their tooltips; unknown ops fall back to their own text', () => {
    assert.equal(tagOf('place_file'), 'COPY');
    assert.equal(tagOf('kb_script_remove'), 'ACTION');
    assert.equal(tagOf('something_new_here'), 'SOMETHING_');
    assert.equal(tipOf('extract'), 'extract');
    assert.equal(tipOf('something_new_here'), 'something_new_here');
    assert.equal(tipOf('remove_file'), 'File is removed (a backup is made first).');
  });

  test('warning classes', () => {
    for (const k of ['not_reversible', 'foreign_owner', 'no_checksum', 'needs_elevation', 'pinned_skipped', 'dependent_installed', 'requires_skipped', 'unavailable_skipped']) {
      assert.equal(warnClass(k), 'warn', k);
    }
    for (const k of ['added_dependency', 'unknown_version', 'actions_pending', 'workspace_skipped', 'new_kind']) {
      assert.equal(warnClass(k), 'info', k);
    }
  });
});

test('the toolbar extras are the core recommended packages, each with its line', async () => {
  const header = await readFile(`${REPO}/orvn-core/display.hpp`, 'utf8');
  const block = header.match(/RECOMMENDED_PACKAGE_IDS = \{([^}]*)\}/);
  assert.ok(block, 'the core list is found');
  const core = [...block[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]);
  assert.deepEqual(EXTRA_IDS, core);
  assert.deepEqual(EXTRA_IDS.map(fileNameOf).sort(), Object.keys(EXTRA_INFO).sort());
  for (const [file, line] of Object.entries(EXTRA_INFO)) assert.match(line, /^[^:]+: \S/, file);
});
