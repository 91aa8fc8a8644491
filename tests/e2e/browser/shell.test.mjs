// The page shell: boot order and background checks, routes, side bar, badges,
// status bar, log panel, loading screen and keyboard.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, SETTINGS, SOURCES, bootCommands, componentRow, journal, overviewOf, planView } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, booted, deferred, texts, until } from '../lib/checks.mjs';

const session = browserSession();

async function withPage(opts, fn) {
  const t = await session.open(opts);
  try {
    await fn(t);
  } finally {
    await t.close();
  }
}

const names = (t) => t.calls.map((c) => c.cmd);

describe('boot', () => {
  for (const [what, settings, refresh, update] of [
    ['checkOnStart only', { checkOnStart: true, updateMode: 'off' }, 1, 0],
    ['update check only', { checkOnStart: false, updateMode: 'notify' }, 0, 1],
    ['both', { checkOnStart: true, updateMode: 'auto' }, 1, 1],
    ['offline', { checkOnStart: true, updateMode: 'auto', offline: true }, 0, 0],
  ]) {
    test(`background checks after the first page: ${what}`, async () => {
      // The source check never answers: the update check must not wait for it.
      const never = deferred();
      const commands = {
        ...bootCommands(),
        get_settings: { ...SETTINGS, ...settings },
        refresh_sources: () => never.promise,
        app_update_check: { current: '1.4.4', latest: '1.4.4', available: false, pending: false },
      };
      await withPage({ commands }, async (t) => {
        await booted(t);
        await until(() => t.page.evaluate(() => document.title === 'Dashboard — Orvenast'), 'title');
        await until(() => t.callsOf('refresh_sources').length >= refresh && t.callsOf('app_update_check').length >= update, 'the checks');
        await new Promise((r) => setTimeout(r, 150));
        assert.deepEqual(t.callsOf('refresh_sources'), Array(refresh).fill({ force: false }));
        assert.equal(t.callsOf('app_update_check').length, update);
        const first = names(t).indexOf('list_journals');
        for (const cmd of ['refresh_sources', 'app_update_check']) {
          const i = names(t).indexOf(cmd);
          if (i >= 0) assert.ok(i > first, `${cmd} comes after the first page`);
        }
        await assertClean(t);
      });
    });
  }

  test('a source check reloads everything, a failing one writes one log line', async () => {
    let fail = false;
    const commands = {
      ...bootCommands(),
      get_settings: { ...SETTINGS, checkOnStart: true },
      refresh_sources: () => {
        if (fail) throw { code: 'offline', message: 'network: offline mode is on' };
        return SOURCES;
      },
    };
    await withPage({ commands }, async (t) => {
      await booted(t);
      await until(() => t.callsOf('list_installs').length === 3, 'the reload after the check');
    });
    fail = true;
    await withPage({ commands }, async (t) => {
      await booted(t);
      const log = await until(() =>
        t.page.evaluate(async () => {
          const { S } = await import('/js/store.js');
          return S.log.some((e) => e.kind === 'warn') && S.log.map((e) => `${e.kind} ${e.msg}`);
        }),
      );
      assert.deepEqual(log, ['sub Orvenast 1.4.4 · core connected', 'warn Source check: network: offline mode is on']);
      await assertClean(t);
    });
  });

  test('the loading screen counts seconds from 3 s and adds the hint at 15 s', async () => {
    const stall = deferred();
    const commands = { ...bootCommands(), app_info: () => stall.promise };
    // Paused, the page's clock moves only when the test moves it, however
    // long the machine takes meanwhile.
    const stillClock = async (page) => {
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
    };
    await withPage({ commands, before: stillClock }, async (t) => {
      const line = t.page.locator('#bootLine');
      await until(async () => (await line.innerText()) === 'Starting…', 'the first step');
      await t.page.clock.runFor(2400);
      assert.equal(await line.innerText(), 'Starting…');
      await t.page.clock.runFor(600);
      assert.equal(await line.innerText(), 'Starting… (3 s)');
      await t.emit('boot_progress', 'never subscribed yet');
      await t.page.clock.runFor(12000);
      const text = await line.innerText();
      assert.equal(
        text,
        'Starting… (15 s)\nStill working — the first start downloads the package lists from the internet. ' +
          'Check your connection, firewall or proxy; a slow source is skipped after 60 s.',
      );
      stall.resolve({ ...(await import('../lib/fixtures.mjs')).APP_INFO });
      await booted(t);
      assert.deepEqual(t.errors, []);
    });
  });

  test('boot_progress lines become the step text', async () => {
    const stall = deferred();
    const commands = { ...bootCommands(), list_installs: () => stall.promise };
    await withPage({ commands, before: (page) => page.clock.install() }, async (t) => {
      const line = t.page.locator('#bootLine');
      await until(async () => (await line.innerText()) === 'Reading installations…', 'the installations step');
      assert.equal(await t.emit('boot_progress', `ReaPack index ${HOSTILE}`), 1);
      assert.equal(await line.innerText(), `ReaPack index ${HOSTILE}`);
      stall.resolve(INSTALLS);
      await booted(t);
      await assertClean(t);
    });
  });

  test('no installation: the dashboard under the assistant, and the connected line', async () => {
    const commands = { ...bootCommands([]), catalog: [] };
    await withPage({ commands }, async (t) => {
      await booted(t);
      await t.page.locator('#wizard.on').waitFor();
      assert.equal(await t.page.title(), 'Dashboard — Orvenast');
      assert.equal(await t.page.evaluate(() => document.querySelector('#app').inert), true);
      const log = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.map((e) => e.msg));
      assert.deepEqual(log, ['Orvenast 1.4.4 · core connected']);
      await assertClean(t);
    });
  });
});

