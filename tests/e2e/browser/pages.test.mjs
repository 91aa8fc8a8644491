// Theme & Templates, Profiles, Activity and Backups.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, bootCommands, componentRow, journal, overviewOf, planView } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, deferred, texts, until } from '../lib/checks.mjs';

const session = browserSession();

const norm = (s) => s.replace(/\s+/g, ' ').trim();

async function withPage({ hash, components = [], commands = {}, installs = INSTALLS }, fn) {
  await session.run({
    hash,
    commands: {
      ...bootCommands(installs),
      overview: ({ installId }) => ({ ...overviewOf(installs.find((i) => i.id === installId)), components }),
      ...commands,
    },
  }, fn);
}

const theme = (id, name, status, extra) => componentRow(id, name, status, { kind: 'theme', pellwick: true, ...extra });
const tpl = componentRow('tpl:live', `Live set ${HOSTILE}`, 'not_installed', { kind: 'project_template', installed: null });

describe('theme & templates', () => {
  test('no theme: the notice, templates still listed', async () => {
    await withPage({ hash: '#/theme', components: [tpl] }, async (t) => {
      assert.equal(await t.page.locator('.th-themes .empty').innerText(), 'No theme in the catalog.');
      assert.match(await t.page.locator('.tpl').innerText(), /Live set/);
      await t.page.click('.tpl .mrow');
      assert.equal(await t.page.locator('.th-detail h2').innerText(), `Live set ${HOSTILE}`);
      await assertClean(t);
    });
  });

  test('the maker theme shows its picture, another theme the swatch', async () => {
    const comps = [theme('theme:m', 'Morrowlit', 'update_available', { description: 'Graphite' }), theme('theme:o', HOSTILE, 'up_to_date')];
    await withPage({ hash: '#/theme', components: comps }, async (t) => {
      const cards = await t.page.locator('.theme-card').evaluateAll((els) =>
        els.map((e) => [e.querySelector('h2').textContent, e.querySelector('img.theme-shot')?.getAttribute('src') ?? null, !!e.querySelector('.swatch')]),
      );
      assert.deepEqual(cards, [['Morrowlit', 'img/morrowlit.png', false], [HOSTILE, null, true]]);
      assert.equal(await t.page.locator('.theme-card >> nth=1 >> [data-v="reinstall"]').innerText(), 'Reinstall & activate');
      await screenshot(t.page, 'theme');
      await assertClean(t);
    });
  });
});

