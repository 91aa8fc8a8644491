// The dashboard: health, updates and sources of the current installation.
import { curInstall } from '../store.js';
import { esc } from '../util.js';
import { pageHead } from './common.js';

export function render(main) {
  const cur = curInstall();
  main.innerHTML =
    pageHead(esc(cur ? cur.label : 'Dashboard'), '', '', { kicker: 'Dashboard' }) + '<div class="content pad"></div>';
}

// Runs once the dashboard is in the page.
export function after() {}

// Told when a plan run starts or ends.
export function onRun() {}
