// The page helpers in a booted page: delegation, tooltip, menu, toasts,
// motion and column resizing, driven by real pointer and key input.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launchBrowser, openPage } from '../lib/browser.mjs';
import { startServer } from '../lib/server.mjs';
import { bootCommands } from '../lib/fixtures.mjs';

let browser;
let server;
let t;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function boot() {
  const tab = await openPage(browser, server.url, { commands: bootCommands() });
  await tab.page.waitForFunction(() => !document.body.classList.contains('booting'));
  return tab;
}

// Puts markup into the page area, then runs `setup` in the page, where
// window.ui and window.store are the page's own module instances.
async function stage(html, setup) {
  await t.page.evaluate(async (markup) => {
    window.ui = await import('/js/ui.js');
    window.store = await import('/js/store.js');
    window.hits = [];
    document.querySelector('#main').innerHTML = markup;
  }, html);
  if (setup) await t.page.evaluate(setup);
}

const hits = () => t.page.evaluate(() => window.hits);

beforeEach(async () => {
  t = await boot();
});
afterEach(async () => {
  assert.deepEqual(t.errors, []);
  assert.deepEqual(await t.violations(), []);
  await t.close();
});

describe('delegation', () => {
  test('clicks, input and change reach the handler registered under the element name', async () => {
    await stage(
      `<button id="b1" data-act="hit" data-n="1"><span id="child">child</span></button>
       <button data-act="hit" data-n="2" disabled><span id="in-disabled">x</span></button>
       <span id="b3" data-act="hit" data-n="3" aria-disabled="true">x</span>
       <a id="b4" href="#/elsewhere" data-act="hit" data-n="4">link</a>
       <button id="b5" data-act="nobody">x</button>
       <div id="plain">plain</div>
       <input id="in" data-input="typed"><select id="sel" data-change="picked"><option>a</option><option>b</option></select>`,
      () => {
        window.ui.act('hit', (el) => window.hits.push(el.dataset.n));
        window.ui.onInputOf('typed', (el) => window.hits.push(`input:${el.value}`));
        window.ui.onChangeOf('picked', (el) => window.hits.push(`change:${el.value}`));
      },
    );
    for (const sel of ['#child', '#in-disabled', '#b3', '#b4', '#b5', '#plain']) await t.page.click(sel, { force: true });
    await t.page.fill('#in', 'ab');
    await t.page.selectOption('#sel', 'b');
    assert.deepEqual(await hits(), ['1', '4', 'input:ab', 'change:b']);
    assert.equal(await t.page.evaluate(() => location.hash), '', 'the link did not navigate');
    assert.deepEqual(t.warnings, ['no action nobody']);
    t.warnings.length = 0;
  });
});

