// The component tables and their detail panel.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, bootCommands, componentRow, overviewOf, planView } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, texts, until } from '../lib/checks.mjs';

const session = browserSession();

const ext = (id, name, status, extra) => componentRow(`ext:${id}`, name, status, extra);
const pw = (id, name, status, extra) => componentRow(`pw:${id}`, name, status, { pellwick: true, kind: 'script', ...extra });

const EXT_ROWS = [
  ext('sws', 'SWS', 'up_to_date', { installed: '1.9', online: '1.9', description: 'SWS/S&M extension', essential: true }),
  ext('imgui', 'ReaImGui', 'update_available', { installed: '1.10', online: '1.11', description: 'Dear ImGui bindings' }),
  ext('js', 'js_ReaScriptAPI', 'not_installed', { installed: null, online: '1.3' }),
  ext('unk', 'Unknown ext', 'unknown', { installed: '?', online: '2.0' }),
  ext('own', 'Owned', 'foreign', { installed: null, online: '3.0', owner: 'Other Pack', targets: ['UserPlugins/own.so'] }),
  ext('miss', 'Missing files', 'up_to_date', { installed: '0.5', online: '0.5', missingFiles: true }),
  ext('ni-miss', 'Not here', 'not_installed', { installed: null, online: '0.1', missingFiles: true }),
  componentRow('pkg:Team/Other.lua', 'Other team script', 'update_available', { kind: 'script', thirdParty: true, installed: '1', online: '2' }),
];

const PW_ROWS = [
  pw('m.jsfx', 'Morrow JSFX', 'not_installed', { kind: 'effect', group: 'morrow', groupTitle: 'Morrow Suite', installed: null, category: 'Mixing/Dynamics' }),
  pw('m.lua', 'Morrow script', 'not_installed', { group: 'morrow', groupTitle: 'Morrow Suite', installed: null, category: 'Mixing/Dynamics' }),
  pw('p.jsfx', 'Pinned JSFX', 'update_available', { kind: 'effect', group: 'pinned', groupTitle: 'Pinned Product', pinned: true }),
  pw('c.a', 'Comp A', 'up_to_date', { group: 'comp', groupTitle: 'Comp Pack' }),
  pw('c.b', 'Comp B', 'not_installed', { group: 'comp', groupTitle: 'Comp Pack', installed: null }),
  pw('loose', 'Loose tool', 'up_to_date', { category: 'Editing/Items' }),
  pw('loose2', 'Other loose', 'update_available', { category: 'Editing/Items' }),
];

function overview(inst, extra = {}) {
  return { ...overviewOf(inst), components: [...EXT_ROWS, ...PW_ROWS], ...extra };
}

async function withPage({ hash = '#/extensions', width = 1280, components, inst, commands = {} } = {}, fn) {
  const installs = inst ? [inst, INSTALLS[1]] : INSTALLS;
  await session.run({
    viewport: { width, height: 800 },
    hash,
    commands: {
      ...bootCommands(installs),
      overview: ({ installId }) => {
        const i = installs.find((x) => x.id === installId);
        return components ? { ...overview(i), components } : overview(i);
      },
      ...commands,
    },
  }, fn, '#tblContent');
}

const names = (t) => t.page.locator('#tblContent tr.row .nt').allInnerTexts();
const rowEl = (t, name) => t.page.locator('#tblContent tr.row', { has: t.page.locator('.nt', { hasText: name }) });
const sortBy = (t, key) => t.page.click(`#tblContent [data-act="tbl-sort"][data-key="${key}"]`);
const search = (t, q) => t.page.fill('#tblSearch', q);
const seg = async (t) => (await t.page.locator('#tblSeg button').allInnerTexts()).map((x) => x.replace(/\s+/g, ' '));