describe('profiles', () => {
  const pwRows = [
    componentRow('pw:a', 'A', 'not_installed', { pellwick: true, installed: null }),
    componentRow('pw:b', 'B', 'update_available', { pellwick: true, kind: 'effect', group: 'g', groupTitle: 'Gadget' }),
    componentRow('pw:c', 'C', 'up_to_date', { pellwick: true, group: 'g', groupTitle: 'Gadget' }),
  ];
  const ext = componentRow('ext:sws', 'SWS', 'newer_than_online', { essential: true });
  const profiles = [
    { id: 'essentials', name: 'Producer Essentials', builtin: true, components: ['ext:sws', 'pw:*'], theme: false },
    { id: 'done', name: 'Done one', builtin: true, components: ['ext:sws'], theme: false },
    { id: 'user:x-1', name: HOSTILE, builtin: false, components: ['ext:sws', `ext:gone${HOSTILE}`], theme: false },
  ];

  test('lines, summaries and buttons', async () => {
    await withPage({ hash: '#/profiles', components: [ext, ...pwRows], commands: { list_profiles: profiles, plan_profile: planView() } }, async (t) => {
      const cards = await t.page.locator('.prof').evaluateAll((els) =>
        els.map((e) => ({
          lines: [...e.querySelectorAll('.chain li')].map((li) => [li.textContent, li.querySelector('.led')?.className ?? '']),
          sum: e.querySelector('.pf-f .small').textContent,
          primary: e.querySelector('[data-act="pf-plan"]').classList.contains('btn-primary'),
          own: !!e.querySelector('[data-act="pe-edit"]'),
        })),
      );
      assert.deepEqual(cards, [
        { lines: [['SWS', 'led ok'], ['All Pellwick scripts (3)', 'led none']], sum: '1 to install · 1 update', primary: true, own: false },
        { lines: [['SWS', 'led ok']], sum: 'Complete in this installation', primary: false, own: false },
        { lines: [['SWS', 'led ok'], [`ext:gone${HOSTILE}`, 'led none']], sum: '1 to install', primary: true, own: true },
      ]);
      await t.page.click('.prof >> nth=0 >> [data-act="pf-plan"]');
      await t.page.locator('#drawer .items').waitFor();
      assert.deepEqual(t.callsOf('plan_profile'), [{ installId: 'standard', profileId: 'essentials', replaceForeign: [], skipRequires: [] }]);
      await assertClean(t);
    });
  });

  test('two new profiles are both kept; a blank name sends nothing; delete asks', async () => {
    let stored = [...profiles];
    const commands = {
      list_profiles: profiles,
      save_profile: ({ profile }) => {
        stored = [...stored.filter((p) => p.id !== profile.id), profile];
        return stored;
      },
      delete_profile: ({ id }) => {
        stored = stored.filter((p) => p.id !== id);
        return stored;
      },
    };
    await withPage({ hash: '#/profiles', components: [ext, ...pwRows], commands }, async (t) => {
      await t.page.click('[data-act="pe-new"]');
      await t.page.click('[data-act="pe-save"]');
      assert.equal(await t.page.locator('.toast.warn').innerText(), 'Give the profile a name.');
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'peName');
      assert.equal(t.callsOf('save_profile').length, 0);
      for (const name of ['  Live Rig!  ', 'Live rig']) {
        if (!(await t.page.locator('#peName').count())) await t.page.click('[data-act="pe-new"]');
        await t.page.fill('#peName', name);
        await t.page.check('.pe input[data-id="ext:sws"]');
        await t.page.check('.pe input[data-id="pw:b"]');
        await t.page.click('[data-act="pe-save"]');
        await until(async () => (await t.page.locator('#peName').count()) === 0, 'saved');
      }
      assert.deepEqual(
        t.callsOf('save_profile').map((a) => a.profile),
        [
          { id: 'user:live-rig-1', name: 'Live Rig!', builtin: false, components: ['ext:sws', 'pw:b'], theme: false },
          { id: 'user:live-rig-2', name: 'Live rig', builtin: false, components: ['ext:sws', 'pw:b'], theme: false },
        ],
      );
      assert.equal(await t.page.locator('.prof').count(), 5);
      await t.page.click('.prof >> nth=2 >> [data-act="pe-del"]');
      assert.match(norm(await t.page.locator('.prof >> nth=2 >> .confirm').innerText()), /^Delete “.*”\? Only the profile is deleted, nothing is uninstalled\./);
      await t.page.click('[data-act="pe-del-yes"]');
      await until(async () => (await t.page.locator('.prof').count()) === 4, 'deleted');
      assert.deepEqual(t.callsOf('delete_profile'), [{ id: 'user:x-1' }]);
      await screenshot(t.page, 'profiles');
      await assertClean(t);
    });
  });
});

describe('activity', () => {
  const journals = [journal({ id: 'j2', title: `Update ${HOSTILE}` }), journal({ id: 'j1', canUndo: false, complete: false }), journal({ id: 'j0', undone: true, canUndo: false })];
  for (const [what, result, logs, toastText, kind] of [
    ['without skipped items', { reverted: 3, skipped: [] }, ['head Undo: 3 steps reverted'], 'Undone: 3 changes reverted.', 'ok'],
    [
      'with skipped items',
      { reverted: 1, skipped: [`reaper.ini: value changed ${HOSTILE}`, 'x.lua: modified'] },
      ['head Undo: 1 step reverted, 2 skipped', `warn skipped: reaper.ini: value changed ${HOSTILE}`, 'warn skipped: x.lua: modified'],
      'Undone with 2 skipped items — see the log.',
      'warn',
    ],
  ]) {
    test(`undo ${what}`, async () => {
      await withPage({ hash: '#/activity', commands: { list_journals: journals, undo_journal: result } }, async (t) => {
        const rows = await t.page.locator('.jtab tbody tr').evaluateAll((els) => els.map((e) => [e.className, e.cells[3].textContent, e.cells[4].textContent]));
        assert.deepEqual(rows, [['', 'done', 'Undo'], ['', 'stopped', 'no undo'], ['is-undone', 'undone', '']]);
        assert.equal(await t.page.locator('.content .hint').innerText(), '1 change can be undone. Backups of the last 10 journals are kept (Settings → Backups & Undo).');
        await t.page.click('[data-act="undo-ask"]');
        assert.match(norm(await t.page.locator('.ask-row').innerText()), new RegExp(`^Undo “Update .*”\\?`));
        if (what.startsWith('without')) await screenshot(t.page, 'activity-asking');
        await t.page.click('[data-act="undo-yes"]');
        await until(async () => (await t.page.locator('.toast').count()) > 0, 'toast');
        assert.deepEqual(t.callsOf('undo_journal'), [{ installId: 'standard', journalId: 'j2' }]);
        const log = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.slice(1).map((e) => `${e.kind} ${e.msg}`));
        assert.deepEqual(log, logs);
        assert.equal(await t.page.locator('.toast').innerText(), toastText);
        assert.equal(await t.page.locator('.toast').getAttribute('class'), `toast ${kind}`);
        await assertClean(t);
      });
    });
  }

  test('a failed undo keeps the question; leaving the page drops it', async () => {
    const commands = {
      list_journals: journals,
      undo_journal: () => {
        throw { code: 'reaper_running', message: 'REAPER is running (pid 7); close it first' };
      },
    };
    await withPage({ hash: '#/activity', commands }, async (t) => {
      await t.page.click('[data-act="undo-ask"]');
      await t.page.click('[data-act="undo-yes"]');
      await until(() => t.page.locator('.toast.err').count(), 'toast');
      assert.equal(await t.page.locator('[data-act="undo-yes"]').isDisabled(), false);
      await t.page.evaluate(() => (location.hash = '#/profiles'));
      await until(async () => (await t.page.title()) === 'Profiles — Orvenast', 'profiles');
      await t.page.evaluate(() => (location.hash = '#/activity'));
      await until(async () => (await t.page.title()) === 'Activity — Orvenast', 'activity');
      assert.equal(await t.page.locator('.ask-row').count(), 0);
      await assertClean(t);
    });
  });
});

