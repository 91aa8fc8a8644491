// The settings subpages, the program-update check and two actions every page
// uses: showing a folder and opening the setup assistant.
import * as api from '../api.js';
import { S, changed } from '../store.js';
import { act, errToast, toast } from '../ui.js';
import { openWizard } from '../wizard.js';
import { esc } from '../util.js';
import { pageHead } from './common.js';

export const SETTINGS_PAGES = [
  { id: 'general', label: 'General', icon: 'general' },
  { id: 'installations', label: 'Installations', icon: 'installs' },
  { id: 'sources', label: 'Sources', icon: 'sources' },
  { id: 'network', label: 'Network', icon: 'network' },
  { id: 'backups', label: 'Backups & Undo', icon: 'backup' },
  { id: 'about', label: 'About', icon: 'about' },
];

// The update check's own state, shown on the About subpage.
const upd = { busy: null, err: null };

export function render(main, sub) {
  const p = SETTINGS_PAGES.find((x) => x.id === sub) ?? SETTINGS_PAGES[0];
  main.innerHTML = pageHead(esc(p.label), '', '', { kicker: 'Settings' }) + '<div class="content pad"></div>';
}

export async function checkAppUpdate(manual) {
  upd.busy = 'check';
  upd.err = null;
  changed('ui');
  try {
    S.update = await api.appUpdateCheck();
    if (S.update?.available && !manual) {
      toast(`Orvenast ${S.update.latest} is available (Settings → About).`, 'ok', 6000);
    } else if (!S.update?.available && manual) {
      toast('You have the newest version.');
    }
  } catch (e) {
    upd.err = e.message;
    if (manual) errToast(e);
  } finally {
    upd.busy = null;
    changed('ui');
  }
}

act('open-path', async (el) => {
  const path = el.dataset.path;
  if (!path) return;
  try {
    await api.openPath(path);
    toast(`Opened ${path}`);
  } catch (e) {
    errToast(e);
  }
});

act('wiz-open', () => openWizard());
