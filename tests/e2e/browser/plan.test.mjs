// The plan drawer and runPlan, against the fake bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, STEP_OPS, WARNING_KINDS, bootCommands, componentRow, journal, overviewOf, planView, step } from '../lib/fixtures.mjs';
import { HOSTILE, assertClean, deferred, heldAnswers, texts, until } from '../lib/checks.mjs';

const session = browserSession();

const withPage = session.run;

// The overview knows some of the plan's components, one with markup in its name.
const ovRows = (inst) => ({
  ...overviewOf(inst),
  components: [
    componentRow('ext:reapack', 'ReaPack', 'update_available', { installed: '1.2.3', online: '1.2.4' }),
    componentRow('ext:unk', 'Unknown one', 'unknown', { installed: '?', online: '2.0' }),
    componentRow(`pkg:${HOSTILE}`, HOSTILE, 'not_installed', { installed: null, online: '0.9' }),
  ],
});

const commandsWith = (extra) => ({
  ...bootCommands(),
  overview: ({ installId }) => ovRows(INSTALLS.find((i) => i.id === installId)),
  ...extra,
});

// Calls showPlan in the page with a request that goes through the bridge.
const show = (t, opts = {}) =>
  t.page.evaluate(async (o) => {
    const { showPlan } = await import('/js/plan.js');
    const api = await import('/js/api.js');
    window.planDone = showPlan((sel) => api.planAction('standard', 'install', o.ids ?? ['ext:reapack'], sel), {
      requested: o.requested,
      origin: o.origin,
      sel: o.sel,
      onDone: (r) => (window.onDoneGot = { origin: r.origin, journal: r.journal?.id ?? null, error: r.error?.code ?? null }),
    });
  }, opts);

const drawer = (t) => t.page.locator('#drawer');
const norm = (s) => s.replace(/\s+/g, ' ').trim();