describe('routes', () => {
  const navOn = (t) => texts(t.page.locator('#side .nav-item.on'));
  test('fragments pick the page and subpage', async () => {
    await withPage({ commands: bootCommands() }, async (t) => {
      await booted(t);
      for (const [hash, title, on, head] of [
        ['#/nope', 'Dashboard — Orvenast', ['Dashboard 2'], 'REAPER'],
        ['#/settings/foo', 'Settings — Orvenast', [], 'General'],
        ['#/settings/backups', 'Settings — Orvenast', ['Backups & Undo'], 'Backups & Undo'],
        ['#/repos/list', 'Repositories — Orvenast', ['Repositories'], 'Repositories'],
        ['#/theme', 'Theme & Templates — Orvenast', ['Theme & Templates'], 'Theme & Templates'],
        ['#pellwick', "Pellwick's Scripts — Orvenast", ["Pellwick's Scripts"], "Pellwick's Scripts"],
        ['#/', 'Dashboard — Orvenast', ['Dashboard 2'], 'REAPER'],
      ]) {
        await t.page.evaluate((h) => (location.hash = h), hash);
        await until(async () => (await t.page.title()) === title, `${hash} → ${title}`);
        assert.deepEqual((await navOn(t)).map((s) => s.replace(/\s+/g, ' ')), on, hash);
        assert.equal(await t.page.locator('#main h1').innerText(), head, hash);
      }
      await assertClean(t);
    });
  });

  test('"#/setup" while running opens the assistant over the page shown; at start over the dashboard', async () => {
    const commands = { ...bootCommands() };
    await withPage({ commands }, async (t) => {
      await booted(t);
      await t.page.evaluate(() => (location.hash = '#/activity'));
      await until(async () => (await t.page.title()) === 'Activity — Orvenast', 'activity');
      await t.page.evaluate(() => (location.hash = '#/setup'));
      await t.page.locator('#wizard.on').waitFor();
      assert.equal(await t.page.title(), 'Activity — Orvenast');
      await t.page.keyboard.press('Escape');
      await until(() => t.page.evaluate(() => !document.querySelector('#wizard.on')), 'closed');
      assert.equal(await t.page.evaluate(() => location.hash), '#/dashboard', 'the setup address is replaced');
    });
    await withPage({ commands, hash: '#/setup' }, async (t) => {
      await booted(t);
      await t.page.locator('#wizard.on').waitFor();
      assert.equal(await t.page.title(), 'Dashboard — Orvenast');
      await assertClean(t);
    });
  });

  test('the pending undo question survives only the way to Activity; a row question only its page', async () => {
    await withPage({ commands: bootCommands() }, async (t) => {
      await booted(t);
      const ui = () => t.page.evaluate(async () => {
        const { S } = await import('/js/store.js');
        return { undo: S.ui.undoAsk ?? null, confirm: S.ui.confirm?.page ?? null };
      });
      const go = async (h) => {
        await t.page.evaluate((x) => (location.hash = x), h);
        await until(() => t.page.evaluate((x) => location.hash === x, h), h);
        await t.page.waitForTimeout(30);
      };
      await t.page.evaluate(async () => {
        const { S } = await import('/js/store.js');
        S.ui.undoAsk = 'j1';
        S.ui.confirm = { page: 'dashboard', id: 'x' };
      });
      await go('#/activity');
      assert.deepEqual(await ui(), { undo: 'j1', confirm: null });
      await go('#/backups');
      assert.deepEqual(await ui(), { undo: null, confirm: null });
    });
  });
});

