// The setup assistant: new and existing installations, the selection rules,
// the plan it makes, its run, and what it drops.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { APP_INFO, INSTALLS, SETTINGS, bootCommands, componentRow, journal, overviewOf, planView, step } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, deferred, texts, until } from '../lib/checks.mjs';
import { EXTRA_IDS } from '../../../app/ui/js/extras.js';

const session = browserSession();

const reaperRow = (status, extra) => componentRow('reaper', 'REAPER', status, { kind: 'reaper', essential: true, online: '7.22', installed: null, ...extra });
const pw = (id, name, status, extra) => componentRow(id, name, status, { pellwick: true, kind: 'script', ...extra });

// What the catalog offers before any installation exists.
const CATALOG = [
  reaperRow('not_installed'),
  componentRow('ext:reapack', 'ReaPack', 'not_installed', { essential: true, installed: null, online: '1.2.4' }),
  componentRow('ext:sws', `SWS ${HOSTILE}`, 'not_installed', { essential: true, installed: null, online: '2.14' }),
  componentRow('ext:imgui', 'ReaImGui', 'not_installed', { installed: null, online: '0.9' }),
  pw('pw:morrow.jsfx', 'Morrow JSFX', 'not_installed', { kind: 'effect', group: 'morrow', groupTitle: 'Morrow Suite', installed: null }),
  pw('pw:morrow.lua', 'Morrow script', 'not_installed', { group: 'morrow', groupTitle: 'Morrow Suite', installed: null }),
  pw('pw:solo', 'Solo tool', 'not_installed', { installed: null }),
  pw('theme:morrowlit', 'Morrowlit', 'not_installed', { kind: 'theme', installed: null, online: '2.0', description: `dark ${HOSTILE}` }),
  ...EXTRA_IDS.map((id) => componentRow(id, id.split('/').at(-1), 'not_installed', { thirdParty: true, installed: null, online: '1.0' })),
  componentRow('pkg:Other/x.lua', 'x.lua', 'not_installed', { thirdParty: true, installed: null, online: '3' }),
];

// The current installation, partly set up.
const existingOverview = (inst) => ({
  ...overviewOf(inst),
  reaper: reaperRow('update_available', { installed: '7.19' }),
  components: [
    componentRow('ext:reapack', 'ReaPack', 'up_to_date', { essential: true, installed: '1.2.4', online: '1.2.4' }),
    componentRow('ext:sws', 'SWS', 'not_installed', { essential: true, installed: null, online: '2.14' }),
    componentRow('ext:imgui', 'ReaImGui', 'update_available', { installed: '0.8', online: '0.9' }),
    componentRow('pkg:Other/x.lua', 'x.lua', 'update_available', { thirdParty: true, installed: '2', online: '3' }),
    pw('pw:morrow.jsfx', 'Morrow JSFX', 'up_to_date', { kind: 'effect', group: 'morrow', groupTitle: 'Morrow Suite', installed: '1', online: '1' }),
    pw('pw:morrow.lua', 'Morrow script', 'not_installed', { group: 'morrow', groupTitle: 'Morrow Suite', installed: null }),
    pw('pw:solo', 'Solo tool', 'up_to_date', { installed: '1', online: '1' }),
    pw('theme:morrowlit', 'Morrowlit', 'up_to_date', { kind: 'theme', installed: '2.0', online: '2.0' }),
  ],
});

const PROFILES = [
  { id: 'essentials', name: 'Producer Essentials', builtin: true, components: ['reaper', 'ext:reapack', 'ext:sws', 'pw:*'], theme: true },
  { id: 'minimal', name: `Minimal ${HOSTILE}`, builtin: true, components: ['reaper', 'ext:reapack'], theme: false },
];

const withPage = session.run;

const wiz = (t) => t.page.locator('#wizard');
const body = (t) => wiz(t).locator('.wbody');
const next = (t) => wiz(t).locator('[data-act="wz-next"]');
const norm = (s) => s.replace(/\s+/g, ' ').trim();
const heading = (t) => body(t).locator('h2').innerText();
const rows = (t) =>
  body(t).locator('.crow').evaluateAll((els) =>
    els.map((e) => {
      const box = e.querySelector('input');
      return [e.querySelector('.nm').textContent, box.dataset.id, box.checked, box.disabled, e.querySelector('.st')?.textContent ?? ''];
    }),
  );

