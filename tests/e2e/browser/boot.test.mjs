// The skeleton page booting in Chromium under the window's policy, against
// the scripted fake bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshot } from '../lib/browser.mjs';
import { startServer } from '../lib/server.mjs';
import { bootCommands } from '../lib/fixtures.mjs';
import { booted } from '../lib/checks.mjs';

let browser;
let server;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

describe('boot', () => {
  test('boots against the bridge with the exact commands, no console error and no policy violation', async () => {
    const t = await openPage(browser, server.url, { commands: bootCommands() });
    try {
      await booted(t);
      assert.deepEqual(
        t.calls.map((c) => c.cmd).slice(0, 4).sort(),
        ['app_info', 'get_settings', 'list_notes', 'list_profiles'],
      );
      assert.deepEqual(t.calls.slice(4), [
        { cmd: 'list_installs', args: {} },
        { cmd: 'list_installs', args: {} },
        { cmd: 'overview', args: { installId: 'standard' } },
        { cmd: 'list_journals', args: { installId: 'standard' } },
      ]);
      for (const c of t.calls.slice(0, 4)) assert.deepEqual(c.args, {});

      const side = await t.page.locator('#side').innerText();
      assert.match(side, /v1\.4\.4/);
      assert.match(side, /Studio <B>/, 'a label with markup shows as text');
      assert.match(side, /REAPER 7\.19 · 2 updates/);
      assert.match(await t.page.locator('#status').innerText(), /Ready.*REAPER.*2 updates · stable channel.*Sources 1\/2 ok/s);

      // Every face the style sheet declares loads from our own files under font-src 'self'.
      const faces = await t.page.evaluate(async () => {
        await Promise.all([400, 500, 600, 700].map((w) => document.fonts.load(`${w} 13px Inter`)));
        await Promise.all([400, 500].map((w) => document.fonts.load(`${w} 12px "JetBrains Mono"`)));
        return [...document.fonts].map((f) => `${f.family.replaceAll('"', '')} ${f.weight} ${f.status}`).sort();
      });
      assert.deepEqual(faces, [
        'Inter 400 loaded', 'Inter 500 loaded', 'Inter 600 loaded', 'Inter 700 loaded',
        'JetBrains Mono 400 loaded', 'JetBrains Mono 500 loaded',
      ]);
      const images = await t.page.evaluate(() => [...document.images].map((i) => i.complete && i.naturalWidth > 0));
      assert.ok(images.length > 0 && images.every(Boolean), 'images load');

      await screenshot(t.page, 'skeleton');
      assert.deepEqual(await t.violations(), []);
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });

  test('the policy is in force: an inline script is refused and reported', async () => {
    const t = await openPage(browser, server.url, { commands: bootCommands() });
    try {
      await booted(t);
      const ran = await t.page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.body.append(s);
        return window.__inlineRan === true;
      });
      assert.equal(ran, false);
      await t.page.waitForFunction(() => window.__orvnViolations.length > 0);
      assert.deepEqual(await t.violations(), ['script-src-elem inline']);
    } finally {
      await t.close();
    }
  });

  for (const [name, rejection, shown] of [
    ['a plain text', 'bridge: missing argument `x`', 'bridge: missing argument `x`'],
    ['an error record', { code: 'offline', message: 'network: offline mode is on' }, 'network: offline mode is on'],
  ]) {
    test(`a start whose first command fails with ${name} shows the failure`, async () => {
      const commands = {
        ...bootCommands(),
        app_info: () => {
          throw rejection;
        },
      };
      const t = await openPage(browser, server.url, { commands });
      try {
        await booted(t);
        const main = await t.page.locator('#main').innerText();
        assert.match(main, /The app could not start\./);
        assert.ok(main.includes(shown), main);
        assert.deepEqual(t.callsOf('list_installs'), [], 'the boot stops at the failure');
      } finally {
        await t.close();
      }
    });
  }

  test('outside the program without a bridge, a preview that cannot load is named as missing', async () => {
    const t = await openPage(browser, server.url, {
      bridge: false,
      before: (page) => page.route('**/js/mock.js', (r) => r.abort()),
    });
    try {
      await booted(t);
      assert.match(await t.page.locator('#main').innerText(), /The browser preview is not available in this build\./);
      assert.deepEqual(t.calls, []);
    } finally {
      await t.close();
    }
  });

  test('a page the program loaded again after its web process ended says why, once, and keeps its place', async () => {
    const cases = [
      ['crashed', 'The window stopped unexpectedly and was reloaded.'],
      ['memory', 'The window ran out of memory and was reloaded.'],
    ];
    for (const [why, text] of cases) {
      const t = await openPage(browser, server.url, { commands: bootCommands(), hash: `?restored=${why}#/activity` });
      try {
        await booted(t);
        assert.match(await t.page.locator('#toasts').innerText(), new RegExp(text.replaceAll('.', '\\.')), why);
        assert.equal(new URL(t.page.url()).search, '', 'a later reload says nothing');
        assert.equal(new URL(t.page.url()).hash, '#/activity');
        assert.deepEqual(t.errors, []);
      } finally {
        await t.close();
      }
    }
  });

  test('events reach a subscriber as their payload alone', async () => {
    const t = await openPage(browser, server.url, { commands: bootCommands() });
    try {
      await booted(t);
      await t.page.evaluate(async () => {
        const api = await import('/js/api.js');
        window.got = [];
        await api.on('sources_updated', (...a) => window.got.push(a));
      });
      assert.equal(await t.emit('sources_updated', [{ id: 'reaper', ok: true }]), 2, 'the shell listens too');
      assert.deepEqual(await t.page.evaluate(() => window.got), [[[{ id: 'reaper', ok: true }]]]);
    } finally {
      await t.close();
    }
  });
});
