#!/usr/bin/env node
// Render timings of the pages in Debian's Chromium against the fake bridge.
// Each case is measured beside a bare list of the same texts drawn in the same
// run, so the ratio shows what the page adds over the browser's own cost.
//
//   node bench/pages/render.mjs [runs]
//
// A script, not a test: it prints medians (and p95 for per-event work).
import { launchBrowser, openPage } from '../../tests/e2e/lib/browser.mjs';
import { startServer } from '../../tests/e2e/lib/server.mjs';
import { INSTALLS, bootCommands, componentRow, overviewOf, planView, step } from '../../tests/e2e/lib/fixtures.mjs';

const RUNS = Number(process.argv[2]) || 15;

const removal = planView({
  title: 'Remove 2,000 scripts',
  steps: Array.from({ length: 2000 }, (_, i) => step('remove_file', `Remove Scripts/Pack ${i}/script_${i}.lua`)),
  downloadBytes: 0,
  hosts: [],
});
const update = planView({
  title: 'Update 2,000 scripts',
  steps: [
    ...Array.from({ length: 2000 }, (_, i) => step('download', `Download script_${i}.lua`, { host: 'raw.githubusercontent.com', bytes: 4000 })),
    ...Array.from({ length: 2000 }, (_, i) => step('place_file', `Install Scripts/Pack ${i}/script_${i}.lua`)),
    step('state_record', 'Record all'),
  ],
  downloadBytes: 8_000_000,
});

// Runs in the page: draws the plan through the drawer `runs` times, then the
// same step labels as a bare list, and returns both sets of timings (ms,
// layout included).
async function drawerTimes([plan, runs]) {
  const { showPlan, closePlan } = await import('/js/plan.js');
  const drawer = document.querySelector('#drawer');
  const page = [];
  const bare = [];
  const box = document.createElement('div');
  document.body.append(box);
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    await showPlan(async () => plan);
    void drawer.offsetHeight;
    page.push(performance.now() - t0);
    closePlan();
    const t1 = performance.now();
    box.innerHTML = `<ol>${plan.steps.map((s) => `<li>${s.label}</li>`).join('')}</ol>`;
    void box.offsetHeight;
    bare.push(performance.now() - t1);
    box.innerHTML = '';
  }
  box.remove();
  return { page, bare };
}

// Runs in the page: one run, `n` progress events with the log open; each
// event's handling and the layout that follows are timed; then the same log
// texts appended to a bare list, one at a time.
async function progressTimes(n) {
  const { runPlan } = await import('/js/plan.js');
  document.querySelector('#status [data-act="log-toggle"]').click();
  runPlan({ id: 'bench', title: 'Bench', steps: new Array(n).fill({ op: 'place_file' }), downloadBytes: 0 });
  const page = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    window.__orvnEmit('progress', { planId: 'bench', index: i, count: n, percent: Math.floor((i * 100) / n), label: `Install file_${i}.lua`, bytesDone: null, log: `Install file_${i}.lua` });
    void document.body.offsetHeight;
    page.push(performance.now() - t0);
  }
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;height:200px;overflow:auto';
  document.body.append(box);
  const bare = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    box.insertAdjacentHTML('beforeend', `<div>Install file_${i}.lua</div>`);
    if (box.childElementCount > 600) box.firstElementChild.remove();
    box.scrollTop = box.scrollHeight;
    void document.body.offsetHeight;
    bare.push(performance.now() - t0);
  }
  box.remove();
  return { page, bare };
}

// 2,000 extensions and 2,000 of the maker's packages in products of five.
const STATUSES = ['up_to_date', 'update_available', 'not_installed', 'unknown'];
const bigRows = [
  ...Array.from({ length: 2000 }, (_, i) =>
    componentRow(`ext:e${i}`, `Extension ${i}`, STATUSES[i % 4], { description: `Does thing ${i} for items and tracks`, installed: `1.${i}`, online: `1.${i + 1}` }),
  ),
  ...Array.from({ length: 2000 }, (_, i) =>
    componentRow(`pw:p${i}`, `Package ${i}`, STATUSES[i % 3], {
      pellwick: true,
      kind: i % 5 ? 'script' : 'effect',
      group: `g${Math.floor(i / 5)}`,
      groupTitle: `Product ${Math.floor(i / 5)}`,
      description: `Part ${i % 5} of a product`,
    }),
  ),
];

