// The backups page of the current installation.
import * as api from '../api.js';
import { curInstall } from '../store.js';
import { esc } from '../util.js';
import { pageHead } from './common.js';

let progress = null;

export function render(main) {
  const cur = curInstall();
  main.innerHTML =
    pageHead(
      'Backups',
      cur ? `Back up and restore ${esc(cur.label)} with one click` : 'Back up and restore this installation with one click',
    ) + '<div class="content pad"></div>';
}

export async function initBackups() {
  await api.on('backup_progress', (p) => {
    if (p?.installId === curInstall()?.id) progress = p;
  });
}

// The last progress of the current installation's backup or restore.
export const backupProgress = () => progress;