describe('new installation', () => {
  test('the whole way: location, components, theme, summary, install, dashboard', async () => {
    let installs = [];
    const apply = deferred();
    const fresh = { ...INSTALLS[1], id: 'new1', label: 'Portable 1', programDir: '/srv/r', resourceDir: '/srv/r' };
    const plan = planView({
      id: 'p9',
      installId: 'new1',
      title: `Set up REAPER ${HOSTILE}`,
      components: ['reaper', 'ext:reapack', 'ext:sws'],
      steps: [step('download', 'Download reaper.tar.xz', { bytes: 12_500_000, host: 'dlcf.reaper.fm' }), step('place_file', `Install ${HOSTILE}`)],
      warnings: [
        { kind: 'not_reversible', componentId: null, message: `irreversible ${HOSTILE}` },
        { kind: 'added_dependency', componentId: 'ext:imgui', message: 'dep added' },
      ],
      downloadBytes: 12_500_000,
      hosts: ['dlcf.reaper.fm'],
    });
    const commands = {
      ...bootCommands([]),
      list_installs: () => installs,
      get_settings: { ...SETTINGS, defaultPortableDir: '' },
      list_profiles: PROFILES,
      catalog: CATALOG,
      pick_folder: '/srv/r',
      new_install_plan: plan,
      apply_plan: () => apply.promise,
      overview: ({ installId }) => overviewOf(installs.find((i) => i.id === installId)),
    };
    await withPage({ commands }, async (t) => {
      await wiz(t).locator('.wiz').waitFor();
      assert.equal(await wiz(t).locator('.wiz').getAttribute('aria-modal'), 'true');
      assert.equal(await t.page.evaluate(() => [document.querySelector('#app').inert, document.querySelector('#drawer').inert].join()), 'true,true');
      assert.equal(await t.page.evaluate(() => !!document.activeElement.closest('#wizard')), true, 'focus is in the dialog');
      assert.equal(await heading(t), 'Where should REAPER be set up?');
      const opts = await texts(body(t).locator('.opt'));
      assert.deepEqual(opts.map(norm), [
        'Standard Installed like the official setup. Settings in the user profile. Linux x86_64',
        'Portable Program and settings in one folder. Independent of other installations, easy to move or back up. folder of your choice',
      ]);
      assert.equal(await body(t).locator('.opt.on').innerText().then((s) => s.split('\n')[0]), 'Portable');
      assert.equal(await next(t).isDisabled(), true, 'no folder yet');
      assert.equal(await body(t).locator('.hint').innerText(), 'Choose a folder.');
      await body(t).locator('#wzDir').fill('   ');
      assert.equal(await next(t).isDisabled(), true, 'blank after trimming');
      await body(t).locator('#wzDir').fill(' /srv/r ');
      assert.equal(await next(t).isDisabled(), false);
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'wzDir', 'typing keeps the focus');
      await body(t).locator('[data-act="wz-pick"]').click();
      await until(async () => (await body(t).locator('#wzDir').inputValue()) === '/srv/r', 'picked');
      assert.deepEqual(t.callsOf('pick_folder'), [{ title: 'Folder for the portable REAPER' }]);
      await screenshot(t.page, 'wizard-0-location');

      await next(t).click();
      assert.equal(await heading(t), 'Components');
      assert.deepEqual(await rows(t), [
        ['REAPER', 'reaper', true, true, ''],
        ['ReaPack', 'ext:reapack', true, false, ''],
        [`SWS ${HOSTILE}`, 'ext:sws', true, false, ''],
        ['ReaImGui', 'ext:imgui', false, false, ''],
        ['Morrow Suite', 'pw:morrow.jsfx', false, false, ''],
        ['Solo tool', 'pw:solo', false, false, ''],
        ['pandabot_ChordGun', EXTRA_IDS[0], false, false, ''],
        ['cool_MK Slicer', EXTRA_IDS[1], false, false, ''],
        ['rodilab_Color palette', EXTRA_IDS[2], false, false, ''],
        ['Souk21_Quick Adder 2', EXTRA_IDS[3], false, false, ''],
      ]);
      assert.deepEqual((await texts(body(t).locator('.clist-h'))).map(norm), [
        'REAPER & EXTENSIONS 3/4 selected Select all',
        "PELLWICK'S SCRIPTS 0/2 selected Select all",
        'TOOLBAR EXTRAS (OPTIONAL) 0/4 selected',
      ]);
      assert.equal(await body(t).locator('.crow >> nth=6').locator('.cs').innerText(), 'ChordGun: chords and progressions');
      assert.equal(await body(t).locator('.crow >> nth=4').locator('.cs').innerText(), '2 packages');
      assert.equal(await body(t).locator('.crow >> nth=5').locator('.cs').innerText(), 'Script');
      assert.equal(norm(await wiz(t).locator('.wcount').innerText()), '3 components selected · theme');
      await body(t).locator('[data-act="wz-all-pw"]').click();
      await body(t).locator(`input[data-id="${EXTRA_IDS[0]}"]`).check();
      assert.equal(norm(await wiz(t).locator('.wcount').innerText()), '6 components selected · theme');
      await body(t).locator('[data-act="wz-none"]').click();
      assert.equal(norm(await wiz(t).locator('.wcount').innerText()), '1 component selected · theme');
      await body(t).locator('[data-act="wz-prof"][data-id="essentials"]').click();
      assert.equal(await t.page.locator('.toast').last().innerText(), 'Selected: Producer Essentials');
      assert.deepEqual((await rows(t)).filter((r) => r[2] && !r[3]).map((r) => r[1]), ['ext:reapack', 'ext:sws', 'pw:morrow.jsfx', 'pw:solo']);
      await body(t).locator('[data-act="wz-all-base"]').click();
      assert.deepEqual((await rows(t)).filter((r) => r[2] && !r[3]).map((r) => r[1]).slice(0, 3), ['ext:reapack', 'ext:sws', 'ext:imgui']);
      await screenshot(t.page, 'wizard-1-components');

      await next(t).click();
      assert.equal(await heading(t), 'Theme');
      assert.equal(await body(t).locator('.wh p').innerText(), `Morrowlit 2.0 — dark ${HOSTILE}.`);
      await body(t).locator('[data-act="wz-theme"][data-v="0"]').click();
      assert.equal(await body(t).locator('[data-act="wz-workspace"][data-v="1"]').isDisabled(), true);
      assert.equal(await body(t).locator('[data-act="wz-workspace"][data-v="0"]').getAttribute('class'), 'opt on');
      await body(t).locator('[data-act="wz-theme"][data-v="1"]').click();
      assert.equal(await body(t).locator('[data-act="wz-workspace"][data-v="1"]').getAttribute('class'), 'opt on');
      await screenshot(t.page, 'wizard-2-theme');

      await next(t).click();
      await body(t).locator('.wsum').waitFor();
      assert.deepEqual(t.callsOf('new_install_plan'), [
        { kind: 'portable', dir: '/srv/r', components: ['ext:reapack', 'ext:sws', 'pw:morrow.jsfx', 'pw:solo', 'ext:imgui'], theme: true, workspace: true },
      ]);
      assert.equal(
        norm(await body(t).locator('.wsum').innerText()),
        'Target New portable installation Folder /srv/r Components 3 components Theme install and activate Workspace toolbar on top, mixer left, master right Hosts dlcf.reaper.fm',
      );
      assert.deepEqual((await texts(body(t).locator('.wtot > div'))).map(norm), ['STEPS 2', 'DOWNLOAD ≈ 12.5 MB', 'HOSTS 1']);
      assert.deepEqual(await body(t).locator('.dr-warn').evaluateAll((els) => els.map((e) => e.className)), ['dr-warn warn', 'dr-warn info']);
      await body(t).locator('.wsteps summary').click();
      assert.deepEqual(await texts(body(t).locator('.wsteps li .tag')), ['download', 'place_file']);
      assert.equal(await next(t).getAttribute('data-tip'), 'Apply the plan now');
      await screenshot(t.page, 'wizard-3-summary');

      await next(t).click();
      await body(t).locator('.wprog').waitFor();
      assert.equal(norm(await body(t).locator('.wprog').innerText()), '0% Step 1 of 2 · 0 KB of 12.5 MB');
      await t.emit('progress', { planId: 'p9', index: 1, count: 2, percent: 50, label: `Install ${HOSTILE}`, bytesDone: null, log: `Install ${HOSTILE}` });
      assert.equal(norm(await body(t).locator('.wprog').innerText()), '50% Step 2 of 2', 'no byte count once the core sends none');
      assert.equal(await body(t).locator('.wlead').innerText(), `Install ${HOSTILE}`);
      assert.equal(await body(t).locator('.wlog .ll').last().locator('.lm').innerText(), `Install ${HOSTILE}`);
      await screenshot(t.page, 'wizard-4-install');
      await t.page.keyboard.press('Escape');
      assert.equal(await wiz(t).getAttribute('class'), 'modal on', 'Escape during its own run does nothing');
      await wiz(t).locator('[data-act="run-cancel"]').click();
      await until(() => t.callsOf('cancel_apply').length === 1, 'own cancel');

      installs = [fresh];
      apply.resolve(journal({ id: 'j1', title: `Set up REAPER ${HOSTILE}`, installId: 'new1' }));
      await body(t).locator('.wdone.ok').waitFor();
      assert.equal(norm(await body(t).locator('.wdone').innerText()), `Done — REAPER is ready Set up REAPER ${HOSTILE}. The change is in Activity and can be undone there.`);
      assert.equal(await next(t).innerText(), 'Open dashboard');
      await screenshot(t.page, 'wizard-4-done');
      await next(t).click();
      await until(() => t.page.evaluate(() => !document.querySelector('#wizard.on')), 'closed');
      assert.equal(await t.page.evaluate(async () => (await import('/js/store.js')).S.cur), 'new1');
      assert.equal(await t.page.evaluate(() => location.hash), '#/dashboard');
      assert.equal(await t.page.evaluate(() => document.querySelector('#app').inert), false);
      await assertClean(t);
    });
  });

  test('Standard on Windows mentions administrator rights; a standard plan gets no folder and no workspace without theme', async () => {
    const commands = { ...bootCommands([]), app_info: { ...APP_INFO, platform: 'win64' }, catalog: CATALOG, new_install_plan: planView() };
    await withPage({ commands }, async (t) => {
      await wiz(t).locator('.wiz').waitFor();
      await body(t).locator('[data-act="wz-new"][data-v="standard"]').click();
      assert.match(await body(t).locator('.opt.on').innerText(), /Windows asks for administrator rights once\.\nWindows x64$/);
      assert.match(await body(t).locator('.hint').innerText(), /^Target: the default location/);
      await next(t).click();
      await next(t).click();
      await body(t).locator('[data-act="wz-theme"][data-v="0"]').click();
      await next(t).click();
      await body(t).locator('.wsum').waitFor();
      assert.deepEqual(t.callsOf('new_install_plan'), [{ kind: 'standard', dir: null, components: ['ext:reapack', 'ext:sws'], theme: false, workspace: false }]);
      assert.match(norm(await body(t).locator('.wsum').innerText()), /Folder default location .* Theme unchanged Workspace unchanged/);
      await assertClean(t);
    });
  });

  test('the catalog read is drawn at once and again on arrival; late answers after closing are dropped', async () => {
    const cat = deferred();
    const commands = { ...bootCommands([]), catalog: () => cat.promise, new_install_plan: planView() };
    await withPage({ commands, context: {} }, async (t) => {
      await wiz(t).locator('.wiz').waitFor();
      await body(t).locator('#wzDir').fill('/x');
      await next(t).click();
      assert.equal(await body(t).innerText(), 'Reading the catalog…');
      cat.resolve(CATALOG);
      await body(t).locator('.crow').first().waitFor();
      assert.equal(await heading(t), 'Components');
      await assertClean(t);
    });
    const cat2 = deferred();
    const commands2 = { ...bootCommands(), list_profiles: PROFILES, catalog: () => cat2.promise };
    await withPage({ commands: commands2 }, async (t) => {
      await t.page.click('#side [data-act="wiz-open"]');
      await wiz(t).locator('.wiz').waitFor();
      await body(t).locator('[data-act="wz-new"][data-v="portable"]').click();
      await until(() => t.callsOf('catalog').length === 1, 'catalog asked');
      await t.page.keyboard.press('Escape');
      cat2.resolve(CATALOG);
      await t.page.waitForTimeout(80);
      assert.equal(await wiz(t).innerHTML(), '');
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'wiz-open', 'focus back to the opener');
      await assertClean(t);
    });
  });

  test('a failed catalog shows no rows; a failed plan shows "Could not plan."', async () => {
    const commands = {
      ...bootCommands([]),
      catalog: () => {
        throw { code: 'other', message: 'the package catalog is being rebuilt, please try again' };
      },
      new_install_plan: () => {
        throw { code: 'offline', message: `network: offline mode is on ${HOSTILE}` };
      },
    };
    await withPage({ commands }, async (t) => {
      await wiz(t).locator('.wiz').waitFor();
      await until(() => t.page.locator('.toast.err').count(), 'toast');
      await body(t).locator('#wzDir').fill('/x');
      await next(t).click();
      assert.equal(await body(t).locator('.crow').count(), 0);
      assert.equal(await body(t).locator('.crow-none').innerText(), 'No packages in the catalog.');
      await next(t).click();
      assert.equal(await body(t).locator('.wh p').innerText(), 'There is no theme in the catalog. Continue to the summary.');
      await next(t).click();
      await body(t).locator('.dr-warn.block').waitFor();
      assert.equal(norm(await body(t).locator('.dr-warn.block').innerText()), norm(`Could not plan. network: offline mode is on ${HOSTILE}`));
      assert.equal(await next(t).isDisabled(), true);
      await assertClean(t);
    });
  });
});

