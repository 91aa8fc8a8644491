// The pages at the size the program opens with (1280 px wide) and at 1100 px:
// what a cell holds can be read, no table runs wider than its page, and the
// controls that change something tell focus from choice. Also the reloads
// that keep a list from showing what was read before a change.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserSession, screenshot } from '../lib/browser.mjs';
import { INSTALLS, SETTINGS, SOURCES, bootCommands, componentRow, journal, overviewOf, packageRow, planView } from '../lib/fixtures.mjs';
import { assertClean, deferred, until } from '../lib/checks.mjs';

const session = browserSession();

const WIDTHS = [1280, 1100];
const HEIGHT = 800;

// Names as the real ReaTeam and community indexes give them: long, and alike
// in their first words.
const LONG_NAMES = [
  'amagalma_Move edit cursor to closest item edge in project',
  'amagalma_Move edit cursor to next visible grid line',
  '80icio Floating FX windows - toggle visibility of all',
  'X-Raym_Export markers as YouTube timecode for video description',
  'Lokasenna_Radial Menu - set up and run',
];

const pkg = (i, extra) =>
  packageRow(`pkg:ReaTeam Scripts/Items/s${i}.lua`, LONG_NAMES[i % LONG_NAMES.length], {
    repo: 'ReaTeam Extensions',
    category: 'Items Editing',
    description: 'Moves the edit cursor to the nearest edge of the items that are selected',
    online: '1.2.10',
    ...extra,
  });

// Every combination of the row's controls, the widest (web page, update and
// removal) among them, and kind labels of two words.
const BROWSE_ROWS = [
  pkg(0, { homepage: 'https://forum.example/t/1', installed: '1.2.9', status: 'update_available' }),
  pkg(1, { homepage: 'https://forum.example/t/2' }),
  pkg(2, { installed: '1.2.10', status: 'up_to_date', kind: 'project_template' }),
  pkg(3, { installed: '0.9.8beta3', online: '0.9.8beta3', status: 'newer_than_online', kind: 'lang_pack' }),
  pkg(4, { installed: '?', status: 'unknown', kind: 'extension', pinned: true }),
  pkg(5, { installed: '2.0', status: 'foreign', kind: 'web_interface', repo: 'Pellwick ReaScripts', pellwick: true }),
  // Enough rows for the list to scroll, as a real one does.
  ...Array.from({ length: 24 }, (_, k) => pkg(6 + k)),
];

const browse = (rows) => () => ({
  total: rows.length,
  rows,
  repos: [{ key: 'ReaTeam Extensions', count: rows.length }],
  kinds: [{ key: 'script', count: rows.length }],
  installed: 4,
  updates: 1,
});

const NOTES = { [`pkg:${BROWSE_ROWS[0].id}`]: { note: 'works on the drum bus', rating: 4 } };

const ext = (id, name, status, extra) => componentRow(`ext:${id}`, name, status, extra);
const pw = (id, name, status, extra) => componentRow(`pw:${id}`, name, status, { pellwick: true, kind: 'script', ...extra });

// Status cells with all their parts: the pin and owner marks and the
// "files missing" badge beside the longest short labels.
const COMPONENTS = [
  ext('sws', 'SWS/S&M extension', 'up_to_date', { installed: '2.14.0.3', online: '2.14.0.3', missingFiles: true, essential: true }),
  ext('imgui', 'ReaImGui: ReaScript binding for Dear ImGui', 'unknown', { installed: '?', online: '0.9.3', missingFiles: true }),
  ext('js', 'js_ReaScriptAPI', 'update_available', { installed: '1.301', online: '1.310', pinned: true }),
  ext('own', 'Owned extension', 'foreign', { installed: null, online: '3.0', owner: 'Other Pack' }),
  ext('new', 'Newer one', 'newer_than_online', { installed: '2.1', online: '2.0', missingFiles: true }),
  ext('up', 'Outdated one', 'update_available', { installed: '1.0', online: '1.1', missingFiles: true }),
  pw('m.jsfx', 'Morrow JSFX', 'up_to_date', { kind: 'effect', group: 'morrow', groupTitle: 'Morrow Suite', missingFiles: true }),
  pw('m.lua', 'Morrow script', 'unknown', { installed: '?', group: 'morrow', groupTitle: 'Morrow Suite', missingFiles: true }),
  pw('loose', 'Loose tool', 'update_available', { category: 'Editing/Items', missingFiles: true }),
  componentRow('tpl:a', 'Drum tracking template', 'unknown', { kind: 'project_template', installed: '?', missingFiles: true, pellwick: true }),
  componentRow('tpl:b', 'Vocal bus template', 'update_available', { kind: 'track_template', missingFiles: true, pellwick: true }),
  componentRow('theme:morrowlit', 'Morrowlit', 'up_to_date', { kind: 'theme', installed: '2.0', online: '2.0', pellwick: true }),
];

