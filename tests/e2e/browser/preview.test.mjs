// The browser preview: the pages without a native bridge, answered by the
// sample data of mock.js. Tests wait for what the page shows, never for the
// preview's own random delays.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { booted } from '../lib/checks.mjs';

const s = browserSession();
const ROUTES = ['dashboard', 'extensions', 'pellwick', 'repos', 'theme', 'profiles', 'backups', 'activity', 'settings'];

// Gives the page a handle on the preview's own backend module, with every
// event it emits recorded; the tests' page functions then use `window.__p`.
const withPreview = (t) =>
  t.page.evaluate(async () => {
    const { backend } = await import('/js/mock.js');
    const events = [];
    for (const e of ['progress', 'apply_done', 'backup_progress', 'sources_updated'])
      await backend.listen(e, (p) => events.push({ e, p }));
    const call = (cmd, args) => backend.invoke(cmd, args).then((v) => ({ ok: v }), (err) => ({ err }));
    window.__p = { call, events };
  });

const inPreview = async (t, body) => {
  await withPreview(t);
  return t.page.evaluate(body);
};

describe('browser preview', () => {
  test('every route shows the preview flag, the boot line names it, no console error or violation', async () => {
    await s.run({ bridge: false }, async (t) => {
      await t.page.locator('#status [data-act="log-toggle"]').click();
      // Waits for the line rather than reading the log once: the panel can be drawn again after the click.
      await t.page.locator('#logBody', { hasText: /Orvenast 1\.4\.4 · browser preview \(mock data\)/ }).waitFor();
      for (const r of ROUTES) {
        await t.page.evaluate((h) => (location.hash = h), `#/${r}`);
        await t.page.waitForFunction((p) => document.title.length > 0 && location.hash === `#/${p}`, r);
        await t.page.locator('#main .content').waitFor();
        assert.match(await t.page.locator('#status').innerText(), /MOCK/, r);
        await screenshot(t.page, `preview-${r}`);
      }
      await t.page.evaluate(() => (location.hash = '#/settings/about'));
      await t.page.getByText('Browser preview (simulated data)').waitFor();
      assert.deepEqual(t.errors, []);
      assert.deepEqual(await t.violations(), []);
    });
  });

  test('settings survive a reload; cleared storage brings back the defaults', async () => {
    await s.run({ bridge: false }, async (t) => {
      const saved = await inPreview(t, async () => (await window.__p.call('set_settings', { settings: { proxy: 'http://proxy.example:3128', keepBackups: 0 } })).ok);
      assert.equal(saved.keepBackups, 1);
      await t.page.reload();
      await booted(t);
      const after = await inPreview(t, async () => (await window.__p.call('get_settings')).ok);
      assert.equal(after.proxy, 'http://proxy.example:3128');
      await t.page.evaluate(() => localStorage.removeItem('orvn.mock.settings'));
      await t.page.reload();
      await booted(t);
      const fresh = await inPreview(t, async () => (await window.__p.call('get_settings')).ok);
      assert.equal(fresh.defaultPortableDir, 'D:\\REAPER-Portable');
      assert.equal(fresh.proxy, '');
    });
  });

  test('the edge cases of the sample backend', async () => {
    await s.run({ bridge: false }, async (t) => {
      const r = await inPreview(t, async () => {
        const { call, events } = window.__p;
        const out = {};
        out.unknown = (await call('approve_plan_hosts', { planId: 'x' })).err;

        // A REAPER update: 15.9 MB in 11 ticks and a closing line.
        const reaperPlan = (await call('plan_action', { installId: 'standard', action: 'update', ids: ['reaper'] })).ok;
        events.length = 0;
        await call('apply_plan', { planId: reaperPlan.id, dryRun: true });
        const dl = events.filter((x) => x.e === 'progress' && x.p.label.startsWith('reaper'));
        out.ticks = dl.length - 1;
        out.closing = dl.at(-1).p.log;
        out.noUndo = reaperPlan.warnings.map((w) => w.kind);

        // Cancel during the last step: still complete.
        const one = (await call('plan_action', { installId: 'standard', action: 'remove', ids: ['ext:js'] })).ok;
        const n1 = one.steps.length;
        events.length = 0;
        const pending1 = call('apply_plan', { planId: one.id, dryRun: false });
        let once = false;
        const watch1 = setInterval(() => {
          if (!once && events.some((x) => x.e === 'progress' && x.p.index === n1 - 2)) {
            once = true;
            call('cancel_apply');
          }
        }, 1);
        const lastStep = (await pending1).ok;
        clearInterval(watch1);
        out.lastStepComplete = lastStep.complete;

        // 3 of 8 steps of a 4-entry plan → 1 entry changed, title "(cancelled)".
        const four = (await call('plan_action', {
          installId: 'standard',
          action: 'remove',
          ids: ['ext:sws', 'pkg:Pellwick/Mixing/PW Bus Glue.jsfx', 'pkg:Pellwick/Synths/PW Tallow Synth.jsfx', 'ext:reapack'],
        })).ok;
        out.fourSteps = four.steps.length;
        events.length = 0;
        let asked = false;
        const p4 = call('apply_plan', { planId: four.id, dryRun: false });
        await new Promise((ok) => {
          const w = setInterval(() => {
            if (!asked && events.some((x) => x.e === 'progress' && x.p.index === 1)) {
              asked = true;
              call('cancel_apply');
            }
            if (asked) {
              clearInterval(w);
              ok();
            }
          }, 1);
        });
        const j4 = (await p4).ok;
        out.cancelled = { title: j4.title, complete: j4.complete, steps: j4.steps };
        const ov = (await call('overview', { installId: 'standard' })).ok;
        const st = (id) => ov.components.find((c) => c.id === id).status;
        out.afterCancel = ['ext:sws', 'pkg:Pellwick/Mixing/PW Bus Glue.jsfx'].map(st);
        out.doneEvent = events.filter((x) => x.e === 'apply_done').at(-1).p;

        // A product with three missing members; ReaImGui in front of a stand-alone script.
        const product = (await call('plan_action', { installId: 'portable-studio', action: 'install', ids: ['pkg:Pellwick/MIDI Tools/Chord Kite/PW Chord Kite.jsfx'] })).ok;
        out.product = { components: product.components.length, warnings: product.warnings.map((w) => w.text) };
        const script = (await call('plan_action', { installId: 'standard', action: 'install', ids: ['pkg:Pellwick/Editing/PW Color tracks by name.lua'] })).ok;
        out.script = { first: script.components[0], warnings: script.warnings.map((w) => w.text) };

        // Undo of a REAPER update on the standard installation.
        const rp = (await call('plan_action', { installId: 'standard', action: 'update', ids: ['reaper'] })).ok;
        const rj = (await call('apply_plan', { planId: rp.id, dryRun: false })).ok;
        out.undo = (await call('undo_journal', { installId: 'standard', journalId: rj.id })).ok;

        // Offline: blocked plan, refused apply, cached sources.
        await call('set_settings', { settings: { offline: true } });
        const off = (await call('plan_action', { installId: 'standard', action: 'update', ids: ['ext:reapack'] })).ok;
        out.offline = { blocked: off.blocked, apply: (await call('apply_plan', { planId: off.id })).err };
        out.sources = [...new Set((await call('refresh_sources', { force: false })).ok.map((x) => x.error))];
        await call('set_settings', { settings: { offline: false } });

        // Backups: 24 events, a cancelled backup adds no row, a cancelled restore keeps its safety row.
        const before = (await call('list_backups', { installId: 'standard' })).ok.items.length;
        events.length = 0;
        await call('create_backup', { installId: 'standard' });
        out.backupEvents = events.filter((x) => x.e === 'backup_progress').length;
        const cancelSoon = () => {
          const w = setInterval(() => {
            if (events.some((x) => x.e === 'backup_progress')) {
              clearInterval(w);
              call('cancel_apply');
            }
          }, 1);
        };
        events.length = 0;
        cancelSoon();
        out.backupCancel = (await call('create_backup', { installId: 'standard' })).err;
        const list = (await call('list_backups', { installId: 'standard' })).ok.items;
        out.rowsAfterCancel = list.length - before;
        events.length = 0;
        cancelSoon();
        out.restoreCancel = (await call('restore_backup', { installId: 'standard', backupId: list.at(-1).id })).err;
        out.restoreSafety = (await call('list_backups', { installId: 'standard' })).ok.items.filter((x) => x.kind === 'pre_restore').length;

        const br = (await call('browse_packages', { installId: 'standard', query: { status: 'updates' } })).ok;
        const all = (await call('browse_packages', { installId: 'standard', query: {} })).ok;
        out.browse = { statuses: [...new Set(br.rows.map((x) => x.status))], counts: [br.installed, br.updates, all.installed, all.updates], total: all.total };
        return out;
      });

      assert.deepEqual(r.unknown, { code: 'unsupported', message: 'Unknown command: approve_plan_hosts' });
      assert.equal(r.ticks, 11);
      assert.equal(r.closing, '  200 OK · 15.9 MB');
      assert.deepEqual(r.noUndo, ['no_undo']);
      assert.equal(r.lastStepComplete, true);
      assert.deepEqual(r.cancelled, { title: 'Remove 4 components (cancelled)', complete: false, steps: 3 });
      assert.deepEqual(r.afterCancel, ['not_installed', 'update_available']);
      assert.deepEqual(r.doneEvent.error, {
        code: 'other',
        message: `Cancelled after step 3 of ${r.fourSteps}. Finished steps are in the journal and can be undone.`,
      });
      assert.deepEqual(r.product, { components: 2, warnings: ['Installs the whole product "Chord Kite" (2 packages).'] });
      assert.equal(r.script.first, 'ext:reaimgui');
      assert.deepEqual(r.script.warnings, ['Added ReaImGui: required by PW Color tracks by name.lua.']);
      assert.deepEqual(r.undo, { reverted: 0, skipped: ['REAPER: the standard installer cannot be undone'] });
      assert.equal(r.offline.blocked, 'Offline mode is on, so nothing can be downloaded. Turn it off in Settings → Network.');
      assert.equal(r.offline.apply.code, 'offline');
      assert.deepEqual(r.sources, ['Offline mode — using the cached copy']);
      assert.equal(r.backupEvents, 24);
      assert.deepEqual(r.backupCancel, { code: 'cancelled', message: 'cancelled' });
      assert.equal(r.rowsAfterCancel, 1, 'only the finished backup added a row');
      assert.equal(r.restoreCancel.code, 'cancelled');
      assert.ok(r.restoreSafety >= 2, 'the safety row of the cancelled restore stays');
      assert.deepEqual(r.browse.statuses, ['update_available']);
      assert.deepEqual(r.browse.counts.slice(0, 2), r.browse.counts.slice(2));
      assert.equal(r.browse.total, 24);
      assert.deepEqual(t.errors, []);
    });
  });
});