describe('side bar and status bar', () => {
  const ovWith = (inst) => ({
    ...overviewOf(inst),
    components: [
      componentRow('ext:a', 'A', 'update_available'),
      componentRow('ext:b', 'B', 'update_available', { pinned: true }),
      componentRow('pw:a', 'PA', 'update_available', { pellwick: true }),
      componentRow('pw:b', 'PB', 'update_available', { pellwick: true, pinned: true }),
      componentRow('pkg:x', 'X', 'update_available', { thirdParty: true, pinned: true }),
      componentRow('theme:t', 'T', 'update_available', { kind: 'theme', pellwick: true }),
      componentRow('tpl:p', 'P', 'update_available', { kind: 'track_template', thirdParty: true, pinned: true }),
    ],
  });

  test('badges count unpinned updates per page; nothing before an overview', async () => {
    const installs = [...INSTALLS, { ...INSTALLS[1], id: 'gone', label: 'Gone', missing: true }];
    const commands = {
      ...bootCommands(installs),
      overview: ({ installId }) => ovWith(installs.find((i) => i.id === installId)),
      list_journals: [journal(), journal({ id: 'j2', canUndo: false })],
      list_profiles: [{ id: 'minimal', name: 'Minimal', builtin: true, components: ['reaper'], theme: false }],
    };
    await withPage({ commands }, async (t) => {
      await booted(t);
      const badges = await t.page.locator('#side .nav-item').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.nl').textContent, e.querySelector('.badge')?.textContent ?? '', e.querySelector('.badge')?.className ?? '']),
      );
      const expected = new Map([
        ['Dashboard', '2'], ['Extensions', '2'], ["Pellwick's Scripts", '1'], ['Repositories', ''],
        ['Theme & Templates', '1'], ['Profiles', '1'], ['Backups', ''], ['Activity', '1'], ['Installations', '1'], ['Sources', '1'],
      ]);
      for (const [name, n] of expected) assert.equal(badges.find((b) => b[0] === name)?.[1], n, name);
      assert.deepEqual(badges.find((b) => b[0] === 'Installations'), ['Installations', '1', 'badge err']);
      assert.deepEqual(badges.find((b) => b[0] === 'Profiles'), ['Profiles', '1', 'badge']);
      const rows = await t.page.evaluate(async () => {
        const { S, changed } = await import('/js/store.js');
        S.ov = null;
        changed('ui');
        return document.querySelectorAll('#side .nav .badge').length;
      });
      assert.equal(rows, 0);
      await assertClean(t);
    });
  });

  test('status bar: idle, offline, no sources, preview flag; side bar texts escaped', async () => {
    const installs = [{ ...INSTALLS[0], label: HOSTILE, programDir: `/opt/${HOSTILE}` }, INSTALLS[1]];
    const commands = {
      ...bootCommands(installs),
      overview: ({ installId }) => ({
        ...overviewOf(installs.find((i) => i.id === installId)),
        sources: [...SOURCES, { ...SOURCES[0], id: 's3', name: HOSTILE, ok: false, error: null, fetchedAt: '2024-05-01T11:45:00Z' }],
      }),
    };
    await withPage({ commands, context: { timezoneId: 'Asia/Kolkata' } }, async (t) => {
      await booted(t);
      const bar = t.page.locator('#status');
      assert.equal(
        (await bar.innerText()).replace(/\s+/g, ' ').trim(),
        `Ready ${HOSTILE} 2 updates · stable channel Sources 1/3 ok · checked 17:15 Log 1`,
      );
      assert.equal(
        await bar.locator('.sb-grow').getAttribute('data-tip'),
        `REAPER downloads: ok · ReaPack releases: HTTP 503 · ${HOSTILE}: error`,
      );
      const tip = await t.page.locator('#side .inst').first().getAttribute('data-tip');
      assert.equal(tip, `${HOSTILE} — standard, /opt/${HOSTILE}`);
      assert.equal(await t.page.locator('#side .inst-go').first().getAttribute('data-tip'), `Start REAPER from ${HOSTILE}`);
      await t.page.evaluate(async () => {
        const { S, changed } = await import('/js/store.js');
        S.settings = { ...S.settings, offline: true, channel: 'pre' };
        S.sources = [];
        S.ui.mock = true;
        changed('sources');
      });
      assert.equal((await bar.innerText()).replace(/\s+/g, ' ').trim(), `Offline mode ${HOSTILE} 2 updates · pre channel Sources 0/0 ok MOCK Log 1`);
      assert.equal(await bar.locator('.led').getAttribute('class'), 'led upd');
      await assertClean(t);
    });
  });

  test('status bar while a plan runs, progress of another plan ignored', async () => {
    const apply = deferred();
    const plan = planView({ title: HOSTILE, steps: planView().steps.concat(planView().steps) });
    const commands = { ...bootCommands(), apply_plan: () => apply.promise };
    await withPage({ commands }, async (t) => {
      await booted(t);
      await t.page.evaluate(async (p) => {
        const { runPlan } = await import('/js/plan.js');
        window.done = runPlan(p, { origin: 'a0' });
      }, plan);
      const bar = t.page.locator('#status');
      const text = async () => (await bar.innerText()).replace(/\s+/g, ' ').trim();
      assert.equal(await text(), `Applying: ${HOSTILE} Step 1/4 · Starting… 0% Cancel Log 2`);
      await t.emit('progress', { planId: 'other', index: 3, count: 4, percent: 75, label: 'x', bytesDone: null, log: 'x' });
      assert.equal(await text(), `Applying: ${HOSTILE} Step 1/4 · Starting… 0% Cancel Log 2`);
      await t.emit('progress', { planId: 'p1', index: 1, count: 4, percent: 25, label: `Install ${HOSTILE}`, bytesDone: null, log: `Install ${HOSTILE}` });
      await t.emit('progress', { planId: 'p1', index: 2, count: 4, percent: 50, label: 'Install b', bytesDone: null, log: '  detail line' });
      assert.equal(await text(), 'Applying: ' + HOSTILE + ' Step 3/4 · Install b 50% Cancel Log 4');
      assert.equal(await bar.locator('[role=progressbar]').getAttribute('aria-valuenow'), '50');
      assert.equal(await bar.locator('.pbar > i').getAttribute('style'), 'width:50%');
      await screenshot(t.page, 'status-running');
      const kinds = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.slice(-2).map((e) => e.kind));
      assert.deepEqual(kinds, ['run', 'sub']);
      apply.resolve({ ...(await import('../lib/fixtures.mjs')).journal({ title: 'T' }) });
      await t.page.evaluate(() => window.done);
      assert.match(await text(), /^Ready/);
      await assertClean(t);
    });
  });

  test('the log panel appends, follows at its end and stays put when scrolled away', async () => {
    await withPage({ commands: bootCommands(), viewport: { width: 1280, height: 800 } }, async (t) => {
      await booted(t);
      await t.page.click('#status .sb-log');
      const body = t.page.locator('#logBody');
      assert.equal(await body.locator('.ll').count(), 1);
      const add = (n, msg = 'line') =>
        t.page.evaluate(
          async ([k, m]) => {
            const { addLog } = await import('/js/store.js');
            for (let i = 0; i < k; i++) addLog(i % 2 ? 'ok' : 'run', `${m} ${i}`);
          },
          [n, msg],
        );
      await t.page.evaluate(() => (document.querySelector('#logBody .ll').dataset.mark = 'first'));
      await add(40);
      assert.equal(await body.locator('.ll').count(), 41);
      assert.equal(await body.locator('.ll').first().getAttribute('data-mark'), 'first', 'appended, not redrawn');
      const atEnd = () => body.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight <= 4);
      assert.equal(await atEnd(), true);
      await body.evaluate((b) => (b.scrollTop = 10));
      await add(5, HOSTILE);
      assert.equal(await body.evaluate((b) => b.scrollTop), 10);
      assert.equal(await body.locator('.ll').last().locator('.lm').innerText(), `${HOSTILE} 4`);
      // Past 600 entries the oldest lines leave the panel as they leave the store.
      await add(700);
      assert.equal(await body.locator('.ll').count(), 600);
      assert.equal(await body.locator('.ll').last().locator('.lm').innerText(), 'line 699');
      await screenshot(t.page, 'log-open');
      await t.page.click('#logpanel [data-act="log-clear"]');
      assert.equal(await body.innerText(), 'No entries yet. Applied plans write their steps here.');
      assert.match(await t.page.locator('#status .sb-log').innerText(), /Log\s+0/);
      await t.page.click('#logpanel [data-act="log-toggle"]');
      assert.equal(await t.page.locator('#logpanel.open').count(), 0);
      await assertClean(t);
    });
  });

  test('side bar actions: select, start, add a folder, links, assistant', async () => {
    let launchFails = false;
    let picked = '/srv/new REAPER';
    const added = { ...INSTALLS[1], id: 'added', label: 'Added <i>' };
    let installs = INSTALLS;
    const commands = {
      ...bootCommands(),
      list_installs: () => installs,
      overview: ({ installId }) => overviewOf(installs.find((i) => i.id === installId)),
      launch_reaper: () => {
        if (launchFails) throw { code: 'not_found', message: 'reaper executable not found' };
        return null;
      },
      pick_folder: () => picked,
      add_install: () => {
        installs = [...INSTALLS, added];
        return added;
      },
      open_url: null,
      catalog: [],
    };
    await withPage({ commands }, async (t) => {
      await booted(t);
      await t.page.click('#side .inst >> nth=1');
      await until(() => t.callsOf('overview').some((a) => a.installId === 'studio'), 'studio overview');
      await until(async () => (await t.page.locator('#side .inst.on .nm').innerText()) === 'Studio <B>', 'studio current');

      await t.page.click('#side .inst-go >> nth=0');
      await until(() => t.page.locator('.toast').count(), 'toast');
      assert.deepEqual(t.callsOf('launch_reaper'), [{ installId: 'standard' }]);
      assert.equal(await t.page.locator('.toast').last().innerText(), 'REAPER is starting…');
      launchFails = true;
      await t.page.click('#side .inst-go >> nth=0');
      await until(async () => (await t.page.locator('.toast.err').count()) === 1, 'error toast');
      assert.equal(await t.page.locator('.toast.err').innerText(), 'reaper executable not found');

      await t.page.click('#side [data-act="inst-add"]');
      assert.deepEqual(await texts(t.page.locator('.menu .mi')), ['New installation…\nassistant', 'Add existing REAPER folder…']);
      await t.page.click('.menu .mi >> nth=1');
      await until(async () => (await t.page.locator('#side .inst.on .nm').innerText()) === 'Added <i>', 'added selected');
      assert.deepEqual(t.callsOf('pick_folder'), [{ title: 'Choose a REAPER folder' }]);
      assert.deepEqual(t.callsOf('add_install'), [{ dir: '/srv/new REAPER' }]);
      await until(async () => (await texts(t.page.locator('.toast'))).includes('Added Added <i>.'), 'added toast');
      picked = null;
      await t.page.click('#side [data-act="inst-add"]');
      await t.page.click('.menu .mi >> nth=1');
      await until(() => t.callsOf('pick_folder').length === 2, 'second pick');
      await t.page.waitForTimeout(50);
      assert.equal(t.callsOf('add_install').length, 1, 'a cancelled picker adds nothing');

      const links = t.page.locator('#side .side-foot [data-act="open-url"]');
      assert.deepEqual(await texts(links), ['pellwick.example', 'Donate']);
      assert.equal(await links.first().getAttribute('data-tip'), 'Open pellwick.example in your browser');
      await links.first().click();
      await links.last().click();
      await until(() => t.callsOf('open_url').length === 2, 'links');
      assert.deepEqual(t.callsOf('open_url'), [{ url: 'https://pellwick.example/' }, { url: 'https://pellwick.example/donate' }]);

      await t.page.click('#side [data-act="wiz-open"]');
      await t.page.locator('#wizard.on').waitFor();
      await assertClean(t);
    });
  });

  test('the update bar shows a newer build and leads to About', async () => {
    const commands = {
      ...bootCommands(),
      get_settings: { ...SETTINGS, updateMode: 'notify' },
      app_update_check: { current: '1.4.4', latest: '1.5.0', available: true, pending: false, strategy: 'replaceFile' },
    };
    await withPage({ commands }, async (t) => {
      await booted(t);
      const bar = t.page.locator('#side .updbar');
      await bar.waitFor();
      assert.equal(await bar.getAttribute('data-tip'), 'A new version of Orvenast is available. Open Settings, About');
      assert.match(await t.page.locator('.toast').first().innerText(), /^Orvenast 1\.5\.0 is available \(Settings → About\)\.$/);
      await bar.click();
      await until(async () => (await t.page.evaluate(() => location.hash)) === '#/settings/about', 'about');
      await assertClean(t);
    });
  });
});

