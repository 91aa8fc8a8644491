// The repositories page: paging, search timing, notes, the list, adding.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { bootCommands, packageRow, planView } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, deferred, until } from '../lib/checks.mjs';

const session = browserSession();

const pkg = (i, extra) => packageRow(`pkg:Team/Pack/s${i}.lua`, `Script ${i}`, extra);

function browse(total, first) {
  return ({ query }) => ({
    total,
    rows: Array.from({ length: Math.max(0, Math.min(query.limit, total - query.offset)) }, (_, k) => (query.offset + k === 0 && first ? first : pkg(query.offset + k))),
    repos: [{ key: 'ReaTeam Scripts', count: total }],
    kinds: [{ key: 'script', count: total }],
    installed: 0,
    updates: 0,
  });
}

const repo = (id, extra) => ({
  id,
  name: `Repo ${id}`,
  url: `https://x.example/${id}/index.xml`,
  host: 'x.example',
  enabled: true,
  origin: 'user',
  removable: true,
  approved: true,
  packages: 12,
  ok: true,
  error: null,
  fetchedAt: null,
  ...extra,
});

async function withPage({ hash = '#/repos', commands = {} }, fn) {
  await session.run({ hash, commands: { ...bootCommands(), ...commands } }, fn, '#rpContent');
}