describe('tooltip', () => {
  const tipBox = () =>
    t.page.evaluate(() => {
      const tip = document.querySelector('.tip');
      const r = tip.getBoundingClientRect();
      return { on: tip.classList.contains('on'), text: tip.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    });

  // Times are taken inside the page, so a busy machine cannot make the test flaky.
  function watchTip() {
    window.shown = [];
    window.overAt = 0;
    document.addEventListener('pointerover', () => (window.overAt = performance.now()), true);
    new MutationObserver(() => {
      const tip = document.querySelector('.tip');
      if (tip.classList.contains('on')) window.shown.push({ text: tip.textContent, after: performance.now() - window.overAt });
    }).observe(document.querySelector('.tip'), { attributes: true, attributeFilter: ['class'] });
  }

  test('shows 380 ms after the pointer arrives, below its element, above it at the bottom, inside the window at the edge', async () => {
    await stage(
      `<button id="mid" data-tip="Middle tip" style="position:fixed;left:600px;top:200px;width:80px;height:24px">mid</button>
       <button id="low" data-tip="A longer tip near the corner of the window" style="position:fixed;left:0;bottom:0;width:30px;height:20px;z-index:90">low</button>`,
      watchTip,
    );
    await t.page.hover('#mid');
    await t.page.waitForFunction(() => window.shown.length === 1);
    const [first] = await t.page.evaluate(() => window.shown);
    assert.equal(first.text, 'Middle tip');
    assert.ok(first.after >= 379, `shown after ${first.after} ms`);
    let box = await tipBox();
    assert.equal(box.top, 200 + 24 + 7);
    assert.ok(Math.abs((box.left + box.right) / 2 - 640) <= 1, 'centred under the element');

    await t.page.hover('#low');
    await t.page.waitForFunction(() => window.shown.length === 2);
    box = await tipBox();
    const vh = t.page.viewportSize().height;
    assert.ok(Math.abs(box.bottom - (vh - 20 - 7)) < 1, `above the element: ${box.bottom}`);
    assert.equal(box.left, 6, 'kept 6 px inside the window');
  });

  test('nothing shows when the pointer leaves, or the element goes, before the delay', async () => {
    await stage(
      `<button id="mid" data-tip="Tip" style="position:fixed;left:600px;top:200px">mid</button>
       <button id="gone" data-tip="Gone" style="position:fixed;left:600px;top:300px">gone</button>
       <div id="away" style="position:fixed;left:300px;top:400px;width:50px;height:50px"></div>`,
      watchTip,
    );
    await t.page.evaluate(async () => {
      const over = (el) => el.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
      const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
      over(document.querySelector('#mid'));
      await wait(100);
      over(document.querySelector('#away'));
      const gone = document.querySelector('#gone');
      over(gone);
      await wait(100);
      gone.remove();
      await wait(600);
    });
    assert.deepEqual(await t.page.evaluate(() => window.shown), []);
  });

  test('the tooltips setting turns them off', async () => {
    await stage('<button id="mid" data-tip="Tip" style="position:fixed;left:600px;top:200px">mid</button>', () => {
      window.store.S.settings.tooltips = false;
    });
    await t.page.hover('#mid');
    await t.page.waitForTimeout(500);
    assert.equal(await t.page.evaluate(() => document.querySelector('.tip').classList.contains('on')), false);
  });
});

test('context menu: focus on the first enabled item, arrows wrap past disabled items, a click runs and closes', async () => {
  await stage('<button id="anchor" style="position:fixed;left:700px;top:100px;width:40px;height:24px">…</button>', () => {
    const run = (n) => () => window.hits.push(n);
    window.ui.act('noop', () => {});
    window.openIt = () =>
      window.ui.openMenu(document.querySelector('#anchor'), [
        { label: 'Rename <x>', run: run('rename'), hint: 'F2' },
        '-',
        { label: 'Locked', disabled: true, run: run('locked') },
        { label: 'Remove', danger: true, run: run('remove') },
      ]);
  });
  await t.page.evaluate(() => window.openIt());
  const focused = () => t.page.evaluate(() => document.activeElement.querySelector('.ml')?.textContent);
  assert.equal(await focused(), 'Rename <x>');
  const box = await t.page.locator('.menu').boundingBox();
  assert.equal(Math.round(box.x + box.width), 740, "right edge on the anchor's right edge");
  assert.equal(Math.round(box.y), 128);
  await t.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Remove');
  await t.page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'Rename <x>');
  await t.page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'Remove');
  await t.page.click('.menu .mi.danger');
  assert.deepEqual(await hits(), ['remove']);
  assert.equal(await t.page.evaluate(() => window.ui.menuOpen()), false);

  await t.page.evaluate(() => window.openIt());
  await t.page.mouse.click(200, 600);
  assert.equal(await t.page.evaluate(() => window.ui.menuOpen()), false, 'a press outside closes it');
  assert.deepEqual(await hits(), ['remove']);
});

test('toasts show escaped text and leave after their time', async () => {
  await stage('', () => {
    window.ui.toast('<b>saved</b>', 'warn', 1500);
    window.ui.errToast({ code: 'other', message: 'it failed' });
  });
  const toasts = () => t.page.$$eval('#toasts .toast', (els) => els.map((e) => `${e.className}: ${e.textContent}`));
  assert.deepEqual(await toasts(), ['toast warn: <b>saved</b>', 'toast err: it failed']);
  await t.page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 1);
  assert.deepEqual(await toasts(), ['toast err: it failed']);
});

