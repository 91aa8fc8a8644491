// The component tables (REAPER and extensions, the maker's scripts) with
// their detail panel.
import * as api from '../api.js';
import { act, errToast } from '../ui.js';
import { pageHead } from './common.js';

const TITLES = { extensions: 'Extensions', pellwick: "Pellwick's Scripts" };

export function render(main, page) {
  main.innerHTML = pageHead(TITLES[page] ?? 'Extensions', '') + '<div class="content pad"></div>';
}

// A key the table uses (arrows, Space, Enter, Escape) returns true.
export function onKey() {
  return false;
}

act('open-url', async (el) => {
  try {
    await api.openUrl(el.dataset.url);
  } catch (e) {
    errToast(e);
  }
});