describe('keyboard', () => {
  test('Escape closes one thing at a time, in order', async () => {
    const plan = deferred();
    const commands = { ...bootCommands(), plan_action: () => plan.promise };
    await withPage({ commands }, async (t) => {
      await booted(t);
      const state = () =>
        t.page.evaluate(async () => ({
          menu: !!document.querySelector('.menu.on'),
          drawer: !!document.querySelector('#drawer.on'),
          side: document.body.classList.contains('side-open'),
          confirm: !!(await import('/js/store.js')).S.ui.confirm,
        }));
      await t.page.evaluate(async () => {
        const { S } = await import('/js/store.js');
        const { showPlan } = await import('/js/plan.js');
        S.ui.confirm = { page: 'dashboard', id: 'ext:reapack' };
        document.body.classList.add('side-open');
        showPlan(() => new Promise(() => {}));
      });
      await t.page.evaluate(async () => {
        const { openMenu } = await import('/js/ui.js');
        openMenu(document.querySelector('#status .sb-log'), [{ label: 'x', run() {} }]);
      });
      const seen = [await state()];
      for (let i = 0; i < 4; i++) {
        await t.page.keyboard.press('Escape');
        seen.push(await state());
      }
      assert.deepEqual(seen, [
        { menu: true, drawer: true, side: true, confirm: true },
        { menu: false, drawer: true, side: true, confirm: true },
        { menu: false, drawer: false, side: true, confirm: true },
        { menu: false, drawer: false, side: false, confirm: true },
        { menu: false, drawer: false, side: false, confirm: false },
      ]);
      await assertClean(t);
    });
  });

  test('"/" focuses the page search; typed in a field it is a character; without a search it does nothing', async () => {
    await withPage({ commands: bootCommands() }, async (t) => {
      await booted(t);
      await t.page.keyboard.press('/');
      assert.equal(await t.page.evaluate(() => document.activeElement.tagName), 'BODY');
      await t.page.evaluate(async () => {
        const { searchBox } = await import('/js/views/common.js');
        document.querySelector('#main .ph-tools').innerHTML = searchBox('q', 'abc', 'Filter');
      });
      await t.page.keyboard.press('/');
      assert.deepEqual(
        await t.page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]),
        ['q', 0, 3],
      );
      await t.page.keyboard.press('End');
      await t.page.keyboard.press('/');
      assert.equal(await t.page.inputValue('#q'), 'abc/');
    });
  });
});