test('motion follows the setting, and the system preference under "system"', async () => {
  const noMotion = (mode) =>
    t.page.evaluate((m) => {
      window.store.S.settings.reducedMotion = m;
      window.ui.applyMotion();
      return document.body.classList.contains('no-motion');
    }, mode);
  await stage('');
  assert.equal(await noMotion('reduced'), true);
  assert.equal(await noMotion('full'), false);
  assert.equal(await noMotion('system'), false);
  await t.page.emulateMedia({ reducedMotion: 'reduce' });
  await t.page.waitForFunction(() => document.body.classList.contains('no-motion'));
  assert.equal(await noMotion('full'), false);
});

describe('column resizing', () => {
  const TABLES = `
    <table class="grid" style="width:600px;border-collapse:collapse"><thead><tr><th>Name</th><th>Version</th><th>Status</th></tr></thead>
      <tbody><tr><td>a</td><td>b</td><td>c</td></tr></tbody></table>
    <table class="itab" id="single"><thead><tr><th>Only</th></tr></thead></table>`;
  const widths = () => t.page.$$eval('table.grid thead th', (ths) => ths.map((th) => th.getBoundingClientRect().width));
  const stored = () => t.page.evaluate(() => JSON.parse(localStorage.getItem('orvn.colw.v1') ?? 'null'));

  async function drag(index, dx) {
    const h = await t.page.locator('table.grid .col-rz').nth(index).boundingBox();
    const x = h.x + h.width / 2;
    const y = h.y + h.height / 2;
    await t.page.mouse.move(x, y);
    await t.page.mouse.down();
    await t.page.mouse.move(x + dx / 2, y);
    await t.page.mouse.move(x + dx, y);
    await t.page.mouse.up();
  }

  test('handles between header cells; a drag moves only the two neighbours, never below 36 px, and is remembered', async () => {
    await stage(TABLES);
    await t.page.waitForFunction(() => document.querySelectorAll('table[data-rz]').length === 2);
    assert.equal(await t.page.locator('table.grid .col-rz').count(), 2);
    assert.equal(await t.page.locator('#single .col-rz').count(), 0);

    const [a, b, c] = await widths();
    await drag(0, 40);
    let w = await widths();
    assert.ok(Math.abs(w[0] - (a + 40)) <= 1 && Math.abs(w[1] - (b - 40)) <= 1 && Math.abs(w[2] - c) <= 1, `${w}`);

    await drag(0, 2000);
    w = await widths();
    assert.ok(Math.abs(w[1] - 36) <= 1, `the right neighbour stops at 36 px: ${w}`);
    await drag(0, -2000);
    w = await widths();
    assert.ok(Math.abs(w[0] - 36) <= 1, `the left column stops at 36 px: ${w}`);
    assert.ok(Math.abs(w.reduce((s, x) => s + x) - 600) <= 1, `the table keeps its width: ${w}`);

    const saved = (await stored())['Name|Version|Status'];
    assert.equal(saved.length, 3);
    assert.ok(saved.every((p) => Number(p.toFixed(2)) === p), `two decimals at most: ${saved}`);

    // A table with the same head drawn again (as after a restart) gets the stored widths.
    await t.page.reload();
    await t.page.waitForFunction(() => !document.body.classList.contains('booting'));
    await stage(TABLES);
    await t.page.waitForFunction(() => document.querySelector('table.grid[data-rz]'));
    const again = await widths();
    assert.ok(again.every((x, i) => Math.abs(x - w[i]) <= 1), `${again} vs ${w}`);

    await t.page.locator('table.grid .col-rz').nth(1).dblclick();
    assert.equal((await stored())['Name|Version|Status'], undefined);
    assert.deepEqual(await widths(), [a, b, c]);
  });
});