describe('order and search', () => {
  test('REAPER first in every sort and direction; natural versions; reversed ties', async () => {
    await withPage({}, async (t) => {
      for (const key of ['installed', 'online', 'status', 'name']) {
        await sortBy(t, key);
        assert.equal((await names(t))[0], 'REAPER', `${key} ascending`);
        await sortBy(t, key);
        assert.equal((await names(t))[0], 'REAPER', `${key} descending`);
        assert.equal(await t.page.locator(`#tblContent th:has([data-key="${key}"])`).getAttribute('aria-sort'), 'descending');
      }
      await sortBy(t, 'installed');
      assert.deepEqual(await names(t), ['REAPER', 'js_ReaScriptAPI', 'Owned', 'Not here', 'Unknown ext', 'Missing files', 'SWS', 'ReaImGui']);
      // Descending by status: equal statuses come in reverse name order.
      await sortBy(t, 'status');
      await sortBy(t, 'status');
      assert.deepEqual(await names(t), ['REAPER', 'Not here', 'js_ReaScriptAPI', 'SWS', 'Missing files', 'Owned', 'Unknown ext', 'ReaImGui']);
      assert.match(await t.page.locator('#tblContent th:has([data-key="status"])').innerText(), /STATUS ▼/);
      await assertClean(t);
    });
  });

  test('two words anywhere, counts follow; marks cut no entity; "amp" matches nothing', async () => {
    await withPage({}, async (t) => {
      assert.deepEqual(await seg(t), ['All 8', 'Updates 3', 'Installed 6', 'Not installed 2']);
      await search(t, 'ext  sws');
      assert.deepEqual(await names(t), ['SWS']);
      assert.deepEqual(await seg(t), ['All 1', 'Updates 0', 'Installed 1', 'Not installed 0']);
      assert.equal(await t.page.locator('label.search').getAttribute('class'), 'search has-q');
      await search(t, 'm');
      const ds = await rowEl(t, 'SWS').locator('.ds').innerHTML();
      assert.equal(ds, 'SWS/S&amp;<mark class="mark">M</mark> extension');
      await search(t, 'amp');
      assert.deepEqual(await names(t), []);
      assert.equal((await t.page.locator('#tblContent .empty').innerText()).replace(/\s+/g, ' '), 'No matches Nothing matches “amp”. Try another filter.');
      await search(t, 'a.c (b');
      assert.deepEqual(await names(t), [], 'regular-expression characters are plain text');
      await search(t, '');
      assert.equal(await t.page.locator('label.search').getAttribute('class'), 'search');
      await t.page.click('#tblSeg [data-v="updates"]');
      assert.deepEqual(await names(t), ['REAPER', 'ReaImGui', 'Unknown ext']);
      await assertClean(t);
    });
  });
});

