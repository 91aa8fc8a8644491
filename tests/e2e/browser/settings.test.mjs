// The settings subpages: the draft and its save bar, installations, sources,
// the update box.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { APP_INFO, INSTALLS, SOURCES, bootCommands, overviewOf } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, until } from '../lib/checks.mjs';

const session = browserSession();

async function withPage({ hash = '#/settings/general', commands = {}, installs = INSTALLS } = {}, fn) {
  await session.run({ hash, commands: { ...bootCommands(installs), ...commands } }, fn, '.set');
}

const go = async (t, hash) => {
  await t.page.evaluate((h) => (location.hash = h), hash);
  await until(() => t.page.evaluate((h) => location.hash === h, hash), hash);
  await t.page.waitForTimeout(30);
};
const barOn = (t) => t.page.locator('#saveBar.on').count();
const draft = (t) => t.page.evaluate(async () => (await import('/js/store.js')).S.ui.setDraft ?? null);

describe('draft', () => {
  test('keep-backups clamps; channel there and back is clean; the auto hint shows at once', async () => {
    await withPage({ hash: '#/settings/backups' }, async (t) => {
      const num = t.page.locator('input[data-key="keepBackups"]');
      for (const [typed, kept] of [['0', 1], ['', 1], ['abc', 1], ['500', 200], ['25', 25]]) {
        await num.evaluate((el, v) => {
          el.value = v;
          el.dispatchEvent(new Event('input', { bubbles: true }));
        }, typed);
        assert.equal((await draft(t)).keepBackups, kept, JSON.stringify(typed));
      }
      assert.equal(await barOn(t), 1);
      await num.fill('10');
      assert.equal(await barOn(t), 0, 'back to the saved value');
      await go(t, '#/settings/general');
      await t.page.click('[data-key="channel"][data-val="pre"]');
      assert.equal(await t.page.locator('.set-sec >> nth=0 >> .hint').innerText(), 'Pre-releases can be unstable. Plans show a warning.');
      assert.equal(await barOn(t), 1);
      await t.page.click('[data-key="channel"][data-val="stable"]');
      assert.equal(await barOn(t), 0);
      await t.page.click('[data-key="updateMode"][data-val="auto"]');
      assert.match(await t.page.locator('.set-sec >> nth=2 >> .hint').innerText(), /^The new version is downloaded in the background/);
      await screenshot(t.page, 'settings-general-savebar');
      await assertClean(t);
    });
  });

  test('leaving for the dashboard keeps the draft, About drops it; a failed save keeps it', async () => {
    let fail = true;
    const commands = {
      set_settings: ({ settings }) => {
        if (fail) throw { code: 'other', message: `proxy address cannot be read ${HOSTILE}` };
        return settings;
      },
    };
    await withPage({ hash: '#/settings/network', commands }, async (t) => {
      await t.page.fill('input[data-key="proxy"]', 'http://p:8080');
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.key), 'proxy');
      await go(t, '#/dashboard');
      await go(t, '#/settings/network');
      assert.equal(await t.page.inputValue('input[data-key="proxy"]'), 'http://p:8080');
      await t.page.click('[data-act="set-save"]');
      await until(() => t.page.locator('.toast.err').count(), 'error');
      assert.equal(await t.page.locator('.toast.err').innerText(), `proxy address cannot be read ${HOSTILE}`);
      assert.equal(await barOn(t), 1);
      await go(t, '#/settings/about');
      assert.equal(await draft(t), null);
      fail = false;
      await assertClean(t);
    });
  });

  test('the backup folder changed on the Backups page while a draft is open: Save sends the new folder', async () => {
    const commands = {
      set_settings: ({ settings }) => settings,
      list_backups: { dir: '/new', isDefault: false, items: [], totalBytes: 0 },
      pick_folder: '/mnt/new backups',
    };
    await withPage({ hash: '#/settings/general', commands }, async (t) => {
      await t.page.click('[data-key="tooltips"]');
      await go(t, '#/backups');
      await t.page.click('[data-act="bk-dir-pick"]');
      await until(() => t.callsOf('set_settings').length === 1, 'folder saved');
      await go(t, '#/settings/general');
      assert.equal(await barOn(t), 1, 'still the tooltip change, not the folder');
      await t.page.click('[data-act="set-save"]');
      await until(() => t.callsOf('set_settings').length === 2, 'saved');
      const sent = t.callsOf('set_settings')[1].settings;
      assert.equal(sent.backupDir, '/mnt/new backups');
      assert.equal(sent.tooltips, false);
      await until(async () => (await barOn(t)) === 0, 'saved and clean');
      await assertClean(t);
    });
  });
});