function overview(inst, extra) {
  return {
    ...overviewOf(inst),
    reaper: componentRow('reaper', 'REAPER', 'up_to_date', { kind: 'reaper', installed: '7.22', online: '7.22', missingFiles: true }),
    components: COMPONENTS,
    ...extra,
  };
}

async function withPage({ width, hash, commands = {}, ready = '#main .content' }, fn) {
  await session.run(
    {
      viewport: { width, height: HEIGHT },
      hash,
      commands: {
        ...bootCommands(),
        list_notes: NOTES,
        overview: ({ installId }) => overview(INSTALLS.find((i) => i.id === installId)),
        browse_packages: browse(BROWSE_ROWS),
        ...commands,
      },
    },
    fn,
    `${ready} >> nth=0`,
  );
}

// ---------------------------------------------------------------- measuring in the page

// The text and the controls of each cell matching `selector` that reach past
// the cell's content box: what an ellipsis or the cell's edge cuts away.
function cutCells(selector) {
  const cut = [];
  for (const cell of document.querySelectorAll(selector)) {
    const s = getComputedStyle(cell);
    const box = cell.getBoundingClientRect();
    const left = box.left + parseFloat(s.paddingLeft) - 0.5;
    const right = box.right - parseFloat(s.paddingRight) + 0.5;
    const range = document.createRange();
    range.selectNodeContents(cell);
    const out = [...range.getClientRects()].some(
      (r) => r.width > 0 && (r.left < left || r.right > right || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5),
    );
    const clipped = [cell, ...cell.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible');
    if (out || clipped) cut.push(cell.innerText.replace(/\s+/g, ' ').trim());
  }
  return cut;
}

// The names whose first 24 characters do not all show in their cell.
function cutNames(selector) {
  const cut = [];
  for (const el of document.querySelectorAll(selector)) {
    const text = el.firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, Math.min(24, text.length));
    if (range.getBoundingClientRect().right > el.getBoundingClientRect().right + 0.5) cut.push(text.data);
  }
  return cut;
}

// Width of each column of the table under `selector`, by header class.
function columnWidths(selector) {
  return Object.fromEntries(
    [...document.querySelector(selector).tHead.rows[0].cells].map((th, i) => [th.className.split(' ')[0] || `col${i}`, th.getBoundingClientRect().width]),
  );
}