// Runs in the page: first render, a keystroke in the search, Space,
// ArrowDown, a full redraw, scroll frames; beside a bare table of the same
// rows drawn in full.
async function tableTimes([page, runs]) {
  const table = await import('/js/views/table.js');
  const { S, changed } = await import('/js/store.js');
  const main = document.querySelector('#main');
  const rows = table.pageRows(page);
  const t = (fn) => {
    const t0 = performance.now();
    fn();
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  const out = { first: [], key: [], space: [], down: [], full: [], scroll: [], bare: [] };
  const box = document.createElement('div');
  document.body.append(box);
  for (let i = 0; i < runs; i++) {
    out.first.push(t(() => table.render(main, page)));
    const field = document.querySelector('#tblSearch');
    out.key.push(t(() => { field.value = i % 2 ? 'pack' : 'pa'; field.dispatchEvent(new Event('input', { bubbles: true })); }));
    out.key.push(t(() => { field.value = ''; field.dispatchEvent(new Event('input', { bubbles: true })); }));
    S.ui.detail = rows[3].id;
    out.space.push(t(() => table.onKey({ key: ' ' })));
    out.down.push(t(() => table.onKey({ key: 'ArrowDown' })));
    out.full.push(t(() => changed('ui')));
    out.bare.push(t(() => {
      box.innerHTML = `<table>${rows.map((r) => `<tr><td><input type="checkbox"></td><td>${r.name}<div>${r.description ?? ''}</div></td><td>${r.installed ?? ''}</td><td>${r.online ?? ''}</td><td>${r.status}</td><td><button>Update</button></td></tr>`).join('')}</table>`;
    }));
    box.innerHTML = '';
  }
  // Scroll frames: from a scroll event to the layout after the page's frame work.
  const sc = document.querySelector('#tblScroll');
  for (let i = 0; i < 120; i++) {
    out.scroll.push(
      await new Promise((done) => {
        let t0 = 0;
        const on = () => {
          t0 = performance.now();
          requestAnimationFrame(() => {
            void document.body.offsetHeight;
            done(performance.now() - t0);
          });
        };
        const max = Math.max(1, sc.scrollHeight - sc.clientHeight);
        let to = Math.round(((i * 0.37) % 1) * max);
        if (Math.abs(to - sc.scrollTop) < 2) to = Math.round((to + max / 2) % max);
        sc.addEventListener('scroll', on, { once: true });
        setTimeout(() => done(Number.NaN), 2000);
        sc.scrollTop = to;
      }),
    );
  }
  box.remove();
  return out;
}

async function editorTimes(runs) {
  const { S, changed } = await import('/js/store.js');
  location.hash = '#/profiles';
  await new Promise((r) => setTimeout(r, 50));
  const out = { page: [], bare: [] };
  const box = document.createElement('div');
  document.body.append(box);
  const n = S.ov.components.length;
  for (let i = 0; i < runs; i++) {
    S.ui.profEdit = { id: null, name: '', components: [], theme: false };
    let t0 = performance.now();
    changed('ui');
    void document.body.offsetHeight;
    out.page.push(performance.now() - t0);
    t0 = performance.now();
    box.innerHTML = S.ov.components.map((r) => `<label><input type="checkbox">${r.name}</label>`).join('');
    void document.body.offsetHeight;
    out.bare.push(performance.now() - t0);
    box.innerHTML = '';
  }
  box.remove();
  return { ...out, n };
}

// Runs in the page: the dashboard drawn in full; then the browse tab with
// 2,000 accumulated rows redrawn by a star click, and an answer of 100 rows
// drawn. Beside a bare table of the same rows.
async function dashAndBrowseTimes(runs) {
  const { S, changed } = await import('/js/store.js');
  const t = (fn) => {
    const t0 = performance.now();
    fn();
    void document.body.offsetHeight;
    return performance.now() - t0;
  };
  const box = document.createElement('div');
  document.body.append(box);
  const bare = (rows) =>
    t(() => {
      box.innerHTML = `<table>${rows.map((r) => `<tr><td>${r.name}<div>${r.description ?? ''}</div></td><td>${r.installed ?? ''}</td><td>${r.online ?? ''}</td><td>${r.status}</td></tr>`).join('')}</table>`;
    });
  const out = { dash: [], star: [], answer: [], bareDash: [], bareBrowse: [] };
  location.hash = '#/dashboard';
  await new Promise((r) => setTimeout(r, 50));
  for (let i = 0; i < runs; i++) {
    out.dash.push(t(() => changed('ui')));
    out.bareDash.push(bare(S.ov.components));
    box.innerHTML = '';
  }
  const repos = await import('/js/views/repos.js');
  location.hash = '#/repos';
  await new Promise((r) => setTimeout(r, 50));
  const r = repos.R();
  while (r.loading) await new Promise((ok) => setTimeout(ok, 20));
  for (let k = 0; k < 19; k++) await repos.loadBrowse({ more: true });
  const rows = r.page.rows;
  // The answers are fetched first: what is timed is the drawing that follows
  // them, not the bridge's round trip.
  const api = await import('/js/api.js');
  const key = document.querySelector('#rpContent .star').dataset.key;
  for (let i = 0; i < runs; i++) {
    S.notes = await api.setNote(key, '', i % 2 ? 0 : 3);
    out.star.push(t(() => changed('ui')));
    const answer = await api.browsePackages(S.cur, { text: 'x', repo: '', kind: '', status: '', offset: 0, limit: 100 });
    out.answer.push(t(() => {
      r.page = answer;
      changed('ui');
    }));
    for (let k = 0; k < 20; k++) await repos.loadBrowse({ more: k > 0 });
    out.bareBrowse.push(bare(rows));
    box.innerHTML = '';
  }
  box.remove();
  return { ...out, shown: rows.length };
}

const q = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const fmt = (x) => x.toFixed(2).padStart(8);

function line(name, { page, bare }, p = 0.5, goal = '') {
  const a = q(page, p);
  const b = q(bare, p);
  console.log(`${name.padEnd(44)} page ${fmt(a)} ms   bare ${fmt(b)} ms   ratio ${(a / b).toFixed(2).padStart(6)}   ${goal}`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const t = await openPage(browser, server.url, { commands: { ...bootCommands(), apply_plan: () => new Promise(() => {}) } });
  await t.page.waitForFunction(() => !document.body.classList.contains('booting'));
  console.log(`median of ${RUNS} runs (per-event rows: p95 of 2,000 events)`);
  line('drawer: 2,000-step removal', await t.page.evaluate(drawerTimes, [removal, RUNS]), 0.5, 'goal < 100 ms, ratio ≤ 3');
  line('drawer: 4,001-step update (folded)', await t.page.evaluate(drawerTimes, [update, RUNS]), 0.5, 'goal < 100 ms, ratio ≤ 3');
  line('progress event, log open (p95)', await t.page.evaluate(progressTimes, 2000), 0.95, 'goal < 16 ms');
  await t.close();

  const big = await openPage(browser, server.url, {
    hash: '#/extensions',
    commands: { ...bootCommands(), overview: ({ installId }) => ({ ...overviewOf(INSTALLS.find((i) => i.id === installId)), components: bigRows }) },
  });
  await big.page.waitForFunction(() => !document.body.classList.contains('booting'));
  for (const page of ['extensions', 'pellwick']) {
    await big.page.evaluate((p) => (location.hash = `#/${p}`), page);
    await big.page.waitForTimeout(100);
    const r = await big.page.evaluate(tableTimes, [page, RUNS]);
    const bare = { bare: r.bare };
    console.log(`${page} table, 2,000 rows (bare table of the same rows: ${fmt(q(r.bare, 0.5))} ms)`);
    for (const [k, name] of [['first', 'first render'], ['key', 'keystroke in the search'], ['space', 'Space'], ['down', 'ArrowDown'], ['full', 'full ui redraw']]) {
      line(`  ${name}`, { page: r[k], ...bare }, 0.5, 'goal < 100 ms, ratio ≤ 3');
    }
    const frames = r.scroll.filter((x) => !Number.isNaN(x));
    console.log(`  scroll frame p95 ${fmt(q(frames, 0.95))} ms, max ${fmt(Math.max(...frames))} ms of ${frames.length} frames   goal: no frame over 50 ms`);
  }
  const ed = await big.page.evaluate(editorTimes, RUNS);
  line(`profile editor, ${ed.n} components`, ed, 0.5, 'goal < 100 ms, ratio ≤ 3');
  await big.close();

  // A fake browse over 50,000 packages, answering pages of the query.
  let notes = {};
  const browseAll = ({ query }) => ({
    total: 50000,
    rows: Array.from({ length: Math.min(query.limit, 50000 - query.offset) }, (_, k) => {
      const i = query.offset + k;
      return { id: `pkg:Team/P${i % 97}/s${i}.lua`, name: `Script ${i}`, repo: `Repo ${i % 40}`, category: 'Items', kind: 'script', description: `Does thing ${i}`, online: '1.0', installed: i % 3 ? null : '0.9', status: i % 3 ? 'not_installed' : 'update_available', homepage: null, pinned: false, pellwick: false };
    }),
    repos: Array.from({ length: 40 }, (_, i) => ({ key: `Repo ${i}`, count: 1250 })),
    kinds: [{ key: 'script', count: 50000 }],
    installed: 16667,
    updates: 16667,
  });
  const dash = await openPage(browser, server.url, {
    commands: {
      ...bootCommands(),
      overview: ({ installId }) => ({ ...overviewOf(INSTALLS.find((i) => i.id === installId)), components: bigRows.slice(0, 1992) }),
      browse_packages: browseAll,
      set_note: ({ key, note, rating }) => {
        notes = { ...notes };
        if (!note && !rating) delete notes[key];
        else notes[key] = { note, rating };
        return notes;
      },
    },
  });
  await dash.page.waitForFunction(() => !document.body.classList.contains('booting'));
  const d = await dash.page.evaluate(dashAndBrowseTimes, RUNS);
  line('dashboard, 1,992 components', { page: d.dash, bare: d.bareDash }, 0.5, 'goal < 100 ms, ratio ≤ 3');
  line(`browse, ${d.shown} rows, star click`, { page: d.star, bare: d.bareBrowse }, 0.5, 'goal < 100 ms, ratio ≤ 3');
  line('browse, answer of 100 rows drawn', { page: d.answer, bare: d.bareBrowse }, 0.5, 'goal < 100 ms, ratio ≤ 3');
  await dash.close();
} finally {
  await browser.close();
  await server.close();
}