describe('subpages', () => {
  test('network and backups subpages draw from the draft', async () => {
    await withPage({ hash: '#/settings/network' }, async (t) => {
      assert.equal(await t.page.locator('input[data-key="offline"]').isChecked(), false);
      await screenshot(t.page, 'settings-network');
      await go(t, '#/settings/backups');
      assert.equal(await t.page.inputValue('input[data-key="keepBackups"]'), '10');
      await screenshot(t.page, 'settings-backups');
      await assertClean(t);
    });
  });

  test('journal folder by platform; "folder not found" toast', async () => {
    const win = { ...INSTALLS[0], platform: 'win64', resourceDir: 'C:\\Users\\ada\\AppData\\Roaming\\REAPER\\' };
    for (const [installs, path] of [
      [[win, INSTALLS[1]], 'C:\\Users\\ada\\AppData\\Roaming\\REAPER\\Orvenast\\journal'],
      [INSTALLS, '/home/ada/.config/REAPER/Orvenast/journal'],
    ]) {
      const commands = {
        open_path: () => {
          throw { code: 'not_found', message: 'folder not found' };
        },
      };
      await withPage({ hash: '#/settings/backups', installs, commands }, async (t) => {
        const open = t.page.locator('.set-sec >> nth=1 >> [data-act="open-path"]');
        assert.equal(await open.getAttribute('data-path'), path);
        await open.click();
        await until(() => t.page.locator('.toast.err').count(), 'toast');
        assert.equal(await t.page.locator('.toast.err').innerText(), 'folder not found');
        await assertClean(t);
      });
    }
  });

  test('installations: rename, remove, locate with no folder, hostile labels', async () => {
    const installs = [{ ...INSTALLS[0], label: HOSTILE }, { ...INSTALLS[1], missing: true }];
    const commands = { rename_install: null, remove_install: null, pick_folder: null };
    await withPage({ hash: '#/settings/installations', installs, commands }, async (t) => {
      assert.match(await t.page.locator('.itab tbody tr >> nth=0').innerText(), /current/);
      await t.page.click('.itab [data-act="inst-locate"]');
      await until(() => t.callsOf('pick_folder').length, 'picker');
      assert.deepEqual(t.callsOf('pick_folder'), [{ title: 'Locate Studio <B>' }]);
      await t.page.waitForTimeout(50);
      assert.equal(await t.page.locator('.toast').count(), 0);
      await t.page.click('.itab [data-act="inst-rename"] >> nth=0');
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'instName');
      await t.page.fill('#instName', 'Main');
      await t.page.click('[data-act="inst-rename-ok"]');
      await until(() => t.callsOf('rename_install').length, 'rename');
      assert.deepEqual(t.callsOf('rename_install'), [{ id: 'standard', label: 'Main' }]);
      await t.page.click('.itab [data-act="inst-del"] >> nth=1');
      await t.page.click('[data-act="inst-del-yes"]');
      await until(() => t.callsOf('remove_install').length, 'remove');
      await screenshot(t.page, 'settings-installations');
      await assertClean(t);
    });
  });

  test('sources and allowed hosts; refresh all', async () => {
    const sources = [...SOURCES, { ...SOURCES[0], id: 'x', name: HOSTILE, ok: false, fromCache: false, error: HOSTILE }];
    let current = SOURCES;
    const commands = {
      refresh_sources: () => (current = sources),
      overview: ({ installId }) => ({ ...overviewOf(INSTALLS.find((i) => i.id === installId)), sources: current }),
    };
    await withPage({ hash: '#/settings/sources', commands }, async (t) => {
      assert.equal(await t.page.locator('.set-bar .grey').innerText(), '1 of 2 sources ok');
      await t.page.click('[data-act="src-refresh-force"]');
      await until(() => t.page.locator('.toast', { hasText: 'Sources checked.' }).count(), 'toast');
      assert.deepEqual(t.callsOf('refresh_sources'), [{ force: true }]);
      assert.equal(await t.page.locator('.set-bar .grey').innerText(), '1 of 3 sources ok');
      assert.equal(await t.page.locator('.set-sec .host').count(), 15);
      await screenshot(t.page, 'settings-sources');
      await assertClean(t);
    });
  });

  test('about: update way before and after a check, pending text, licence text, unavailable check', async () => {
    let answer = () => {
      throw { code: 'unsupported', message: 'app_update_check is not available in this build' };
    };
    const commands = { app_update_check: () => answer(), app_info: { ...APP_INFO, installKind: 'linuxDeb' } };
    await withPage({ hash: '#/settings/about', commands }, async (t) => {
      const box = t.page.locator('.upd-box');
      assert.match(await box.innerText(), /Update way\s+The new file opens in your system installer/);
      assert.match(await box.innerText(), /Not checked yet\./);
      await t.page.click('[data-act="app-update-check"]');
      await until(async () => /Could not check: app_update_check is not available in this build/.test(await box.innerText()), 'error state');
      answer = () => ({ current: '1.4.4', latest: '1.5.0', available: true, pending: true, strategy: 'replaceFile' });
      await t.page.click('[data-act="app-update-check"]');
      await until(async () => /Version 1\.5\.0 is available \(you have 1\.4\.4\) — already downloaded, installed at the next start/.test(await box.innerText()), 'pending');
      assert.match(await box.innerText(), /This copy is portable: the file is replaced/);
      assert.equal(await t.page.locator('[data-act="app-update-install"]').innerText(), 'Update to 1.5.0');
      await t.page.click('[data-act="lic-show"] >> nth=0');
      await t.page.locator('.lictext').waitFor();
      assert.match(await t.page.locator('.lictext').innerText(), /SIL OPEN FONT LICENSE/i);
      assert.match(await t.page.locator('.kv').last().innerText(), /Backend\s+Native core/);
      await screenshot(t.page, 'settings-about');
      await assertClean(t);
    });
  });
});
