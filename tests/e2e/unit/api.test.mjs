// The bridge module under Node with a fake bridge object in the global scope.
import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

const API = '../../../app/ui/js/api.js';
let fresh = 0;
// Each import with its own query is a new module instance with no backend loaded yet.
const freshApi = () => import(`${API}?instance=${++fresh}`);

function fakeBridge(answer = () => null) {
  const sent = [];
  const listeners = {};
  globalThis.__orvn = {
    invoke: (cmd, args) => {
      sent.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: (evt, cb) => {
      listeners[evt] = cb;
      return () => delete listeners[evt];
    },
  };
  return { sent, listeners };
}

afterEach(() => {
  delete globalThis.__orvn;
  delete globalThis.location;
});

test('normError: every rejection becomes {code, message}', async () => {
  const { normError } = await import(API);
  for (const [input, want] of [
    ['plain refusal', { code: 'other', message: 'plain refusal' }],
    [JSON.stringify({ code: 'offline', message: 'x' }), { code: 'offline', message: 'x' }],
    [JSON.stringify({ code: 'offline', message: '' }), { code: 'other', message: '{"code":"offline","message":""}' }],
    [JSON.stringify({ code: 'offline' }), { code: 'other', message: '{"code":"offline"}' }],
    ['"quoted"', { code: 'other', message: '"quoted"' }],
    ['', { code: 'other', message: '' }],
    [{ code: 'not_found', message: 'plan not found' }, { code: 'not_found', message: 'plan not found' }],
    [{ code: 'teapot', message: 'kept' }, { code: 'other', message: 'kept' }],
    [{ message: 'no code' }, { code: 'other', message: 'no code' }],
    [new Error('thrown'), { code: 'other', message: 'thrown' }],
    [{ code: 'offline' }, { code: 'other', message: '[object Object]' }],
    [null, { code: 'other', message: 'null' }],
    [undefined, { code: 'other', message: 'undefined' }],
    [42, { code: 'other', message: '42' }],
  ]) {
    assert.deepEqual(normError(input), want, JSON.stringify(input));
  }
});

describe('with the bridge object', () => {
  test('commands send exactly the arguments the core reads', async () => {
    const { sent } = fakeBridge();
    const api = await freshApi();
    await api.addInstall('/opt/R', '');
    await api.addInstall('/opt/R', 'Mine');
    await api.addRepo('https://x.example/index.xml', '', undefined);
    await api.addRepo('https://x.example/index.xml', 'X', 'yes');
    await api.planAction('i1', 'install', ['ext:a']);
    await api.planAction('i1', 'remove', ['ext:a'], { replaceForeign: ['ext:b'] });
    await api.planUpdateAll('i1');
    await api.planProfile('i1', 'minimal', { skipRequires: ['ext:c'] });
    await api.newInstallPlan('standard', null, ['reaper'], true);
    await api.applyPlan('p1');
    await api.restoreBackup('i1', 'b.zip');
    await api.setPinned('i1', 'ext:a', 1);
    await api.refreshSources();
    await api.appInfo();
    assert.deepEqual(sent, [
      ['add_install', { dir: '/opt/R' }],
      ['add_install', { dir: '/opt/R', label: 'Mine' }],
      ['add_repo', { url: 'https://x.example/index.xml', name: null, approveHost: false }],
      ['add_repo', { url: 'https://x.example/index.xml', name: 'X', approveHost: true }],
      ['plan_action', { installId: 'i1', action: 'install', ids: ['ext:a'], replaceForeign: [], skipRequires: [] }],
      ['plan_action', { installId: 'i1', action: 'remove', ids: ['ext:a'], replaceForeign: ['ext:b'], skipRequires: [] }],
      ['plan_update_all', { installId: 'i1', includeUnknown: false, replaceForeign: [], skipRequires: [] }],
      ['plan_profile', { installId: 'i1', profileId: 'minimal', replaceForeign: [], skipRequires: ['ext:c'] }],
      ['new_install_plan', { kind: 'standard', dir: null, components: ['reaper'], theme: true, workspace: false }],
      ['apply_plan', { planId: 'p1', dryRun: false }],
      ['restore_backup', { installId: 'i1', backupId: 'b.zip', trustUnverified: false }],
      ['set_pinned', { installId: 'i1', id: 'ext:a', pinned: true }],
      ['refresh_sources', { force: false }],
      ['app_info', {}],
    ]);
    assert.equal(api.isMock(), false);
  });

  test('answers pass through; rejections and throws are normalised', async () => {
    fakeBridge((cmd) => {
      if (cmd === 'list_installs') return Promise.resolve([{ id: 'a' }]);
      if (cmd === 'overview') return Promise.reject(JSON.stringify({ code: 'offline', message: 'x' }));
      if (cmd === 'catalog') return Promise.reject({ code: 'registry', message: 'registry: locked' });
      throw 'bridge: unknown command';
    });
    const api = await freshApi();
    assert.deepEqual(await api.listInstalls(), [{ id: 'a' }]);
    await assert.rejects(api.overview('a'), { code: 'offline', message: 'x' });
    await assert.rejects(api.catalog(), { code: 'registry', message: 'registry: locked' });
    await assert.rejects(api.listRepos(), { code: 'other', message: 'bridge: unknown command' });
  });

  test('events: the handler gets the payload, on() resolves to the unsubscribe function', async () => {
    const { listeners } = fakeBridge();
    const api = await freshApi();
    const got = [];
    const off = await api.on('progress', (p) => got.push(p));
    listeners.progress({ planId: 'p1', index: 0 });
    assert.deepEqual(got, [{ planId: 'p1', index: 0 }]);
    off();
    assert.equal(listeners.progress, undefined);
  });
});

describe('without the bridge object', () => {
  const NO_BRIDGE = { code: 'other', message: 'The connection to the Orvenast core is missing. Restart Orvenast.' };

  test("inside the program's own scheme the call fails and nothing is simulated", async () => {
    globalThis.location = { protocol: 'orvn:' };
    const api = await freshApi();
    await assert.rejects(api.init(), NO_BRIDGE);
    await assert.rejects(api.listInstalls(), NO_BRIDGE);
    assert.equal(api.isMock(), false);
  });

  test('a bridge object without invoke counts as missing', async () => {
    globalThis.__orvn = { listen() {} };
    const api = await freshApi();
    await assert.rejects(api.appInfo(), NO_BRIDGE);
  });

  test('a bridge that appears later is used by the next call', async () => {
    globalThis.location = { protocol: 'orvn:' };
    const api = await freshApi();
    await assert.rejects(api.appInfo(), NO_BRIDGE);
    fakeBridge(() => 'ok');
    assert.equal(await api.appInfo(), 'ok');
  });
});