describe('browse', () => {
  test('paging: 100 of 250, 200 of 250, all shown; rows drawn windowed', async () => {
    await withPage({ commands: { browse_packages: browse(250, pkg(0, { name: HOSTILE, description: HOSTILE, repo: HOSTILE })) } }, async (t) => {
      const more = t.page.locator('.rp-more');
      await more.waitFor();
      assert.equal(await t.page.locator('.rp-grid tr.row >> nth=0 >> .nt-name').innerText(), HOSTILE);
      assert.equal((await more.innerText()).replace(/\s+/g, ' '), 'Show 100 more (100 of 250)');
      await t.page.click('[data-act="rp-more"]');
      await until(async () => (await more.innerText()).includes('200 of 250'), 'second page');
      assert.equal((await more.innerText()).replace(/\s+/g, ' '), 'Show 50 more (200 of 250)');
      await t.page.click('[data-act="rp-more"]');
      await until(async () => (await t.page.locator('.rp-more').count()) === 0, 'all shown');
      assert.deepEqual(t.callsOf('browse_packages').map((a) => a.query.offset), [0, 100, 200]);
      assert.ok((await t.page.locator('.rp-grid tr.row').count()) < 250, 'windowed');
      await screenshot(t.page, 'repos-browse');
      await assertClean(t);
    });
  });

  test('"ab" then "abc" within 220 ms sends one request; an older answer arriving last is dropped', async () => {
    const answers = [];
    const commands = {
      browse_packages: ({ query }) => {
        const d = deferred();
        answers.push([query.text, d]);
        return d.promise;
      },
    };
    await withPage({ commands }, async (t) => {
      await until(() => answers.length === 1, 'first load');
      answers[0][1].resolve(browse(1)({ query: { offset: 0, limit: 100 } }));
      await t.page.keyboard.press('/');
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'rpSearch');
      // Two input events well within 220 ms of each other.
      await t.page.evaluate(() => {
        const f = document.querySelector('#rpSearch');
        for (const v of ['ab', 'abc']) {
          f.value = v;
          f.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      await until(() => answers.length === 2, 'search request');
      await t.page.waitForTimeout(300);
      assert.deepEqual(answers.map((a) => a[0]), ['', 'abc']);
      await t.page.click('[data-act="rp-status"][data-v="updates"]');
      await until(() => answers.length === 3, 'filter request');
      answers[2][1].resolve({ ...browse(1)({ query: { offset: 0, limit: 100 } }), rows: [pkg(7, { name: 'Newest' })] });
      await t.page.locator('.nt-name', { hasText: 'Newest' }).waitFor();
      answers[1][1].resolve({ ...browse(1)({ query: { offset: 0, limit: 100 } }), rows: [pkg(8, { name: 'Older' })] });
      await t.page.waitForTimeout(80);
      assert.equal(await t.page.locator('.nt-name', { hasText: 'Older' }).count(), 0);
      assert.deepEqual(await t.page.evaluate(() => [document.activeElement.dataset.act, document.activeElement.dataset.v]), ['rp-status', 'updates'], 'focus kept across the redraws');
      await assertClean(t);
    });
  });

  test('stars, notes and the row action', async () => {
    const long = 'n'.repeat(141);
    let notes = { 'pkg:pkg:Team/Pack/s0.lua': { note: long, rating: 3 } };
    let fail = false;
    const commands = {
      list_notes: notes,
      browse_packages: browse(2),
      set_note: ({ key, note, rating }) => {
        if (fail) throw { code: 'other', message: 'could not store' };
        notes = { ...notes };
        if (!note && !rating) delete notes[key];
        else notes[key] = { note, rating };
        return notes;
      },
      plan_action: planView(),
      apply_plan: { id: 'j', title: 'T', complete: true, canUndo: true, steps: 1 },
    };
    await withPage({ commands }, async (t) => {
      const row = t.page.locator('.rp-grid tr.row >> nth=0');
      await row.waitFor();
      assert.equal(await row.locator('.nt-edit').getAttribute('data-tip'), `${'n'.repeat(140)}…`);
      assert.equal(await row.locator('.nm-note').innerText(), long);
      await row.locator('.star >> nth=2').click();
      await until(() => t.callsOf('set_note').length === 1, 'star');
      assert.deepEqual(t.callsOf('set_note')[0], { key: 'pkg:pkg:Team/Pack/s0.lua', note: long, rating: 0 });
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'nt-star', 'focus kept');
      await row.locator('.nt-edit').click();
      await t.page.fill('#ntText', HOSTILE);
      fail = true;
      await t.page.click('[data-act="nt-save"]');
      await until(() => t.page.locator('.toast.err').count(), 'error');
      assert.equal(await t.page.locator('.rp-grid tr.row >> nth=0 >> .nm-note').innerText(), long, 'the old note stays');
      fail = false;
      await t.page.locator('.rp-grid tr.row >> nth=1 >> [data-act="rp-do"]').click();
      await t.page.locator('#drawer [data-act="plan-apply"]').click();
      await until(() => t.callsOf('browse_packages').length === 2, 'read again after the run');
      assert.deepEqual(t.callsOf('plan_action')[0], { installId: 'standard', action: 'install', ids: ['pkg:Team/Pack/s1.lua'], replaceForeign: [], skipRequires: [] });
      await assertClean(t);
    });
  });
});

describe('repository list', () => {
  test('states, always on, consent and "Allow and add", blank name, Enter', async () => {
    let list = [
      repo('b', { origin: 'builtin', removable: false, name: HOSTILE, url: `https://x.example/${HOSTILE}` }),
      repo('n', { ok: null }),
      repo('off', { enabled: false }),
      repo('bad', { ok: false, error: HOSTILE, approved: false }),
    ];
    const commands = {
      list_repos: () => list,
      reapack_repo_ids: ({ installId }) => (installId === 'standard' ? { available: true, ids: ['n'] } : { available: false, ids: [] }),
      add_repo: ({ url, name, approveHost }) => {
        if (!approveHost) throw { code: 'host_not_allowed', message: 'network: host not allowed: code.example (approve it first)' };
        list = [...list, repo('new', { name: name ?? 'new', url })];
        return list;
      },
    };
    await withPage({ hash: '#/repos/list', commands }, async (t) => {
      await t.page.locator('.rp-list').waitFor();
      const cells = await t.page.locator('.rp-list tbody tr.row').evaluateAll((els) => els.map((e) => [e.cells[3].innerText, e.cells[4].innerText, e.cells[5].innerText.trim()]));
      assert.deepEqual(cells, [
        ['12 packages', 'Add to ReaPack', 'always on'],
        ['—', 'In ReaPack', ''],
        ['Off', 'Add to ReaPack', ''],
        ['Not readable', 'Add to ReaPack', ''],
      ]);
      const add = t.page.locator('[data-act="rp-add"]');
      await t.page.fill('#rpUrl', '   ');
      assert.equal(await add.isDisabled(), true);
      await t.page.press('#rpUrl', 'Enter');
      await t.page.fill('#rpUrl', 'https://code.example/u/r/raw/master/index.xml');
      await t.page.fill('#rpName', '   ');
      await t.page.press('#rpName', 'Enter');
      await t.page.locator('.rp-consent').waitFor();
      assert.match(await t.page.locator('.rp-consent .ct').innerText(), /Allow downloads from code\.example\?/);
      await screenshot(t.page, 'repos-list-consent');
      await t.page.click('[data-act="rp-consent-yes"]');
      await until(() => t.page.locator('.toast', { hasText: 'Repository added.' }).count(), 'added');
      assert.deepEqual(
        t.callsOf('add_repo').map((a) => [a.name, a.approveHost]),
        [[null, false], [null, true]],
      );
      // Another installation: its ReaPack ids are read again.
      await t.page.click('#side .inst >> nth=1');
      await until(() => t.callsOf('reapack_repo_ids').some((a) => a.installId === 'studio'), 'ids of studio');
      await until(async () => (await t.page.locator('.rp-list tbody tr.row >> nth=1').innerText()).includes('—'), 'column redrawn');
      await assertClean(t);
    });
  });
});