describe('drawer', () => {
  test('a plan with every op and warning kind, hostile texts shown as text', async () => {
    const warnings = WARNING_KINDS.map((kind, i) => ({
      kind,
      componentId: ['foreign_owner', 'added_dependency', 'requires_skipped'].includes(kind) ? (i % 2 ? `pkg:${HOSTILE}` : 'ext:unk') : null,
      message: `${kind}: ${HOSTILE}`,
    }));
    const plan = planView({
      title: HOSTILE,
      components: ['ext:reapack', 'ext:unk', `pkg:${HOSTILE}`, 'ext:gone'],
      steps: STEP_OPS.map((s) => ({ ...s, label: `${s.label} ${HOSTILE}`, detail: s.detail && HOSTILE })),
      warnings,
      downloadBytes: 12_500_000,
      hosts: ['dlcf.reaper.fm', HOSTILE],
      unapprovedHosts: [HOSTILE, 'x.example'],
      blocked: `Downloads from ${HOSTILE} are not approved yet. Approve the host to continue.`,
    });
    await withPage({ commands: commandsWith({ plan_action: plan }) }, async (t) => {
      await t.page.locator('#status .sb-log').focus();
      await show(t, { requested: ['ext:reapack'] });
      await drawer(t).locator('.steps').waitFor();
      assert.equal(await drawer(t).getAttribute('aria-hidden'), 'false');
      assert.equal(await drawer(t).locator('.kicker').innerText(), 'PLAN · REAPER');
      assert.equal(await drawer(t).locator('h2').innerText(), HOSTILE);
      assert.deepEqual((await texts(drawer(t).locator('.dr-sum > div'))).map(norm), ['STEPS 16', 'DOWNLOAD ≈ 12.5 MB', 'COMPONENTS 4']);
      assert.equal(await drawer(t).locator('.dr-sum > div').first().getAttribute('data-tip'), 'Every step is written to the journal');
      assert.deepEqual(await texts(drawer(t).locator('.dr-hosts .host')), ['dlcf.reaper.fm', HOSTILE]);
      const notes = await drawer(t).locator('.dr-warn').evaluateAll((els) => els.map((e) => [e.className, e.innerText.replace(/\s+/g, ' ').trim()]));
      assert.deepEqual(notes[0], ['dr-warn block', `Cannot apply. ${plan.blocked}`.replace(/\s+/g, ' ')]);
      assert.equal(notes[1][0], 'dr-warn');
      assert.ok(notes[1][1].startsWith(`Approve ${HOSTILE}, x.example? This package downloads`.replace(/\s+/g, ' ')), notes[1][1]);
      assert.deepEqual(
        notes.slice(2).map((n) => n[0]),
        WARNING_KINDS.map((k) => `dr-warn ${['added_dependency', 'unknown_version', 'actions_pending', 'workspace_skipped'].includes(k) ? 'info' : 'warn'}`),
      );
      assert.deepEqual(notes.slice(2).map((n) => n[1]), WARNING_KINDS.map((k) => `${k}: ${HOSTILE}`.replace(/\s+/g, ' ')));
      const opts = await drawer(t).locator('.dr-opt').evaluateAll((els) =>
        els.map((e) => [e.innerText.trim(), e.querySelector('input').dataset.change, e.querySelector('input').dataset.id, e.querySelector('input').checked]),
      );
      assert.deepEqual(opts, [
        [`Also install ${HOSTILE} (required)`, 'plan-skipreq', `pkg:${HOSTILE}`, true],
        [`Take over Unknown one anyway`, 'plan-foreign', 'ext:unk', false],
        [`Also install ${HOSTILE} (required)`, 'plan-skipreq', `pkg:${HOSTILE}`, true],
      ]);
      const comps = await drawer(t).locator('.items li').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(comps, ['ReaPack 1.2.3 → 1.2.4', 'Unknown one added 2.0', `${HOSTILE} added 0.9`.replace(/\s+/g, ' '), 'ext:gone added']);
      const steps = await drawer(t).locator('.steps li').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.sn').textContent, e.querySelector('.tag').className, e.querySelector('.tag').dataset.tip, e.querySelector('.sz').textContent]),
      );
      assert.equal(steps.length, 16);
      assert.deepEqual(steps[0], ['01', 'tag t-DOWNLOAD', 'Downloaded from the official source into a private staging folder first.', '≈ 12.5 MB']);
      assert.deepEqual(steps[1], ['02', 'tag t-EXTRACT', 'extract', '']);
      assert.deepEqual(steps.map((s) => s[1].slice(6)), [
        'DOWNLOAD', 'EXTRACT', 'INSTALLER', 'BACKUP', 'COPY', 'REMOVE', 'INI', 'ACTION', 'ACTION', 'REGISTRY', 'REGISTRY', 'REGISTRY', 'JOURNAL', 'JOURNAL', 'VERIFY', 'BRAND_NEW_',
      ]);
      assert.equal(steps[15][2], 'brand_new_operation');
      // Rows skip their rendering while the drawer still slides in, and an
      // unrendered row has no inner text yet.
      const detail = drawer(t).locator('.steps li >> nth=4').locator('.sd');
      await until(async () => (await detail.innerText()) === HOSTILE, 'the rendered step detail');
      const apply = drawer(t).locator('[data-act="plan-apply"]');
      assert.equal(await apply.isDisabled(), true);
      assert.equal(await apply.getAttribute('data-tip'), plan.blocked);
      assert.equal(await t.page.evaluate(() => document.activeElement.className), 'close-x', 'a blocked plan focuses the close button');
      await assertClean(t);
      await t.page.keyboard.press('Escape');
      assert.equal(await drawer(t).getAttribute('aria-hidden'), 'true');
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'log-toggle', 'focus goes back to the opener');
    });
  });

  test('long runs fold; the totals count rows and say so', async () => {
    const many = [];
    for (let i = 0; i < 20; i++) many.push(step('download', `Download f${i}`, { host: i % 2 ? 'github.com' : 'reapack.com', bytes: 100_000 }));
    for (let i = 0; i < 20; i++) many.push(step('place_file', `Install f${i}`));
    const plan = planView({
      steps: [step('backup_program_dir', 'Back up REAPER program folder'), ...many, step('state_record', 'Record x')],
      warnings: [{ kind: 'not_reversible', componentId: null, message: 'The REAPER installer cannot be undone.' }, { kind: 'added_dependency', componentId: 'ext:unk', message: 'Unknown one is required by ReaPack.' }],
      components: ['ext:reapack', 'ext:unk'],
      downloadBytes: 2_000_000,
      hosts: ['github.com', 'reapack.com'],
    });
    await withPage({ commands: commandsWith({ plan_action: plan }) }, async (t) => {
      await show(t, { requested: ['ext:reapack'] });
      await drawer(t).locator('.steps').waitFor();
      assert.deepEqual((await texts(drawer(t).locator('.dr-sum > div'))).map(norm), ['STEPS 3', 'DOWNLOAD ≈ 2.0 MB', 'COMPONENTS 2']);
      assert.equal(await drawer(t).locator('.dr-sum > div').first().getAttribute('data-tip'), '42 single operations, shown grouped');
      const folded = drawer(t).locator('.steps li >> nth=1');
      assert.equal(await folded.locator('.sl').evaluate((e) => e.firstChild.textContent), 'Download and place 20 files');
      // Rows skip their rendering while the drawer still slides in (see the
      // first test), and an unrendered row has no inner text yet.
      await until(async () => (await folded.locator('.sz').innerText()) === '≈ 2.0 MB', 'the folded run\'s size');
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'plan-apply', 'an applicable plan focuses Apply');
      await screenshot(t.page, 'drawer-folded-warnings');
      await assertClean(t);
    });
  });

  test('no downloads, no requested ids: "—", "no downloads", no "added"', async () => {
    const plan = planView({ steps: [step('remove_file', 'Remove a')], downloadBytes: 0, hosts: [], components: ['ext:reapack', 'ext:unk'] });
    await withPage({ commands: commandsWith({ plan_action: plan }) }, async (t) => {
      await show(t, {});
      await drawer(t).locator('.steps').waitFor();
      assert.deepEqual((await texts(drawer(t).locator('.dr-sum > div'))).map(norm), ['STEPS 1', 'DOWNLOAD —', 'COMPONENTS 2']);
      assert.equal(await drawer(t).locator('.dr-hosts').innerText(), 'HOSTS\nno downloads');
      assert.equal(await drawer(t).locator('.items .tag').count(), 0);
      await assertClean(t);
    });
  });

  test('late answers are dropped: a newer request, a closed drawer; a failure shows "Could not plan."', async () => {
    const answers = [];
    const commands = commandsWith({
      plan_action: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    });
    await withPage({ commands }, async (t) => {
      await show(t);
      assert.equal(norm(await drawer(t).innerText()), 'PLAN Preparing the plan… Reading sources and the installation. Planning…');
      await show(t);
      await until(() => answers.length === 2, 'two requests');
      answers[1].resolve(planView({ title: 'Second' }));
      await drawer(t).locator('h2', { hasText: 'Second' }).waitFor();
      answers[0].resolve(planView({ title: 'First' }));
      await t.page.evaluate(() => window.planDone);
      await t.page.waitForTimeout(50);
      assert.equal(await drawer(t).locator('h2').innerText(), 'Second');

      await show(t);
      await until(() => answers.length === 3, 'third');
      await t.page.keyboard.press('Escape');
      answers[2].resolve(planView({ title: 'Third' }));
      await t.page.evaluate(() => window.planDone);
      assert.equal(await drawer(t).getAttribute('aria-hidden'), 'true');
      assert.equal(await drawer(t).innerHTML(), '');

      await show(t);
      await until(() => answers.length === 4, 'fourth');
      answers[3].reject({ code: 'not_found', message: `profile not found ${HOSTILE}` });
      await t.page.evaluate(() => window.planDone);
      assert.equal(norm(await drawer(t).locator('.dr-warn.block').innerText()), norm(`Could not plan. profile not found ${HOSTILE}`));
      assert.equal(await drawer(t).locator('h2').innerText(), 'Preparing the plan…');
      await assertClean(t);
    });
  });

  test('re-plan options change the lists sent; the re-plan switch keeps them; two quick toggles show the second answer', async () => {
    const plan = planView({
      components: ['ext:reapack', 'ext:unk'],
      warnings: [
        { kind: 'added_dependency', componentId: 'ext:unk', message: 'dep' },
        { kind: 'foreign_owner', componentId: 'ext:reapack', message: 'foreign' },
      ],
    });
    const { pending, command } = heldAnswers();
    const commands = commandsWith({ plan_action: plan, plan_update_all: command });
    await withPage({ commands }, async (t) => {
      await t.page.evaluate(async () => {
        const { showPlan } = await import('/js/plan.js');
        const api = await import('/js/api.js');
        showPlan((sel) => api.planAction('standard', 'update', ['ext:reapack'], sel), {
          replan: { label: 'Include unknown (1)', tip: 'Also reinstall', value: false, make: (v, sel) => api.planUpdateAll('standard', v, sel) },
        });
      });
      const box = (change) => drawer(t).locator(`input[data-change="${change}"]`);
      await box('plan-skipreq').waitFor();
      await box('plan-skipreq').click();
      await until(() => t.callsOf('plan_action').length === 2, 're-request');
      await box('plan-foreign').waitFor();
      assert.equal(await box('plan-skipreq').isChecked(), false);
      await box('plan-foreign').click();
      await until(() => t.callsOf('plan_action').length === 3, 're-request');
      await box('plan-skipreq').waitFor();
      await box('plan-skipreq').click();
      await until(() => t.callsOf('plan_action').length === 4, 're-request');
      assert.deepEqual(
        t.callsOf('plan_action').map((a) => [a.replaceForeign, a.skipRequires]),
        [[[], []], [[], ['ext:unk']], [['ext:reapack'], ['ext:unk']], [['ext:reapack'], []]],
      );
      await box('plan-replan').waitFor();
      await box('plan-replan').click();
      await until(() => pending.length === 1, 'replan');
      pending[0][1].resolve(planView({ title: 'With unknown', warnings: plan.warnings, components: plan.components }));
      await box('plan-replan').waitFor();
      assert.equal(await box('plan-replan').isChecked(), true);
      await box('plan-replan').click();
      await until(() => pending.length === 2, 'second');
      pending[1][1].resolve(planView({ title: 'Without unknown', warnings: plan.warnings, components: plan.components }));
      await drawer(t).locator('h2', { hasText: 'Without unknown' }).waitFor();
      await box('plan-foreign').click();
      await until(() => pending.length === 3, 'foreign after replan uses the re-plan request');
      assert.deepEqual(pending.map(([a]) => [a.includeUnknown, a.replaceForeign, a.skipRequires]), [
        [true, ['ext:reapack'], []],
        [false, ['ext:reapack'], []],
        [false, [], []],
      ]);
      await assertClean(t);
    });
  });

  test('two quick re-plan toggles: only the answer of the second request is shown', async () => {
    const { pending, command } = heldAnswers();
    const commands = commandsWith({ plan_update_all: command });
    await withPage({ commands }, async (t) => {
      await t.page.evaluate(async () => {
        const { showPlan } = await import('/js/plan.js');
        const api = await import('/js/api.js');
        const replan = { label: 'Include unknown', tip: 't', value: false, make: (v, sel) => api.planUpdateAll('standard', v, sel) };
        showPlan((sel) => replan.make(replan.value, sel), { replan });
      });
      await until(() => pending.length === 1, 'first');
      pending[0][1].resolve(planView({ title: 'A' }));
      const sw = drawer(t).locator('input[data-change="plan-replan"]');
      await sw.click();
      await until(() => pending.length === 2, 'second');
      // While loading the switch is gone; toggling again goes through the page's handler directly.
      await t.page.evaluate(async () => {
        const input = document.createElement('input');
        input.type = 'checkbox';
        input.dataset.change = 'plan-replan';
        input.checked = false;
        document.querySelector('#drawer').append(input);
        input.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await until(() => pending.length === 3, 'third');
      pending[2][1].resolve(planView({ title: 'Third' }));
      await drawer(t).locator('h2', { hasText: 'Third' }).waitFor();
      pending[1][1].resolve(planView({ title: 'Second' }));
      await t.page.waitForTimeout(50);
      assert.equal(await drawer(t).locator('h2').innerText(), 'Third');
      assert.deepEqual(pending.map(([a]) => a.includeUnknown), [false, true, false]);
      await assertClean(t);
    });
  });

  test('host approval: the new pre-flight replaces the plan; a failure keeps it', async () => {
    let fail = true;
    const blocked = planView({ unapprovedHosts: ['x.example'], hosts: ['x.example'], blocked: 'Downloads from x.example are not approved yet. Approve the host to continue.' });
    const commands = commandsWith({
      plan_action: blocked,
      approve_plan_hosts: () => {
        if (fail) throw { code: 'other', message: `store failed ${HOSTILE}` };
        return { ...blocked, unapprovedHosts: [], blocked: null };
      },
    });
    await withPage({ commands }, async (t) => {
      await show(t);
      const approve = drawer(t).locator('[data-act="plan-approve"]');
      await approve.click();
      await until(() => t.page.locator('.toast.err').count(), 'toast');
      assert.equal(await t.page.locator('.toast.err').innerText(), `store failed ${HOSTILE}`);
      assert.equal(await approve.isDisabled(), false);
      fail = false;
      await approve.click();
      await until(async () => !(await drawer(t).locator('[data-act="plan-apply"]').isDisabled()), 'apply enabled');
      assert.deepEqual(t.callsOf('approve_plan_hosts'), [{ planId: 'p1' }, { planId: 'p1' }]);
      assert.equal(await drawer(t).locator('.dr-warn').count(), 0);
      assert.equal(await t.page.evaluate(() => document.activeElement.dataset.act), 'plan-apply');
      await assertClean(t);
    });
  });
});

