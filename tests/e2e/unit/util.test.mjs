// The pure helpers, imported under plain Node: no DOM exists here, so an
// import that touched one would fail the whole file.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import * as U from '../../../app/ui/js/util.js';

// A zone with a half-hour offset shows any mix-up of local and UTC time.
process.env.TZ = 'Asia/Kolkata';

describe('esc', () => {
  test('escapes every character that can end a text or an attribute', () => {
    assert.equal(U.esc(`<a href="x" title='y'>&amp;</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  });
  test('missing values become empty, others their text', () => {
    for (const [v, want] of [[null, ''], [undefined, ''], [0, '0'], [false, 'false'], [12.5, '12.5']]) {
      assert.equal(U.esc(v), want);
    }
  });
});

test('plural: singular for exactly one', () => {
  for (const [args, want] of [
    [[1, 'update'], '1 update'],
    [[0, 'update'], '0 updates'],
    [[2, 'update'], '2 updates'],
    [[2, 'skipped item'], '2 skipped items'],
    [[3, 'entry', 'entries'], '3 entries'],
    [[1, 'entry', 'entries'], '1 entry'],
  ]) {
    assert.equal(U.plural(...args), want);
  }
});

test('fmtBytes: decimal units', () => {
  for (const [b, want] of [
    [undefined, '—'],
    [null, '—'],
    [0, '0 KB'],
    [1, '1 KB'],
    [499, '1 KB'],
    [1500, '2 KB'],
    [999499, '999 KB'],
    [999600, '1000 KB'],
    [1000000, '1.0 MB'],
    [15900000, '15.9 MB'],
    [1234567890, '1.23 GB'],
  ]) {
    assert.equal(U.fmtBytes(b), want, `fmtBytes(${b})`);
  }
});

describe('times', () => {
  test('core times are UTC and shown in local time', () => {
    assert.equal(U.fmtTime('2024-05-01T20:40:00Z'), '2024-05-02 02:10');
    assert.equal(U.fmtDate('2024-05-01T20:40:00Z'), '2024-05-02');
    assert.equal(U.clock(new Date('2024-05-01T20:40:05Z')), '02:10:05');
  });
  test('a blank between date and time is read as a local time', () => {
    assert.equal(U.fmtTime('2024-05-01 09:05'), '2024-05-01 09:05');
    assert.equal(U.parseTime('2024-05-01 09:05').toISOString(), '2024-05-01T03:35:00.000Z');
  });
  test('unparsable and empty texts', () => {
    for (const s of ['', null, undefined]) {
      assert.equal(U.parseTime(s), null);
      assert.equal(U.fmtTime(s), '—');
      assert.equal(U.fmtDate(s), '—');
      assert.equal(U.ago(s), 'never');
    }
    for (const s of ['soon', '7', '2024-13-45T99:00:00Z']) {
      assert.equal(U.parseTime(s), null, s);
      assert.equal(U.fmtTime(s), s);
      assert.equal(U.ago(s), 'never');
    }
  });
  test('ago', () => {
    const now = Date.parse('2024-05-10T12:00:00Z');
    const before = (ms) => new Date(now - ms).toISOString();
    for (const [ms, want] of [
      [30e3, 'just now'],
      [-5 * 60e3, 'just now'],
      [59 * 60e3, '59 min ago'],
      [90 * 60e3, '2 h ago'],
      [23 * 3600e3, '23 h ago'],
      [2 * 86400e3, '2024-05-08'],
    ]) {
      assert.equal(U.ago(before(ms), now), want, `${ms} ms`);
    }
  });
});

test('textCmp sorts for display: numbers by value, case and accents ignored, missing as empty', () => {
  const sorted = ['v10.2', 'V9.1', 'v1.10', 'v1.9', 'Éclair', 'eclair2', 'apple', null].sort(U.textCmp);
  assert.deepEqual(sorted, [null, 'apple', 'Éclair', 'eclair2', 'v1.9', 'v1.10', 'V9.1', 'v10.2']);
  assert.equal(U.textCmp('ABC', 'abc'), 0);
});

test('platLabel names every platform key the core sends', () => {
  for (const key of ['win64', 'win-arm64ec', 'darwin64', 'darwin-arm64', 'linux-x86-64', 'linux-aarch64', 'linux-armv7l']) {
    assert.notEqual(U.platLabel(key), key, key);
  }
  assert.equal(U.platLabel('linux-x86-64'), 'Linux x86_64');
  assert.equal(U.platLabel('plan9-mips'), 'plan9-mips');
  assert.equal(U.platLabel(''), '—');
  assert.equal(U.platLabel(null), '—');
});

test('paths use the separator of the installation platform', () => {
  const win = { platform: 'win64' };
  const lin = { platform: 'linux-x86-64' };
  assert.equal(U.joinPath(win, 'C:\\REAPER\\', 'UserPlugins/x//y.dll'), 'C:\\REAPER\\UserPlugins\\x\\y.dll');
  assert.equal(U.joinPath(lin, '/opt/REAPER//', 'Scripts\\a/b'), '/opt/REAPER/Scripts/a/b');
  assert.equal(U.pathSep(null), '/');
});

test('a folder is absolute from the root of the installation platform', () => {
  const win = { platform: 'win64' };
  const lin = { platform: 'linux-x86-64' };
  for (const [inst, path, want] of [
    [lin, '/home/ada/REAPER', true],
    [lin, 'my reaper', false],
    [lin, './REAPER', false],
    [lin, '~/REAPER', false],
    [lin, 'C:\\REAPER', false],
    [lin, '', false],
    [win, 'D:\\REAPER-Portable', true],
    [win, 'd:/REAPER', true],
    [win, '\\\\nas\\share\\REAPER', true],
    [win, 'D:REAPER', false],
    [win, '\\REAPER', false],
    [win, '/REAPER', false],
    [win, 'REAPER', false],
  ]) {
    assert.equal(U.isAbsolutePath(inst, path), want, `${inst.platform}: ${path}`);
  }
});

test('labels and status records', () => {
  assert.equal(U.kindLabel('effect'), 'JSFX');
  assert.equal(U.kindLabel('mystery'), 'mystery');
  assert.equal(U.stInfo('update_available').rank, 1);
  assert.deepEqual(U.stInfo('constructor'), { cls: 'none', label: 'constructor', tip: '', rank: 9 });
  const ranks = Object.values(U.STATUS).map((s) => s.rank);
  assert.equal(new Set(ranks).size, ranks.length, 'sorting by status is a total order');
});

test('isInstalled: present unless not installed, unsupported or foreign', () => {
  for (const [status, want] of [
    ['up_to_date', true],
    ['update_available', true],
    ['newer_than_online', true],
    ['unknown', true],
    ['not_installed', false],
    ['unsupported', false],
    ['foreign', false],
  ]) {
    assert.equal(U.isInstalled({ status }), want, status);
  }
  assert.equal(U.isInstalled(null), false);
});

describe('installation LED and meta line', () => {
  const inst = (x) => ({ missing: false, running: false, updates: 0, reaperVersion: '7.22', ...x });
  test('LED by precedence', () => {
    for (const [x, want] of [
      [{ missing: true, running: true, updates: 3 }, 'err'],
      [{ running: true, updates: 3 }, 'run'],
      [{ updates: 3 }, 'upd'],
      [{}, 'ok'],
      [{ reaperVersion: null }, 'none'],
    ]) {
      assert.equal(U.instLed(inst(x)), want, JSON.stringify(x));
    }
  });
  test('meta line', () => {
    assert.equal(U.instMeta(inst({ missing: true })), '<b class="err">Missing</b> · folder not reachable');
    assert.equal(U.instMeta(inst({ running: true, updates: 2 })), 'REAPER <span class="mono">7.22</span> · <b>running</b>');
    assert.equal(U.instMeta(inst({ updates: 1 })), 'REAPER <span class="mono">7.22</span> · <b class="amber">1 update</b>');
    assert.equal(U.instMeta(inst({ reaperVersion: null })), 'REAPER not found · up to date');
    assert.equal(U.instMeta(inst({ reaperVersion: '<7>' })), 'REAPER <span class="mono">&lt;7&gt;</span> · up to date');
  });
});

test('every icon is a line drawing on the 16-unit grid at its size', () => {
  const small = new Set(['search', 'warn', 'block', 'info']);
  assert.equal(Object.keys(U.I).length, 40);
  for (const [name, svg] of Object.entries(U.I)) {
    const size = name === 'chev' ? 12 : small.has(name) ? 14 : 16;
    assert.match(svg, new RegExp(`^<svg [^>]*width="${size}" height="${size}" viewBox="0 0 16 16" fill="none" `), name);
    assert.match(svg, /aria-hidden="true"/, name);
    assert.doesNotMatch(svg, /fill="(?!none)/, name);
  }
});