// The widest line of controls in the cells of `selector`, padding included:
// what the column needs to show them.
function controlsNeed(selector) {
  let need = 0;
  for (const cell of document.querySelectorAll(selector)) {
    // Controls whose boxes share a stretch of height are on one line.
    const lines = [];
    const rects = [...cell.querySelectorAll('button, a')].map((el) => el.getBoundingClientRect()).sort((a, b) => a.top - b.top);
    for (const r of rects) {
      const line = lines.find((l) => r.top < l.bottom - 1 && r.bottom > l.top + 1);
      if (line) Object.assign(line, { left: Math.min(line.left, r.left), right: Math.max(line.right, r.right), bottom: Math.max(line.bottom, r.bottom) });
      else lines.push({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
    }
    const s = getComputedStyle(cell);
    for (const l of lines) need = Math.max(need, l.right - l.left + parseFloat(s.paddingLeft) + parseFloat(s.paddingRight));
  }
  return need;
}

// Whether no element of the page area reaches past its side, and the page
// area does not scroll sideways.
const noSideways = (t, scroller) =>
  t.page.evaluate((sel) => {
    const c = document.querySelector(sel);
    return c.scrollWidth <= c.clientWidth && document.documentElement.scrollWidth <= window.innerWidth;
  }, scroller);

// The distances between the tops of consecutive rows: one value, the one the
// windowing counts with, when no row grew.
const rowPitches = (t, selector) =>
  t.page.locator(selector).evaluateAll((els) => {
    const tops = els.map((e) => e.getBoundingClientRect().top);
    return [...new Set(tops.slice(1).map((top, i) => Math.round(top - tops[i])))];
  });

// ---------------------------------------------------------------- browse

describe('Repositories > Browse packages', () => {
  for (const width of WIDTHS) {
    test(`${width} px: the name has the room, notes and actions what their controls need, nothing runs past the page`, async () => {
      await withPage({ width, hash: '#/repos', ready: '#rpContent tr.row' }, async (t) => {
        await screenshot(t.page, `widths-browse-${width}`);
        assert.ok(await noSideways(t, '#rpContent'), 'the table stays within the page');
        assert.deepEqual(await t.page.evaluate(cutNames, '#rpContent tr.row .nt-name'), [], 'the first 24 characters of each name show');
        const cols = await t.page.evaluate(columnWidths, '#rpContent .rp-grid');
        const widest = Object.entries(cols).sort((a, b) => b[1] - a[1])[0][0];
        assert.equal(widest, 'c-name', `the package column is the widest: ${JSON.stringify(cols)}`);
        for (const [col, cells] of [['rp-c-nt', 'td.nt'], ['c-act', 'td.c-act']]) {
          const need = await t.page.evaluate(controlsNeed, `#rpContent tr.row ${cells}`);
          assert.ok(cols[col] >= need - 0.5 && cols[col] <= need + 16, `${col}: ${cols[col]} px for controls that need ${need} px`);
        }
        assert.deepEqual(await t.page.evaluate(cutCells, '#rpContent tr.row td:not(.c-name)'), [], 'every other cell shows all it holds');
        assert.deepEqual(await rowPitches(t, '#rpContent tr.row'), [52], 'rows keep the height the windowing counts with');
        await assertClean(t);
      });
    });
  }
});

describe('Repositories > Repositories', () => {
  const repo = (id, extra) => ({
    id,
    name: `Repo ${id}`,
    url: `https://raw.githubusercontent.com/${id}/reapack-${id}/main/index.xml`,
    host: 'raw.githubusercontent.com',
    enabled: true,
    origin: 'reapack',
    removable: false,
    approved: true,
    packages: 1234,
    ok: true,
    error: null,
    fetchedAt: null,
    ...extra,
  });
  // Built-in ("always on"), not in ReaPack ("Add to ReaPack"), unreadable,
  // not approved, off, and one added here with its remove button.
  const LIST = [
    repo('pellwick', { name: 'Pellwick ReaScripts', origin: 'builtin' }),
    repo('team', { name: 'ReaTeam Extensions', origin: 'builtin' }),
    repo('mpl', { name: 'MPL Scripts', ok: false, error: 'HTTP 404' }),
    repo('code', { name: 'Code Scripts', host: 'code.example', approved: false, origin: 'user', removable: true }),
    repo('off', { name: 'Switched off', enabled: false }),
  ];
  for (const width of WIDTHS) {
    test(`${width} px: every cell shows what it holds, and the table stays within the page`, async () => {
      const commands = { list_repos: LIST, reapack_repo_ids: { available: true, ids: ['mpl', 'off'] } };
      await withPage({ width, hash: '#/repos/list', commands, ready: '#rpContent .rp-list tr.row' }, async (t) => {
        await screenshot(t.page, `widths-repos-list-${width}`);
        assert.ok(await noSideways(t, '#rpContent'), 'the table stays within the page');
        assert.deepEqual(await t.page.evaluate(cutCells, '#rpContent .rp-list tr.row td'), [], 'every cell shows all it holds');
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- status cells

describe('status cells of component tables and Needs attention', () => {
  for (const width of WIDTHS) {
    test(`${width} px: whole status texts, marks and "files missing" badges`, async () => {
      await withPage({ width, hash: '#/extensions', ready: '#tblContent tr.row' }, async (t) => {
        // The panel as a user opens it: beside the table at 1280 px, over it at 1100 px.
        await t.page.click('#tblContent tr.row >> nth=1 >> td.c-name');
        await t.page.locator('#detail .dt').waitFor();
        await screenshot(t.page, `widths-extensions-${width}`);
        for (const [hash, cells, rows, rowH] of [
          ['#/extensions', '#tblContent td.c-st', '#tblContent tbody tr:not(.spc)', 34],
          ['#/pellwick', '#tblContent td.c-st', '#tblContent tbody tr:not(.spc)', 34],
          ['#/dashboard', '#attScroll td.m-st', '#attScroll tr.mrow', 32],
          // Template rows are all drawn, so they may grow; their actions are checked too.
          ['#/theme', '.tpl :is(td.m-st, td.m-act)', '.tpl tr.mrow', null],
        ]) {
          await t.page.evaluate((h) => (location.hash = h), hash);
          await t.page.locator(cells).first().waitFor();
          if (hash !== '#/extensions') await screenshot(t.page, `widths-${hash.slice(2)}-${width}`);
          const badges = await t.page.locator(`${cells} .st.err`).count();
          assert.ok(badges >= 1, `${hash}: "files missing" badges drawn`);
          assert.deepEqual(await t.page.evaluate(cutCells, cells), [], `${hash}: status cells show all they hold`);
          if (rowH === null) continue;
          const pitches = await rowPitches(t, rows);
          assert.ok(pitches.length && pitches.every((p) => p === rowH), `${hash}: rows keep the height the windowing counts with: ${pitches}`);
        }
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- page heads

describe('page subtitles and search placeholders', () => {
  // The text width of an input's placeholder against the room inside it.
  const placeholderFits = (input) => {
    const s = getComputedStyle(input);
    const c = document.createElement('canvas').getContext('2d');
    c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const room = input.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    return c.measureText(input.placeholder).width <= room;
  };
  for (const width of WIDTHS) {
    test(`${width} px: subtitles fit or wrap, placeholders fit`, async () => {
      await withPage({ width, hash: '#/repos' }, async (t) => {
        for (const hash of ['#/repos', '#/repos/list', '#/extensions', '#/pellwick', '#/dashboard', '#/activity', '#/settings/about']) {
          await t.page.evaluate((h) => (location.hash = h), hash);
          await t.page.waitForFunction((h) => location.hash === h && document.querySelector('#main .pagehead'), hash);
          await t.page.evaluate(() => document.fonts.ready);
          const cut = await t.page.evaluate(() =>
            [...document.querySelectorAll('#main .ph-title > *')].filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.innerText),
          );
          assert.deepEqual(cut, [], `${hash}: the page head shows its texts whole`);
          const search = t.page.locator('#main .page-search');
          if (await search.count()) assert.ok(await search.evaluate(placeholderFits), `${hash}: the placeholder fits its field`);
        }
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- setup assistant

// A colour whose green part stands out: the accent and its muted shades.
const greenish = (css) => {
  const [r, g, b] = (css.match(/[\d.]+/g) ?? []).map(Number);
  return g - Math.max(r, b) > 20;
};

describe('setup assistant, Location step', () => {
  for (const width of WIDTHS) {
    test(`${width} px: a relative folder is flagged there and Next waits for an absolute one`, async () => {
      await withPage({ width, commands: { ...bootCommands([]), catalog: [] }, ready: '#wzDir' }, async (t) => {
        const wiz = t.page.locator('#wizard');
        const next = wiz.locator('[data-act="wz-next"]');
        const hint = wiz.locator('.wdir .hint');
        for (const [typed, ok] of [
          ['my reaper', false],
          ['./REAPER', false],
          ['~/REAPER', false],
          ['/home/ada/REAPER Portable', true],
          ['  /srv/r  ', true],
          ['', false],
        ]) {
          await wiz.locator('#wzDir').fill(typed);
          assert.equal(await next.isDisabled(), !ok, `Next for "${typed}"`);
          if (typed.trim() && !ok) assert.match(await hint.innerText(), /full path/i, `flagged: "${typed}"`);
          else assert.doesNotMatch(await hint.innerText(), /full path/i, `not flagged: "${typed}"`);
          assert.equal(await t.page.evaluate(() => document.activeElement.id), 'wzDir', 'typing keeps the focus');
        }
        await wiz.locator('#wzDir').fill('my reaper');
        assert.equal(await hint.evaluate((e) => getComputedStyle(e).color), 'rgb(224, 138, 30)', 'the flag is amber');
        await screenshot(t.page, `widths-wizard-relative-${width}`);
        await next.click({ force: true });
        assert.equal(await wiz.locator('.wbody h2').innerText(), 'Where should REAPER be set up?', 'Next does not leave the step');
        await assertClean(t);
      });
    });

    test(`${width} px: the focused card does not look chosen`, async () => {
      await withPage({ width, commands: { ...bootCommands([]), catalog: [] }, ready: '#wzDir' }, async (t) => {
        const cards = t.page.locator('#wizard .opt');
        // The keyboard walks to the Standard card while Portable is chosen.
        await t.page.locator('#wzDir').focus();
        await t.page.keyboard.press('Shift+Tab');
        await t.page.keyboard.press('Shift+Tab');
        const looks = await cards.evaluateAll((els) =>
          els.map((e) => {
            const s = getComputedStyle(e);
            return {
              title: e.querySelector('.ot').innerText,
              chosen: e.classList.contains('on'),
              focused: e.matches(':focus-visible'),
              colours: [s.borderTopColor, s.outlineStyle === 'none' ? null : s.outlineColor, s.boxShadow, s.backgroundColor].filter(Boolean),
              dot: getComputedStyle(e, '::before').backgroundColor,
            };
          }),
        );
        const focused = looks.find((l) => l.focused);
        const chosen = looks.find((l) => l.chosen);
        assert.equal(focused?.title, 'Standard', JSON.stringify(looks));
        assert.equal(chosen.title, 'Portable');
        const green = focused.colours.flatMap((c) => c.match(/rgba?\([^)]*\)/g) ?? []).filter(greenish);
        assert.deepEqual(green, [], `the focused card shows no accent: ${JSON.stringify(focused)}`);
        assert.equal(greenish(focused.dot), false, 'its dot stays hollow');
        assert.ok(greenish(chosen.colours[0]) && greenish(chosen.dot), 'the chosen card keeps its accent');
        await screenshot(t.page, `widths-wizard-focus-${width}`);
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- column widths

describe('column widths a user sets', () => {
  for (const width of WIDTHS) {
    test(`${width} px: kept by column across a sort change and a redraw`, async () => {
      await withPage({ width, hash: '#/extensions', ready: '#tblContent tr.row' }, async (t) => {
        const heads = () => t.page.evaluate(() => [...document.querySelectorAll('#tblContent thead th')].map((th) => Math.round(th.getBoundingClientRect().width)));
        const before = await heads();
        const handle = await t.page.locator('#tblContent thead th.c-name .col-rz').boundingBox();
        await t.page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
        await t.page.mouse.down();
        await t.page.mouse.move(handle.x + handle.width / 2 - 60, handle.y + handle.height / 2, { steps: 4 });
        await t.page.mouse.up();
        const set = await heads();
        assert.ok(Math.abs(set[1] - (before[1] - 60)) <= 2, `dragged: ${before} → ${set}`);
        for (const key of ['status', 'status', 'name']) {
          await t.page.click(`#tblContent [data-act="tbl-sort"][data-key="${key}"]`);
          assert.deepEqual(await heads(), set, `after sorting by ${key}`);
        }
        await t.page.evaluate(() => (location.hash = '#/dashboard'));
        await t.page.locator('#hub').waitFor();
        await t.page.evaluate(() => (location.hash = '#/extensions'));
        await t.page.locator('#tblContent tr.row').first().waitFor();
        assert.deepEqual(await heads(), set, 'after the page is drawn again');
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- activity after a run

describe('Activity after a run', () => {
  for (const width of WIDTHS) {
    test(`${width} px: the list is read again before the toast of a run and of an undo`, async () => {
      const sources = deferred();
      const apply = deferred();
      let phase = 'before';
      const listed = {
        before: [],
        // The journal as it is written while the run goes on.
        running: [journal({ id: 'j7', title: 'Update js_ReaScriptAPI', steps: 7, complete: false })],
        after: [journal({ id: 'j7', title: 'Update js_ReaScriptAPI', steps: 7, complete: true })],
        undone: [journal({ id: 'j7', title: 'Update js_ReaScriptAPI', steps: 7, complete: true, undone: true, canUndo: false })],
      };
      const commands = {
        // A source check at start answers while the plan runs, and reads the
        // page state then.
        get_settings: { ...SETTINGS, checkOnStart: true },
        refresh_sources: () => sources.promise,
        list_journals: () => listed[phase],
        plan_action: planView({ title: 'Update js_ReaScriptAPI' }),
        apply_plan: () => {
          phase = 'running';
          return apply.promise;
        },
        undo_journal: () => {
          phase = 'undone';
          return { reverted: 7, skipped: [] };
        },
      };
      await withPage({ width, hash: '#/extensions', commands, ready: '#tblContent tr.row' }, async (t) => {
        await t.page.click('#tblContent tr.row [data-act="row-do"][data-v="update"]');
        await t.page.click('#drawer [data-act="plan-apply"]');
        await until(() => phase === 'running', 'the run');
        await t.page.evaluate(() => (location.hash = '#/activity'));
        sources.resolve(SOURCES);
        await t.page.locator('#main .jtab', { hasText: 'stopped' }).waitFor();
        await t.page.evaluate(() => {
          window.__atToast = [];
          new MutationObserver((ms) => {
            for (const m of ms) {
              for (const n of m.addedNodes) {
                if (n.classList?.contains('toast')) window.__atToast.push([n.innerText, document.querySelector('#main .jtab')?.innerText ?? '']);
              }
            }
          }).observe(document.getElementById('toasts'), { childList: true });
        });
        phase = 'after';
        apply.resolve({ id: 'j7', title: 'Update js_ReaScriptAPI', complete: true, canUndo: true, steps: 7 });
        const atToast = (n) => until(() => t.page.evaluate((k) => window.__atToast[k] ?? null, n), `toast ${n + 1}`);
        const [toastText, list] = await atToast(0);
        assert.match(toastText, /Update js_ReaScriptAPI — done\./);
        assert.match(list, /\bdone\b/, `the list at the toast: ${list}`);
        assert.doesNotMatch(list, /stopped/);
        await t.page.click('#main [data-act="undo-ask"]');
        await t.page.click('#main [data-act="undo-yes"]');
        const [undoText, undoList] = await atToast(1);
        assert.match(undoText, /^Undone: 7 changes reverted\./);
        assert.match(undoList, /\bundone\b/, `the list at the toast: ${undoList}`);
        await assertClean(t);
      });
    });
  }
});

// ---------------------------------------------------------------- browse after a rebuilt catalog

describe('the browse tab after the catalog was rebuilt', () => {
  for (const width of WIDTHS) {
    test(`${width} px: read again after a check of the sources, "Check now" and a plan that adds a source; not for an unchanged list`, async () => {
      let sources = SOURCES;
      const added = { id: 'x', name: 'X Scripts', url: 'https://x.example/index.xml', fetchedAt: '2024-05-02T10:00:00Z', ok: true, error: null, fromCache: false };
      const commands = {
        overview: ({ installId }) => overview(INSTALLS.find((i) => i.id === installId), { sources }),
        refresh_sources: () => sources,
        list_repos: [{ id: 'x', name: 'X Scripts', url: added.url, host: 'x.example', enabled: true, origin: 'user', removable: true, approved: true, packages: 3, ok: true, error: null, fetchedAt: null }],
        reapack_repo_ids: { available: true, ids: [] },
        plan_repo_to_reapack: planView({ title: 'Add X Scripts to ReaPack' }),
        apply_plan: () => {
          // Applying the plan changes a reapack.ini remote: the catalog the
          // next overview passes through has one more source.
          sources = [...sources, added];
          return { id: 'j1', title: 'Add X Scripts to ReaPack', complete: true, canUndo: true, steps: 1 };
        },
      };
      await withPage({ width, hash: '#/repos', commands, ready: '#rpContent tr.row' }, async (t) => {
        const reads = () => t.callsOf('browse_packages').length;
        const go = async (hash, ready) => {
          await t.page.evaluate((h) => (location.hash = h), hash);
          await t.page.locator(ready).first().waitFor();
        };
        assert.equal(reads(), 1);
        await t.emit('sources_updated', SOURCES);
        await t.page.waitForTimeout(150);
        assert.equal(reads(), 1, 'an unchanged list keeps the rows');

        sources = SOURCES.map((s) => ({ ...s, fetchedAt: '2024-05-03T09:00:00Z' }));
        await t.emit('sources_updated', sources);
        await until(() => reads() === 2, 'a read after the sources were checked');

        sources = sources.map((s) => ({ ...s, fetchedAt: '2024-05-04T09:00:00Z' }));
        await go('#/dashboard', '#hub');
        await t.page.click('[data-act="src-refresh"]');
        await t.page.locator('.toast', { hasText: 'Sources checked.' }).waitFor();
        await go('#/repos', '#rpContent tr.row');
        await until(() => reads() === 3, 'a read after "Check now"');

        await go('#/repos/list', '#rpContent .rp-list [data-act="rp-to-reapack"]');
        await t.page.click('#rpContent [data-act="rp-to-reapack"]');
        await t.page.click('#drawer [data-act="plan-apply"]');
        await t.page.locator('.toast', { hasText: '— done.' }).waitFor();
        await go('#/repos', '#rpContent tr.row');
        await until(() => reads() === 4, 'a read after the catalog gained a source');
        await t.page.waitForTimeout(150);
        assert.equal(reads(), 4, 'one read for one rebuilt catalog');
        await assertClean(t);
      });
    });
  }
});
