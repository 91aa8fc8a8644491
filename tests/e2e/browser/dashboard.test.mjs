// The dashboard: gauge, hub actions, tiles, traces, attention and sources;
// the layout of every page at the two reference window sizes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, SOURCES, bootCommands, componentRow, overviewOf, planView } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, deferred, until } from '../lib/checks.mjs';

const session = browserSession();

const ext = (id, status, extra) => componentRow(`ext:${id}`, `Ext ${id}`, status, extra);

async function withDash({ ov = {}, components = [], reaper, width = 1280, height = 800, commands = {} } = {}, fn) {
  await session.run({
    viewport: { width, height },
    commands: {
      ...bootCommands(),
      overview: ({ installId }) => {
        const base = overviewOf(INSTALLS.find((i) => i.id === installId));
        return { ...base, reaper: { ...base.reaper, ...reaper }, components, ...ov };
      },
      ...commands,
    },
  }, fn, '#hub');
}

const ticks = (t) =>
  t.page.locator('.gauge .tick').evaluateAll((els) => {
    const n = { ok: 0, upd: 0, miss: 0 };
    for (const e of els) n[e.getAttribute('class').split(' ')[1]] += 1;
    return n;
  });

describe('gauge', () => {
  for (const [what, health, counts, components, reaper, want, fig] of [
    ['100', 100, { upToDate: 2, updates: 0, unknown: 0 }, [ext('a', 'up_to_date')], { status: 'up_to_date' }, { ok: 52, upd: 0, miss: 0 }, 'g-fig ok'],
    ['0 without updates', 0, { upToDate: 0, updates: 0, unknown: 0 }, [ext('a', 'not_installed', { essential: true, installed: null })], { status: 'not_installed', installed: null }, { ok: 0, upd: 0, miss: 52 }, 'g-fig'],
    ['90 with many updates', 90, { upToDate: 1, updates: 9, unknown: 0 }, [ext('a', 'update_available')], {}, { ok: 47, upd: 5, miss: 0 }, 'g-fig'],
    ['nothing counted: base 1', 50, { upToDate: 0, updates: 1, unknown: 0 }, [], { status: 'not_installed', installed: null }, { ok: 26, upd: 26, miss: 0 }, 'g-fig'],
  ]) {
    test(`health ${what}`, async () => {
      await withDash({ ov: { health, counts: { ...counts, notInstalled: 0, total: 1 } }, components, reaper }, async (t) => {
        assert.deepEqual(await ticks(t), want);
        assert.equal(await t.page.locator('.g-fig').getAttribute('class'), fig);
        const coords = await t.page.locator('.gauge .tick').first().evaluate((e) => [e.getAttribute('x1'), e.getAttribute('y2')]);
        for (const c of coords) assert.match(c, /^-?\d+\.\d$/);
        await assertClean(t);
      });
    });
  }
});

