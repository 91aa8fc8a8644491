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
import { bootCommands, planView, step } from '../../tests/e2e/lib/fixtures.mjs';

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
} finally {
  await browser.close();
  await server.close();
}