describe("maker's page", () => {
  test('groups: order, counts, actions; a search reopens a closed group', async () => {
    await withPage({ hash: '#/pellwick', commands: { plan_action: (a) => planView({ components: ['pw:m.jsfx', 'pw:m.lua'], title: `Install ${a.ids.join()}` }) } }, async (t) => {
      const heads = await t.page.locator('#tblContent tr.grp').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.gt').textContent, e.querySelector('.gn').textContent, e.querySelector('.ga').textContent]),
      );
      assert.deepEqual(heads, [
        ['Comp Pack', '1/2', 'Complete (1)'],
        ['Morrow Suite', '0/2', 'Install'],
        ['Pinned Product', '1/1', ''],
        ['Items', '2/2', ''],
      ]);
      assert.equal(await t.page.locator('#tblContent tr.grp >> nth=3').locator('.gp').innerText(), 'Editing');
      await t.page.click('#tblContent tr.grp >> nth=1');
      assert.equal(await rowEl(t, 'Morrow JSFX').count(), 0, 'collapsed');
      await search(t, 'morrow');
      assert.deepEqual(await names(t), ['Morrow JSFX', 'Morrow script'], 'a search opens every group');
      await search(t, '');
      assert.equal(await rowEl(t, 'Morrow JSFX').count(), 0, 'closed again');
      await t.page.click('#tblContent tr.grp >> nth=1 >> [data-act="bulk"]');
      await t.page.locator('#drawer .items').waitFor();
      assert.deepEqual(t.callsOf('plan_action').map((a) => [a.action, a.ids]), [['install', ['pw:m.jsfx']]]);
      assert.deepEqual((await texts(t.page.locator('#drawer .items li'))).map((x) => x.replace(/\s+/g, ' ')), ['Morrow JSFX 1.1', 'Morrow script added 1.1']);
      await screenshot(t.page, 'table-pellwick-grouped');
      await assertClean(t);
    });
  });

  test('header checkbox takes rows of closed groups; group checkbox goes indeterminate', async () => {
    await withPage({ hash: '#/pellwick' }, async (t) => {
      await t.page.click('#tblContent tr.grp >> nth=0');
      await t.page.check('#tblContent [data-act="tbl-all"]');
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '7 selected');
      await t.page.uncheck('#tblContent [data-act="tbl-all"]');
      await rowEl(t, 'Morrow JSFX').locator('input').check();
      const g = t.page.locator('#tblContent tr.grp >> nth=1 >> input');
      assert.deepEqual(await g.evaluate((e) => [e.checked, e.indeterminate]), [false, true]);
      assert.equal(await t.page.locator('#tblContent [data-act="tbl-all"]').evaluate((e) => e.indeterminate), true);
      await g.check();
      assert.deepEqual(await g.evaluate((e) => [e.checked, e.indeterminate]), [true, false]);
      await assertClean(t);
    });
  });
});

describe('selection', () => {
  test('3 selected, 2 filtered away: counts over all 3; Shift after a hidden anchor takes one row', async () => {
    await withPage({ commands: { plan_action: planView() } }, async (t) => {
      for (const n of ['ReaImGui', 'js_ReaScriptAPI', 'SWS']) await rowEl(t, n).locator('input').check();
      await t.page.click('#tblSeg [data-v="missing"]');
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '3 selected');
      assert.deepEqual(await texts(t.page.locator('.selbar [data-act="bulk"]')), ['Install (1)', 'Update (1)', 'Remove (2)']);
      await screenshot(t.page, 'table-extensions-selbar');
      // The anchor (SWS) is filtered away: Shift-click takes the clicked row alone.
      await rowEl(t, 'Not here').locator('input').click({ modifiers: ['Shift'] });
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '4 selected');
      await t.page.click('.selbar [data-act="bulk"][data-v="remove"]');
      await until(() => t.callsOf('plan_action').length, 'plan');
      assert.deepEqual(t.callsOf('plan_action')[0].ids, ['ext:sws', 'ext:imgui']);
      await t.page.keyboard.press('Escape');
      await t.page.click('#tblSeg [data-v="all"]');
      await rowEl(t, 'REAPER').locator('input').check();
      await rowEl(t, 'Owned').locator('input').click({ modifiers: ['Shift'] });
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '7 selected');
      await t.page.click('.selbar [data-act="tbl-clear"]');
      assert.equal(await t.page.locator('.selbar').count(), 0);
      await assertClean(t);
    });
  });

  test('2,000 rows: a few drawn, scrolling re-slices, a Shift range spans rows never drawn', async () => {
    const many = Array.from({ length: 2000 }, (_, i) => ext(`n${i}`, `Pkg ${String(i).padStart(4, '0')}`, 'up_to_date'));
    await withPage({ components: many }, async (t) => {
      const drawn = () => t.page.locator('#tblContent tr.row').count();
      assert.ok((await drawn()) < 80, `${await drawn()} rows drawn`);
      await rowEl(t, 'Pkg 0000').locator('input').check();
      await t.page.evaluate(() => (document.querySelector('#tblScroll').scrollTop = 1e6));
      await rowEl(t, 'Pkg 1999').waitFor();
      await rowEl(t, 'Pkg 1999').locator('input').click({ modifiers: ['Shift'] });
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '2000 selected');
      assert.ok((await drawn()) < 80);
      await assertClean(t);
    });
  });
});