describe('hub and lists', () => {
  test('four updates; a pinned one is left out of Update all and attention but counts in its tile', async () => {
    const components = [
      ext('a', 'update_available'),
      ext('b', 'update_available'),
      ext('c', 'update_available', { essential: true }),
      ext('p', 'update_available', { pinned: true }),
      ext('m', 'not_installed', { essential: true, installed: null }),
      ext('f', 'foreign', { installed: null }),
      ext('u', 'unknown', { installed: '?' }),
    ];
    await withDash({ components, ov: { counts: { upToDate: 0, updates: 5, unknown: 1, notInstalled: 1, total: 8 } } }, async (t) => {
      const a0 = t.page.locator('[data-anchor="a0"]');
      assert.equal(await a0.locator('.ha-d').innerText(), 'REAPER · Ext a · Ext b …');
      assert.equal((await a0.locator('.ha-n').innerText()).replace(/\s+/g, ' '), '4 updates');
      assert.equal(await a0.getAttribute('data-tip'), 'Plan updates for: REAPER, Ext a, Ext b, Ext c. Pinned versions are skipped.');
      const att = await t.page.locator('.att tr.mrow').evaluateAll((els) => els.map((e) => e.dataset.id));
      assert.deepEqual(att, ['reaper', 'ext:m', 'ext:a', 'ext:b', 'ext:c', 'ext:u', 'ext:f']);
      assert.match(await t.page.locator('[data-anchor="t1"] .t-note').innerText(), /^4 updates · 2 not installed$/);
      await assertClean(t);
    });
  });

  test('one update; no missing essential: "Setup assistant", "—", "all set"', async () => {
    await withDash({ components: [ext('a', 'up_to_date')] }, async (t) => {
      assert.equal((await t.page.locator('[data-anchor="a0"] .ha-n').innerText()).replace(/\s+/g, ' '), '1 update');
      const a1 = t.page.locator('[data-anchor="a1"]');
      assert.equal(await a1.locator('.ha-t').innerText(), 'Setup assistant');
      assert.equal((await a1.locator('.ha-n').innerText()).replace(/\s+/g, ' '), '— all set');
      await assertClean(t);
    });
  });

  test('source lamps: ok, cached, error; "Check now" refreshes', async () => {
    const sources = [SOURCES[0], SOURCES[1], { ...SOURCES[1], id: 'e', name: HOSTILE, fromCache: false, error: 'HTTP 500' }];
    await withDash({ ov: { sources }, commands: { refresh_sources: sources } }, async (t) => {
      const lines = await t.page.locator('.src-list li').evaluateAll((els) => els.map((e) => [e.querySelector('.led').className, e.querySelector('.mono').textContent]));
      assert.equal(lines[0][0], 'led ok');
      assert.deepEqual(lines.slice(1), [['led upd', 'cached · never'], ['led err', 'error']]);
      await t.page.click('[data-act="src-refresh"]');
      await until(() => t.page.locator('.toast', { hasText: 'Sources checked.' }).count(), 'toast');
      assert.deepEqual(t.callsOf('refresh_sources'), [{ force: true }]);
      await assertClean(t);
    });
  });

  test('the REAPER tile plans with origin t0 and its trace is live while that plan runs', async () => {
    const apply = deferred();
    const commands = { plan_action: planView({ id: 'pt' }), apply_plan: () => apply.promise };
    await withDash({ components: [ext('a', 'up_to_date')], commands }, async (t) => {
      assert.equal(await t.page.locator('#traces path.base').count(), 7);
      await t.page.click('[data-anchor="t0"] [data-act="row-do"]');
      await t.page.locator('#drawer [data-act="plan-apply"]').click();
      await until(async () => (await t.page.locator('#traces path.base.live').count()) === 1, 'live trace');
      const live = await t.page.locator('#traces path.base.live').evaluate((p) => p.nextElementSibling.dataset.key);
      assert.equal(live, 't0');
      assert.deepEqual(t.callsOf('plan_action')[0].ids, ['reaper']);
      apply.resolve({ id: 'j', title: 'T', complete: true, canUndo: false, steps: 1 });
      await until(async () => (await t.page.locator('#traces path.base.live').count()) === 0, 'trace idle');
      await assertClean(t);
    });
  });

  test('Update all offers the unknown-version option only when there are such components', async () => {
    for (const [unknown, options] of [[0, 0], [2, 1]]) {
      await withDash({ components: [ext('a', 'update_available')], ov: { counts: { upToDate: 0, updates: 1, unknown, notInstalled: 0, total: 2 } }, commands: { plan_update_all: planView() } }, async (t) => {
        await t.page.click('[data-anchor="a0"]');
        await t.page.locator('#drawer .steps').waitFor();
        const box = t.page.locator('#drawer input[data-change="plan-replan"]');
        assert.equal(await box.count(), options);
        if (options) assert.equal(await box.locator('xpath=..').innerText(), `Include components with unknown version (${unknown})`);
        assert.deepEqual(t.callsOf('plan_update_all'), [{ installId: 'standard', includeUnknown: false, replaceForeign: [], skipRequires: [] }]);
        await assertClean(t);
      });
    }
  });
});

describe('layout', () => {
  test('at 760 px no traces are drawn', async () => {
    await withDash({ width: 760, height: 900 }, async (t) => {
      assert.equal(await t.page.locator('#traces path').count(), 0);
    });
  });

  for (const [width, height] of [[1280, 800], [900, 760]]) {
    test(`${width}×${height}: no page scrolls sideways${width === 1280 ? '; the dashboard not at all' : ''}`, async () => {
      await withDash({ width, height, components: [ext('a', 'update_available'), ext('m', 'not_installed', { essential: true, installed: null })] }, async (t) => {
        await screenshot(t.page, `dashboard-${width}x${height}`);
        const pages = ['#/dashboard', '#/extensions', '#/pellwick', '#/repos', '#/repos/list', '#/theme', '#/profiles', '#/backups', '#/activity',
          '#/settings/general', '#/settings/installations', '#/settings/sources', '#/settings/network', '#/settings/backups', '#/settings/about'];
        for (const h of pages) {
          await t.page.evaluate((x) => (location.hash = x), h);
          await t.page.waitForTimeout(60);
          const [sw, cw, sh, ch] = await t.page.evaluate(() => {
            const c = document.querySelector('#main .content');
            return [c.scrollWidth, c.clientWidth, c.scrollHeight, c.clientHeight];
          });
          assert.ok(sw <= cw, `${h}: ${sw} > ${cw}`);
          assert.equal(await t.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, h);
          if (h === '#/dashboard' && width === 1280) assert.ok(sh <= ch, `dashboard scrolls: ${sh} > ${ch}`);
        }
      });
    });
  }
});