describe('existing installation', () => {
  const commands = (extra) => ({
    ...bootCommands(),
    list_profiles: PROFILES,
    overview: ({ installId }) => existingOverview(INSTALLS.find((i) => i.id === installId)),
    ...extra,
  });

  test('opened on an installation: Components with essentials and an outdated REAPER; other repositories stay out', async () => {
    await withPage({ commands: commands({ plan_action: (a) => planView({ components: a.ids }) }) }, async (t) => {
      await t.page.evaluate(async () => (await import('/js/wizard.js')).openWizard({ installId: 'standard' }));
      await body(t).locator('.crow').first().waitFor();
      assert.deepEqual(await rows(t), [
        ['REAPER', 'reaper', true, false, 'update'],
        ['ReaPack', 'ext:reapack', true, true, 'installed'],
        ['SWS', 'ext:sws', true, false, ''],
        ['ReaImGui', 'ext:imgui', false, false, 'update'],
        ['Morrow Suite', 'pw:morrow.jsfx', false, false, 'partly'],
        ['Solo tool', 'pw:solo', true, true, 'installed'],
      ]);
      assert.equal(await body(t).locator('.crow >> nth=0').locator('.cs').innerText(), '7.19 → 7.22');
      assert.equal(norm(await wiz(t).locator('.wcount').innerText()), '2 components selected');
      await body(t).locator('[data-act="wz-all-base"]').click();
      await body(t).locator('[data-act="wz-all-pw"]').click();
      await next(t).click();
      assert.equal(norm(await body(t).locator('.opt >> nth=0').innerText()), 'Already installed The theme is current in this installation.');
      await next(t).click();
      await body(t).locator('.wsum').waitFor();
      assert.deepEqual(t.callsOf('plan_action'), [
        { installId: 'standard', action: 'install', ids: ['ext:sws', 'reaper', 'ext:imgui', 'pw:morrow.jsfx'], replaceForeign: [], skipRequires: [] },
      ]);
      assert.match(norm(await body(t).locator('.wsum').innerText()), /^Target REAPER Folder \/opt\/REAPER Components 4 components Theme unchanged Hosts github\.com$/);
      await assertClean(t);
    });
  });

  test('nothing to install: no request; profile pick; "Another plan is running"; refused run back to Summary; foreign cancel ignored', async () => {
    const foreign = deferred();
    await withPage({ commands: commands({ plan_action: planView({ id: 'pw1' }), apply_plan: () => foreign.promise }) }, async (t) => {
      await t.page.evaluate(async () => (await import('/js/wizard.js')).openWizard({ installId: 'standard' }));
      await body(t).locator('.crow').first().waitFor();
      await body(t).locator('[data-act="wz-none"]').click();
      await next(t).click();
      await body(t).locator('[data-act="wz-theme"][data-v="0"]').click();
      await next(t).click();
      assert.equal(norm(await body(t).locator('.dr-warn.block').innerText()), 'Could not plan. Nothing selected needs installing — everything chosen is already current.');
      assert.equal(t.callsOf('plan_action').length, 0);

      await wiz(t).locator('[data-act="wz-back"]').click();
      await wiz(t).locator('[data-act="wz-back"]').click();
      await body(t).locator('[data-act="wz-prof"]').nth(1).click();
      assert.equal(await t.page.locator('.toast').last().innerText(), `Selected: Minimal ${HOSTILE}`);
      assert.deepEqual((await rows(t)).filter((r) => r[2] && !r[3]).map((r) => r[1]), ['reaper']);
      await body(t).locator('[data-act="wz-prof"]').nth(0).click();
      assert.deepEqual((await rows(t)).filter((r) => r[2] && !r[3]).map((r) => r[1]), ['reaper', 'ext:sws', 'pw:morrow.jsfx']);

      // Another plan starts from elsewhere while the summary is open.
      await next(t).click();
      await next(t).click();
      await body(t).locator('.wsum').waitFor();
      await t.page.evaluate(async (p) => {
        const { runPlan } = await import('/js/plan.js');
        window.other = runPlan(p);
      }, planView({ id: 'other' }));
      await until(async () => next(t).isDisabled(), 'install disabled');
      assert.equal(await next(t).getAttribute('data-tip'), 'Another plan is running');
      // The button drawn before the run began still says Install: runPlan refuses and the summary comes back.
      await t.page.evaluate(async () => {
        const b = document.querySelector('#wizard [data-act="wz-next"]');
        b.disabled = false;
        b.click();
      });
      await until(async () => (await t.page.locator('.toast.warn', { hasText: 'Another plan is running.' }).count()) === 1, 'refusal');
      assert.equal(await heading(t), 'Summary');
      assert.equal(t.callsOf('apply_plan').length, 1, 'only the other plan runs');
      // A cancel button of the assistant never stops a plan it did not start.
      await t.page.evaluate(() => {
        const b = document.createElement('button');
        b.dataset.act = 'run-cancel';
        b.dataset.plan = 'pw1';
        document.querySelector('#wizard .wfoot').append(b);
        b.click();
      });
      await t.page.waitForTimeout(50);
      assert.equal(t.callsOf('cancel_apply').length, 0);
      foreign.resolve(journal());
      await t.page.evaluate(() => window.other);
      await until(async () => !(await next(t).isDisabled()), 'install enabled again');
      await assertClean(t);
    });
  });

  test('a failed run reads "Stopped" with the message; Escape then closes and the address is put back', async () => {
    await withPage(
      {
        commands: commands({
          plan_action: planView({ id: 'p5', downloadBytes: 0 }),
          apply_plan: () => {
            throw { code: 'reaper_running', message: `REAPER is running (pid 42); close it first ${HOSTILE}` };
          },
        }),
        hash: '#/setup',
      },
      async (t) => {
        await body(t).locator('.opt').first().waitFor();
        assert.equal(await body(t).locator('.opt.on').getAttribute('data-id'), 'standard', 'a usable installation is chosen');
        await next(t).click();
        await next(t).click();
        await next(t).click();
        await body(t).locator('.wsum').waitFor();
        await next(t).click();
        await body(t).locator('.wdone').waitFor();
        assert.equal(norm(await body(t).locator('.wdone').innerText()), norm(`Stopped REAPER is running (pid 42); close it first ${HOSTILE}`));
        await t.page.keyboard.press('Escape');
        await until(() => t.page.evaluate(() => !document.querySelector('#wizard.on')), 'closed');
        assert.equal(await t.page.evaluate(() => location.hash), '#/dashboard');
        await assertClean(t);
      },
    );
  });
});