describe('detail panel', () => {
  for (const [width, shown] of [[1180, 'REAPER'], [1179, null]]) {
    test(`at ${width} px the panel starts with ${shown ?? 'nothing'}`, async () => {
      await withPage({ width }, async (t) => {
        const detail = t.page.locator('#detail');
        if (shown) assert.equal(await detail.locator('h2').innerText(), shown);
        else assert.equal(await detail.count(), 0);
        await rowEl(t, 'SWS').click({ position: { x: 120, y: 10 } });
        assert.equal(await t.page.locator('#detail h2').innerText(), 'SWS');
        await assertClean(t);
      });
    });
  }

  test('keyboard: arrows, Space, Enter, Escape; Space on a focused checkbox ticks the box', async () => {
    await withPage({}, async (t) => {
      await t.page.locator('#main').focus();
      await t.page.keyboard.press('ArrowDown');
      assert.equal(await t.page.locator('#detail h2').innerText(), 'REAPER');
      await t.page.keyboard.press('ArrowDown');
      await t.page.keyboard.press('ArrowDown');
      assert.equal(await t.page.locator('#detail h2').innerText(), 'Missing files');
      await t.page.keyboard.press('ArrowUp');
      assert.equal(await t.page.locator('#detail h2').innerText(), 'js_ReaScriptAPI');
      await t.page.keyboard.press('Space');
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '1 selected');
      assert.equal(await rowEl(t, 'js_ReaScriptAPI').getAttribute('class'), 'row is-sel is-foc');
      await t.page.keyboard.press('Escape');
      assert.equal(await t.page.locator('.selbar').count(), 0);
      await t.page.click('#main [data-act="dt-close"]');
      assert.equal(await t.page.locator('#detail').count(), 0);
      await t.page.locator('#main').focus();
      await t.page.keyboard.press('Enter');
      assert.equal(await t.page.locator('#detail h2').innerText(), 'js_ReaScriptAPI');
      // Space on a focused row checkbox is the box's own, and the focus survives the redraw.
      await rowEl(t, 'SWS').locator('input').focus();
      await t.page.keyboard.press('Space');
      assert.equal(await t.page.locator('.selbar .sn').innerText(), '1 selected');
      assert.equal(await rowEl(t, 'SWS').locator('input').isChecked(), true);
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.id), 'ext:sws');
      await assertClean(t);
    });
  });

  test('foreign "Reinstall latest" → Replace → replaceForeign; Adopt → repair; "?" cell; files missing', async () => {
    await withPage({ commands: { plan_action: planView() } }, async (t) => {
      await rowEl(t, 'Owned').locator('[data-act="row-menu"]').click();
      await t.page.click('.menu .mi:has-text("Reinstall latest")');
      const confirm = t.page.locator('#detail .confirm');
      await confirm.waitFor();
      assert.match((await confirm.innerText()).replace(/\s+/g, ' '), /UserPlugins\/own\.so currently belongs to Other Pack\./);
      await confirm.locator('[data-act="confirm-replace"]').click();
      await until(() => t.callsOf('plan_action').length === 1, 'plan');
      assert.deepEqual(t.callsOf('plan_action')[0], { installId: 'standard', action: 'reinstall', ids: ['ext:own'], replaceForeign: ['ext:own'], skipRequires: [] });
      await t.page.keyboard.press('Escape');
      await rowEl(t, 'Unknown ext').locator('[data-act="row-adopt"]').click();
      await t.page.locator('#detail [data-act="confirm-adopt"]').click();
      await until(() => t.callsOf('plan_action').length === 2, 'plan');
      assert.deepEqual(t.callsOf('plan_action')[1].action, 'repair');
      await t.page.keyboard.press('Escape');
      const unk = rowEl(t, 'Unknown ext').locator('.c-ver >> nth=0 >> span');
      assert.deepEqual([await unk.innerText(), await unk.getAttribute('data-tip')], ['?', 'Present, version unknown']);
      assert.equal(await rowEl(t, 'Missing files').locator('.st.err').innerText(), 'files missing');
      assert.equal(await rowEl(t, 'Not here').locator('.st.err').count(), 0);
      await assertClean(t);
    });
  });

  test('changelog of 15 lines; "Show in folder" by platform; reveal of another repository row', async () => {
    const log = ['v1.2.3: fixed', '1.2 fixed', ...Array.from({ length: 13 }, (_, i) => `  1.0.${i} – note ${i}`)].join('\n\n');
    const rows = [ext('cl', 'Logged', 'up_to_date', { changelog: log, targets: ['Scripts/Pack/tool.lua'] }), EXT_ROWS[7]];
    for (const [inst, path] of [
      [{ ...INSTALLS[0], platform: 'win64', resourceDir: 'C:\\Users\\ada\\AppData\\Roaming\\REAPER\\' }, 'C:\\Users\\ada\\AppData\\Roaming\\REAPER\\Scripts\\Pack'],
      [INSTALLS[0], '/home/ada/.config/REAPER/Scripts/Pack'],
    ]) {
      await withPage({ inst, components: rows, commands: { open_path: null } }, async (t) => {
        await rowEl(t, 'Logged').click({ position: { x: 120, y: 10 } });
        const items = await texts(t.page.locator('#detail .clog li'));
        assert.equal(items.length, 13);
        assert.deepEqual(items.slice(0, 2), ['1.2.3 fixed', '1.2 fixed']);
        assert.equal(await t.page.locator('#detail .clog li >> nth=1').getAttribute('class'), 'cont');
        assert.equal(items.at(-1), '+ 3 more lines');
        await t.page.click('#detail [data-act="row-folder"]');
        await until(() => t.callsOf('open_path').length, 'open');
        assert.deepEqual(t.callsOf('open_path'), [{ path }]);
        await assertClean(t);
      });
    }
    await withPage({ components: rows }, async (t) => {
      await t.page.evaluate(async () => (await import('/js/rows.js')).reveal('pkg:Team/Other.lua'));
      await until(async () => (await t.page.evaluate(() => location.hash)) === '#/repos/browse', 'repos');
      assert.equal(await t.page.evaluate(async () => (await import('/js/store.js')).S.ui.repos.q), 'Other team script');
    });
  });

  test('a hostile overview shows as text everywhere', async () => {
    const h = (id) =>
      ext(`${id}${HOSTILE}`, `${HOSTILE} ${id}`, 'foreign', {
        description: HOSTILE,
        owner: HOSTILE,
        changelog: `1.0: ${HOSTILE}\n${HOSTILE}`,
        targets: [`Scripts/${HOSTILE}/x.lua`],
        homepage: `https://x.example/${HOSTILE}`,
        sourceHost: HOSTILE,
        category: `${HOSTILE}/b`,
        online: HOSTILE,
        installed: HOSTILE,
        requires: [HOSTILE],
        time: '2024-05-01T10:00:00Z',
      });
    await withPage({ components: [h('a'), h('b')], commands: { open_url: null } }, async (t) => {
      await rowEl(t, `${HOSTILE} a`).click({ position: { x: 120, y: 10 } });
      await rowEl(t, `${HOSTILE} a`).locator('[data-act="row-replace"]').click();
      await t.page.locator('#detail .confirm').waitFor();
      assert.match(await t.page.locator('#detail').innerText(), /Homepage/);
      await t.page.click('#detail [data-act="open-url"]');
      await until(() => t.callsOf('open_url').length, 'url');
      assert.deepEqual(t.callsOf('open_url'), [{ url: `https://x.example/${HOSTILE}` }]);
      await search(t, '"dq" a:b');
      assert.equal(await t.page.locator('#tblContent tr.row').count(), 2);
      await assertClean(t);
    });
  });
});
