// The page state under Node, against a fake bridge whose answers each test sets.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

let answer;
const sent = [];
globalThis.__orvn = {
  invoke: (cmd, args) => {
    sent.push([cmd, args]);
    return answer(cmd, args);
  },
  listen: () => () => {},
};

let storage;
globalThis.localStorage = {
  getItem: (k) => storage.get(k),
  setItem: (k, v) => storage.set(k, v),
};

let fresh = 0;
const freshStore = () => import(`../../../app/ui/js/store.js?instance=${++fresh}`);

const inst = (id, missing = false) => ({ id, label: id, missing });
const overview = (id) => ({ install: { ...inst(id), label: `${id} (fresh)` }, reaper: { id: 'reaper' }, components: [{ id: 'ext:a' }], sources: [{ id: id }] });

function answers(table) {
  answer = (cmd, args) => {
    const a = table[cmd];
    return typeof a === 'function' ? a(args) : a;
  };
}

beforeEach(() => {
  sent.length = 0;
  storage = new Map();
});

describe('loadInstalls picks the current installation', () => {
  for (const [name, rows, stored, want] of [
    ['the remembered one', [inst('a'), inst('b')], 'b', 'b'],
    ['the first usable when the remembered one is missing', [inst('a', true), inst('b', true), inst('c')], 'b', 'c'],
    ['the first usable when nothing is remembered', [inst('a', true), inst('b')], undefined, 'b'],
    ['the first when all are missing', [inst('a', true), inst('b', true)], 'b', 'a'],
    ['the first usable when the remembered one is gone', [inst('a'), inst('b')], 'zzz', 'a'],
    ['none without installations', [], 'a', null],
  ]) {
    test(name, async () => {
      if (stored) storage.set('orvn.cur', stored);
      answers({ list_installs: rows });
      const st = await freshStore();
      await st.loadInstalls();
      assert.equal(st.S.cur, want);
      assert.equal(storage.get('orvn.cur'), stored, 'the choice is not written back');
    });
  }

  test('keeps a current installation that is still listed, and survives unreadable storage', async () => {
    globalThis.localStorage.getItem = () => {
      throw new Error('denied');
    };
    try {
      answers({ list_installs: [inst('a'), inst('b')] });
      const st = await freshStore();
      await st.loadInstalls();
      assert.equal(st.S.cur, 'a');
      st.S.cur = 'b';
      await st.loadInstalls();
      assert.equal(st.S.cur, 'b');
    } finally {
      globalThis.localStorage.getItem = (k) => storage.get(k);
    }
  });
});

describe('current installation', () => {
  test('refreshAll loads overview and journals together, takes its row and sources, then notifies', async () => {
    let pending = 0;
    let both = false;
    const later = (v) => {
      pending += 1;
      both ||= pending === 2;
      return new Promise((ok) =>
        setTimeout(() => {
          pending -= 1;
          ok(v);
        }, 5),
      );
    };
    answers({ list_installs: [inst('a'), inst('b')], overview: ({ installId }) => later(overview(installId)), list_journals: () => later([{ id: 'j1' }]) });
    const st = await freshStore();
    const seen = [];
    st.onChange((w) => seen.push(w));
    await st.refreshAll();
    assert.ok(both, 'both requests were out at once');
    assert.deepEqual(st.S.installs.map((r) => r.label), ['a (fresh)', 'b']);
    assert.deepEqual(st.S.sources, [{ id: 'a' }]);
    assert.deepEqual(st.S.journals, [{ id: 'j1' }]);
    assert.deepEqual(st.allRows().map((r) => r.id), ['reaper', 'ext:a']);
    assert.equal(st.rowById('ext:a').id, 'ext:a');
    assert.equal(st.rowById('nope'), null);
    assert.equal(st.curInstall().id, 'a');
    assert.deepEqual(seen, ['data']);
  });

  test('a slow answer for an installation the user already left is dropped', async () => {
    const delay = { b: 40, c: 1 };
    answers({
      overview: ({ installId }) => new Promise((ok) => setTimeout(() => ok(overview(installId)), delay[installId])),
      list_journals: ({ installId }) => [{ id: `j-${installId}` }],
    });
    const st = await freshStore();
    st.S.installs = [inst('a'), inst('b'), inst('c')];
    st.S.cur = 'a';
    await Promise.all([st.selectInstall('b'), st.selectInstall('c')]);
    assert.equal(st.S.cur, 'c');
    assert.equal(st.S.ov.install.id, 'c');
    assert.deepEqual(st.S.journals, [{ id: 'j-c' }]);
    assert.equal(storage.get('orvn.cur'), 'c');
  });

  test('selecting the current installation again loads nothing and notifies nobody', async () => {
    answers({});
    const st = await freshStore();
    st.S.cur = 'a';
    st.S.ui.detail = 'ext:a';
    const seen = [];
    st.onChange((w) => seen.push(w));
    await st.selectInstall('a');
    assert.deepEqual([sent, seen, st.S.ui.detail], [[], [], 'ext:a']);
  });

  test('selecting another clears the open detail and notifies "install"', async () => {
    answers({ overview: ({ installId }) => overview(installId), list_journals: [] });
    const st = await freshStore();
    st.S.installs = [inst('a'), inst('b')];
    st.S.cur = 'a';
    st.S.ui.detail = 'ext:a';
    const seen = [];
    st.onChange((w) => seen.push(w));
    await st.selectInstall('b');
    assert.equal(st.S.ui.detail, undefined);
    assert.deepEqual(seen, ['install']);
  });

  test('a failure is passed on and nobody is notified', async () => {
    answers({ list_installs: [inst('a')], overview: () => Promise.reject({ code: 'not_found', message: 'installation not found' }), list_journals: [] });
    const st = await freshStore();
    const seen = [];
    st.onChange((w) => seen.push(w));
    await assert.rejects(st.refreshAll(), { code: 'not_found', message: 'installation not found' });
    assert.deepEqual(seen, []);
    assert.equal(st.S.cur, 'a', 'what was assigned before the failure stays');
  });

  test('without installations there is no overview', async () => {
    answers({ list_installs: [] });
    const st = await freshStore();
    st.S.ov = overview('old');
    await st.refreshAll();
    assert.deepEqual([st.S.cur, st.S.ov, st.S.journals, st.allRows()], [null, null, [], []]);
    assert.deepEqual(sent.map((s) => s[0]), ['list_installs']);
  });
});

test('the log keeps the newest 600 entries', async () => {
  const st = await freshStore();
  let notified = 0;
  st.onChange((w) => (notified += w === 'log'));
  for (let i = 1; i <= 601; i++) st.addLog('run', `line ${i}`);
  assert.equal(st.S.log.length, 600);
  assert.equal(st.S.log[0].msg, 'line 2');
  assert.equal(st.S.log.at(-1).kind, 'run');
  assert.equal(notified, 601);
});

test('a failing listener does not stop the others; a removed one is not called', async (t) => {
  const st = await freshStore();
  const logged = t.mock.method(console, 'error', () => {});
  const seen = [];
  st.onChange(() => {
    throw new Error('boom');
  });
  const off = st.onChange((w) => seen.push(`x:${w}`));
  st.onChange((w) => seen.push(`y:${w}`));
  st.changed('ui');
  off();
  st.changed('data');
  assert.deepEqual(seen, ['x:ui', 'y:ui', 'y:data']);
  assert.equal(logged.mock.callCount(), 2);
});