describe('backups', () => {
  const item = (id, extra) => ({
    id,
    created: '2024-05-01T10:00:00Z',
    size: 780_000_000,
    kind: 'manual',
    label: `Manual backup ${HOSTILE}`,
    files: 5848,
    bytes: 900_000_000,
    skipped: 0,
    verified: true,
    ...extra,
  });
  const list = (items) => ({ dir: `/home/ada/Backups ${HOSTILE}`, isDefault: false, items, totalBytes: 780_000_000 });

  test('backup progress in place, other installation ignored, skipped file toast', async () => {
    const create = deferred();
    const commands = {
      list_backups: list([item('a.zip', { skipped: 1 }), item('b.zip', { verified: false, kind: 'pre_restore' })]),
      create_backup: () => create.promise,
    };
    await withPage({ hash: '#/backups', commands }, async (t) => {
      await t.page.locator('.bk-tab').waitFor();
      const tag = t.page.locator('.bk-tab tr >> nth=1 >> .tag.amber');
      assert.deepEqual([await tag.innerText(), await tag.getAttribute('data-tip')], ['1 skipped', '1 file could not be read (locked) and are not in this backup']);
      await t.page.click('[data-act="bk-create"]');
      const text = t.page.locator('#bkText');
      assert.equal(await text.innerText(), 'Reading the folder…');
      await t.page.evaluate(() => (document.querySelector('#bkText').dataset.mark = 'same'));
      await t.emit('backup_progress', { installId: 'standard', phase: 'backup', done: 2924, total: 5848, bytesDone: 390_000_000, bytesTotal: 780_000_000 });
      assert.equal(await text.innerText(), 'Backing up 2,924 of 5,848 files · 390.0 MB of 780.0 MB · 50%');
      assert.equal(await text.getAttribute('data-mark'), 'same', 'updated in place');
      assert.equal(await t.page.locator('#bkFill').getAttribute('style'), 'width: 50%;');
      await t.emit('backup_progress', { installId: 'studio', phase: 'backup', done: 5848, total: 5848, bytesDone: 1, bytesTotal: 1 });
      assert.match(await text.innerText(), /^Backing up 2,924/);
      await screenshot(t.page, 'backups-progress');
      create.resolve(item('c.zip', { skipped: 1, size: 1_000_000, files: 10 }));
      await until(() => t.page.locator('.toast').count(), 'toast');
      assert.equal(await t.page.locator('.toast').innerText(), 'Backup saved · 1.0 MB · 1 file skipped (locked)');
      assert.equal(await t.page.locator('.toast').getAttribute('class'), 'toast warn');
      assert.equal(await t.page.locator('.bk-prog').count(), 0);
      await assertClean(t);
    });
  });

  test('restore: texts, trust flag, cancel toasts', async () => {
    const restore = deferred();
    let next = () => restore.promise;
    const commands = {
      list_backups: list([item('a.zip'), item('b.zip', { verified: false })]),
      restore_backup: () => next(),
      create_backup: () => {
        throw { code: 'cancelled', message: 'cancelled' };
      },
    };
    await withPage({ hash: '#/backups', commands }, async (t) => {
      await t.page.locator('.bk-tab').waitFor();
      await t.page.click('.bk-tab [data-act="bk-restore-ask"] >> nth=1');
      assert.equal(await t.page.locator('[data-act="bk-restore-yes"]').innerText(), 'Restore anyway');
      assert.match(await t.page.locator('.bk-trust').innerText(), /^Not verified\./);
      await t.page.click('[data-act="bk-restore-yes"]');
      assert.equal(await t.page.locator('#bkText').innerText(), 'Saving the current state first, then restoring…');
      await t.emit('backup_progress', { installId: 'standard', phase: 'restore', done: 1, total: 3, bytesDone: 0, bytesTotal: 0 });
      assert.equal(await t.page.locator('#bkText').innerText(), 'Restoring 1 of 3 files · 33%');
      restore.resolve({ restored: 2, failed: [`x.lua ${HOSTILE}`], safety: item('safe.zip') });
      await until(() => t.page.locator('.toast').count(), 'toast');
      assert.equal(await t.page.locator('.toast').innerText(), 'Restored with 1 file not written — see the log.');
      const log = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.slice(1).map((e) => `${e.kind} ${e.msg}`));
      assert.deepEqual(log, ['head Restore: 2 files written from b.zip; safety backup safe.zip', `warn not restored: x.lua ${HOSTILE}`]);
      await t.page.click('.bk-tab [data-act="bk-restore-ask"] >> nth=0');
      assert.equal(await t.page.locator('[data-act="bk-restore-yes"]').innerText(), 'Restore now');
      next = () => {
        throw { code: 'cancelled', message: 'cancelled' };
      };
      await t.page.click('[data-act="bk-restore-yes"]');
      await until(() => t.page.locator('.toast', { hasText: 'Restore cancelled' }).count(), 'cancel toast');
      assert.deepEqual(t.callsOf('restore_backup').map((a) => [a.backupId, a.trustUnverified]), [['b.zip', true], ['a.zip', false]]);
      await t.page.click('[data-act="bk-create"]');
      await until(() => t.page.locator('.toast', { hasText: 'Backup cancelled. Nothing was saved.' }).count(), 'backup cancel toast');
      await assertClean(t);
    });
  });

  test('while a plan runs everything but "Open" is disabled; folder changes send the saved settings', async () => {
    const commands = {
      list_backups: list([item('a.zip')]),
      apply_plan: () => new Promise(() => {}),
      set_settings: ({ settings }) => settings,
      pick_folder: '/mnt/drive',
      open_path: null,
    };
    await withPage({ hash: '#/backups', commands }, async (t) => {
      await t.page.locator('.bk-tab').waitFor();
      await t.page.evaluate(async (p) => (await import('/js/plan.js')).runPlan(p) && null, planView()).catch(() => {});
      await t.page.evaluate(async () => (await import('/js/store.js')).changed('ui'));
      const state = await t.page.locator('.content button').evaluateAll((els) => els.map((b) => `${b.dataset.act}:${b.disabled}`));
      assert.deepEqual(state, ['bk-create:true', 'bk-dir-pick:true', 'bk-dir-reset:true', 'bk-dir-open:false', 'bk-restore-ask:true', 'bk-del-ask:true']);
      await t.page.click('[data-act="bk-dir-open"]');
      await until(() => t.callsOf('open_path').length, 'open');
      assert.deepEqual(t.callsOf('open_path'), [{ path: `/home/ada/Backups ${HOSTILE}` }]);
      await assertClean(t);
    });
    await withPage({ hash: '#/backups', commands: { ...commands, apply_plan: undefined } }, async (t) => {
      await t.page.locator('.bk-tab').waitFor();
      await t.page.click('[data-act="bk-dir-pick"]');
      await until(() => t.callsOf('set_settings').length, 'settings');
      assert.equal(t.callsOf('set_settings')[0].settings.backupDir, '/mnt/drive');
      assert.equal(t.callsOf('set_settings')[0].settings.channel, 'stable');
      assert.deepEqual(t.callsOf('pick_folder'), [{ title: 'Choose the folder for REAPER backups' }]);
      await until(() => t.page.locator('.toast', { hasText: 'Backup folder changed.' }).count(), 'toast');
      // A focused control keeps the focus across a full redraw.
      await t.page.locator('.bk-tab [data-act="bk-restore-ask"]').focus();
      await t.page.evaluate(async () => (await import('/js/store.js')).changed('ui'));
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'bk-restore-ask');
      await assertClean(t);
    });
  });
});