describe('runPlan', () => {
  const J = journal({ id: 'j-7', title: `Update ${HOSTILE}` });
  for (const [what, dry, answer, logs, toastText, toastKind] of [
    ['a dry run', true, () => journal({ id: 'dry-1', complete: true, steps: 2, canUndo: false }), ['head Dry run: Update ReaPack — 2 steps, ≈ 1.2 MB', 'ok Dry run finished: 2 steps checked, nothing written.'], 'Dry run finished — nothing was changed.', 'ok'],
    ['a complete run', false, () => J, ['head Update ReaPack — 2 steps, ≈ 1.2 MB', `ok Done: Update ${HOSTILE} (journal j-7)`], `Update ${HOSTILE} — done. Undo is in Activity.`, 'ok'],
    ['a complete run without undo', false, () => ({ ...J, canUndo: false }), ['head Update ReaPack — 2 steps, ≈ 1.2 MB', `ok Done: Update ${HOSTILE} (journal j-7)`], `Update ${HOSTILE} — done.`, 'ok'],
    ['an incomplete run', false, () => ({ ...J, complete: false }), ['head Update ReaPack — 2 steps, ≈ 1.2 MB', `warn Cancelled: Update ${HOSTILE}`], 'Apply cancelled — see Activity.', 'warn'],
    ['a cancelled run', false, () => { throw { code: 'cancelled', message: 'cancelled' }; }, ['head Update ReaPack — 2 steps, ≈ 1.2 MB', 'warn Cancelled: Update ReaPack'], 'Apply cancelled — see Activity.', 'warn'],
    ['a failed run', false, () => { throw { code: 'checksum', message: `checksum mismatch ${HOSTILE}` }; }, ['head Update ReaPack — 2 steps, ≈ 1.2 MB', `err checksum: checksum mismatch ${HOSTILE}`], `checksum mismatch ${HOSTILE}`, 'err'],
  ]) {
    test(`${what}: log lines, toast, reload and onDone`, async () => {
      await withPage({ commands: commandsWith({ plan_action: planView(), apply_plan: answer }) }, async (t) => {
        await show(t, { origin: 'a0' });
        const apply = drawer(t).locator('[data-act="plan-apply"]');
        await apply.waitFor();
        if (dry) await drawer(t).locator('#dryRun').check();
        const before = t.callsOf('list_installs').length;
        await apply.click();
        await until(() => t.page.evaluate(() => window.onDoneGot), 'onDone');
        assert.deepEqual(t.callsOf('apply_plan'), [{ planId: 'p1', dryRun: dry }]);
        const log = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.slice(1).map((e) => `${e.kind} ${e.msg}`));
        assert.deepEqual(log, logs);
        const toast = t.page.locator('.toast').last();
        assert.equal(await toast.innerText(), toastText);
        assert.equal(await toast.getAttribute('class'), `toast ${toastKind}`);
        assert.equal(t.callsOf('list_installs').length, before + 1, 'reloaded once');
        const got = await t.page.evaluate(() => window.onDoneGot);
        assert.equal(got.origin, 'a0');
        assert.equal(await drawer(t).getAttribute('aria-hidden'), 'true');
        assert.equal(await t.page.evaluate(async () => (await import('/js/store.js')).S.run), null);
        await assertClean(t);
      });
    });
  }

  test('a second run while one runs is refused with a toast only; cancel and apply_done', async () => {
    const apply = deferred();
    let cancelFails = false;
    const commands = commandsWith({
      plan_action: planView(),
      apply_plan: () => apply.promise,
      cancel_apply: () => {
        if (cancelFails) throw { code: 'other', message: 'cannot cancel' };
        return null;
      },
    });
    await withPage({ commands }, async (t) => {
      await t.page.evaluate(async (p) => {
        const { runPlan } = await import('/js/plan.js');
        window.first = runPlan(p);
      }, planView());
      const before = t.callsOf('list_installs').length;
      const refused = await t.page.evaluate(async (p) => {
        const { runPlan } = await import('/js/plan.js');
        return (await runPlan(p)) === undefined;
      }, planView({ id: 'p2' }));
      assert.equal(refused, true);
      assert.equal(await t.page.locator('.toast.warn').innerText(), 'Another plan is running.');
      assert.equal(t.callsOf('apply_plan').length, 1);

      // A drawer shown meanwhile cannot apply.
      await show(t);
      const applyBtn = drawer(t).locator('[data-act="plan-apply"]');
      await applyBtn.waitFor();
      assert.equal(await applyBtn.isDisabled(), true);
      assert.equal(await applyBtn.getAttribute('data-tip'), 'Another plan is running');
      await t.page.keyboard.press('Escape');

      await t.page.click('#status [data-act="run-cancel"]');
      await until(() => t.callsOf('cancel_apply').length === 1, 'cancel');
      await until(() => t.page.locator('.toast.warn', { hasText: 'Stopping' }).count(), 'toast');
      cancelFails = true;
      await t.page.click('#status [data-act="run-cancel"]');
      await until(() => t.page.locator('.toast.err').count(), 'error toast');
      assert.equal(await t.page.locator('.toast.err').innerText(), 'cannot cancel');
      await t.emit('apply_done', { planId: 'p1', ok: false, error: { code: 'cancelled', message: `stopped ${HOSTILE}` }, journalId: null });
      apply.reject({ code: 'cancelled', message: 'cancelled' });
      await t.page.evaluate(() => window.first);
      const log = await t.page.evaluate(async () => (await import('/js/store.js')).S.log.slice(1).map((e) => `${e.kind} ${e.msg}`));
      assert.deepEqual(log, [
        'head Update ReaPack — 2 steps, ≈ 1.2 MB',
        'warn Cancel requested — stopping after the current step.',
        `warn apply_done: stopped ${HOSTILE}`,
        'warn Cancelled: Update ReaPack',
      ]);
      assert.equal(t.callsOf('list_installs').length, before + 1);
      await assertClean(t);
    });
  });

  test('a drawer shown while a run ends becomes applicable', async () => {
    const apply = deferred();
    await withPage({ commands: commandsWith({ plan_action: planView({ id: 'p2' }), apply_plan: () => apply.promise }) }, async (t) => {
      await t.page.evaluate(async (p) => {
        window.first = (await import('/js/plan.js')).runPlan(p);
      }, planView());
      await show(t);
      const applyBtn = drawer(t).locator('[data-act="plan-apply"]');
      await applyBtn.waitFor();
      assert.equal(await applyBtn.isDisabled(), true);
      apply.resolve(journal());
      await t.page.evaluate(() => window.first);
      await until(async () => !(await applyBtn.isDisabled()), 'enabled');
      assert.equal(await applyBtn.getAttribute('data-tip'), 'Apply the plan now');
      await assertClean(t);
    });
  });

  test('a failed reload shows an error toast and still ends the run', async () => {
    let reloads = 0;
    const commands = commandsWith({
      apply_plan: journal(),
      list_installs: () => {
        reloads += 1;
        if (reloads > 2) throw { code: 'other', message: 'reload failed' };
        return INSTALLS;
      },
    });
    await withPage({ commands }, async (t) => {
      const r = await t.page.evaluate(async (p) => {
        const { runPlan } = await import('/js/plan.js');
        let ended = false;
        const res = await runPlan(p, { onDone: () => (ended = true) });
        return { ended, journal: res.journal.id };
      }, planView());
      assert.deepEqual(r, { ended: true, journal: '20240501T100000Z-1' });
      assert.ok(await t.page.locator('.toast.err', { hasText: 'reload failed' }).count());
      assert.deepEqual(t.errors, []);
    });
  });

  test('sources_updated replaces the list and redraws the status bar', async () => {
    await withPage({ commands: commandsWith({}) }, async (t) => {
      await t.emit('sources_updated', [{ id: 'a', name: HOSTILE, url: 'https://a', fetchedAt: null, ok: true, error: null, fromCache: false }]);
      assert.match(await t.page.locator('#status .sb-grow').innerText(), /^Sources 1\/1 ok$/);
      assert.equal(await t.page.locator('#status .sb-grow').getAttribute('data-tip'), `${HOSTILE}: ok`);
      await assertClean(t);
    });
  });
});
