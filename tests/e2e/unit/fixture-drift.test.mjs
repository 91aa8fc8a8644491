// The fake bridge's answers must keep the shape of the core's: the key sets of
// the fixtures beside the answers of the real commands through orvn-cmd, on a
// throwaway portable folder. Without a built orvn-cmd the test is skipped.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { APP_INFO, INSTALLS, SETTINGS, componentRow, overviewOf, planView, step } from '../lib/fixtures.mjs';
import { REPO } from '../lib/server.mjs';

const CMD = process.env.ORVN_CMD ?? join(REPO, 'build/tests/tools/orvn-cmd/orvn-cmd');
const missing = existsSync(CMD) ? false : `orvn-cmd is not built (${CMD}); build the project first`;

let home;
let answers;

const keys = (o) => Object.keys(o).sort();

// One session: the catalog and the plans live in its memory.
function session(requests) {
  const input = requests.map((r, id) => JSON.stringify({ id, cmd: r[0], args: r[1] ?? {} })).join('\n');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  const run = spawnSync(CMD, ['--session'], { input: `${input}\n`, env, encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.status, 0, run.stderr);
  const byId = new Map();
  for (const line of run.stdout.split('\n').filter(Boolean)) {
    const msg = JSON.parse(line);
    if (Object.hasOwn(msg, 'id')) byId.set(msg.id, msg);
  }
  return requests.map((_, id) => byId.get(id));
}

before(async () => {
  if (missing) return;
  home = await mkdtemp(join(tmpdir(), 'orvn-drift-'));
  const dir = join(home, 'REAPER Portable');
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'reaper'), '#!/bin/sh\n');
  await chmod(join(dir, 'reaper'), 0o755);
  await writeFile(join(dir, 'reaper.ini'), '[REAPER]\n');
  await writeFile(join(dir, 'reapack.ini'), '[remotes]\nsize=0\n');
  const first = session([['add_install', { dir }], ['list_repos']]);
  const id = first[0].ok?.id;
  const repoId = first[1].ok?.[0]?.id;
  assert.ok(id, JSON.stringify(first[0]));
  const [info, settings, installs, overview, plan] = session([
    ['app_info'],
    ['set_settings', { settings: { ...SETTINGS, offline: true } }],
    ['list_installs'],
    ['overview', { installId: id }],
    // Without a cached catalog the ReaPack-remote plan is the one plan to be had.
    ['plan_repo_to_reapack', { installId: id, repoId }],
  ]);
  answers = { info, settings, installs, overview, plan };
});

after(() => (home ? rm(home, { recursive: true, force: true }) : undefined));

const result = (a) => {
  assert.ok(a && Object.hasOwn(a, 'ok'), JSON.stringify(a));
  return a.ok;
};

test('app_info, settings and installation rows', { skip: missing }, () => {
  assert.deepEqual(keys(result(answers.info)), keys(APP_INFO));
  assert.deepEqual(keys(result(answers.settings)), keys(SETTINGS));
  assert.deepEqual(keys(result(answers.installs)[0]), keys(INSTALLS[0]));
});

test('the overview, its counts, rows and sources', { skip: missing }, () => {
  const real = result(answers.overview);
  const fake = overviewOf(INSTALLS[0]);
  assert.deepEqual(keys(real), keys(fake));
  assert.deepEqual(keys(real.counts), keys(fake.counts));
  assert.deepEqual(keys(real.reaper), keys(componentRow('x', 'x', 'up_to_date')));
  assert.deepEqual(keys(real.install), keys(INSTALLS[0]));
  for (const s of real.sources) assert.deepEqual(keys(s), keys(fake.sources[0]), s.id);
});

test('a plan and its steps', { skip: missing }, () => {
  const real = answers.plan.ok ?? answers.plan.err;
  assert.ok(answers.plan.ok, `plan_action failed: ${JSON.stringify(real)}`);
  assert.deepEqual(keys(real), keys(planView()));
  const fakeStep = keys(step('x', 'y'));
  for (const s of real.steps) for (const k of fakeStep) assert.ok(Object.hasOwn(s, k), `${s.op} lacks ${k}`);
});
