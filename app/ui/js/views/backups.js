// The backups page of the current installation: back up, restore, delete,
// and the backup folder. Restoring is the one change of an installation that
// is not planned; the core saves the current state first.
import * as api from '../api.js';
import { S, addLog, changed, curInstall, refreshAll } from '../store.js';
import { act, errToast, toast } from '../ui.js';
import { $, I, esc, fmtBytes, fmtTime, plural } from '../util.js';
import { pageHead } from './common.js';

const BK = { inst: null, data: null, busy: null, prog: null, ask: null, del: null, err: null };
const NUM = new Intl.NumberFormat('en-US');
const num = (n) => NUM.format(Number(n) || 0);

const busy = () => !!BK.busy || !!S.run;

async function load() {
  const id = BK.inst;
  if (id == null) return;
  try {
    const data = await api.listBackups(id);
    if (BK.inst !== id) return;
    BK.data = data;
    BK.err = null;
  } catch (e) {
    if (BK.inst !== id) return;
    BK.err = e?.message ?? String(e);
  }
  changed('ui');
}

// ---------------------------------------------------------------- progress

function known(p) {
  return !!p && Number(p.total) > 0;
}

function pctOf(p) {
  return known(p) ? Math.round((100 * Number(p.done)) / Number(p.total)) : 0;
}

function progText(kind, p) {
  if (kind === 'restore') {
    if (known(p) && p.phase === 'restore') return `Restoring ${num(p.done)} of ${num(p.total)} files · ${pctOf(p)}%`;
    return 'Saving the current state first, then restoring…';
  }
  if (known(p)) {
    return `Backing up ${num(p.done)} of ${num(p.total)} files · ${fmtBytes(p.bytesDone)} of ${fmtBytes(p.bytesTotal)} · ${pctOf(p)}%`;
  }
  return 'Reading the folder…';
}

function progHtml() {
  return (
    '<div class="bk-prog" role="status">' +
    `<span class="pbar big"><i id="bkFill" style="width:${pctOf(BK.prog)}%"></i></span>` +
    `<span id="bkText">${esc(progText(BK.busy, BK.prog))}</span>` +
    '<button type="button" class="btn btn-sm btn-ghost" data-act="bk-cancel" data-tip="Stop and discard the unfinished backup">Cancel</button></div>'
  );
}

function onProgress(p) {
  if (!BK.busy || p?.installId !== S.cur) return;
  BK.prog = p;
  const fill = $('#bkFill');
  const text = $('#bkText');
  if (!fill || !text) return;
  fill.style.width = `${pctOf(p)}%`;
  text.textContent = progText(BK.busy, p);
}

export async function initBackups() {
  await api.on('backup_progress', onProgress);
}

// ---------------------------------------------------------------- drawing

function rowHtml(b) {
  const open = BK.ask === b.id || BK.del === b.id;
  const dis = busy() ? ' disabled' : '';
  const id = `data-id="${esc(b.id)}"`;
  let out =
    `<tr${open ? ' class="is-ask"' : ''}><td class="mono">${esc(fmtTime(b.created))}</td>` +
    `<td><b>${esc(b.label)}</b>` +
    (b.kind === 'pre_restore'
      ? ' <span class="tag amber" data-tip="Made automatically before a restore, so the restore can be reversed">before restore</span>'
      : '') +
    (b.verified
      ? ''
      : ' <span class="tag err" data-tip="Not made by this manager on this computer, or changed since. Restore only if you trust where it came from.">not verified</span>') +
    `<div class="mono small dim bk-file">${esc(b.id)}</div></td>` +
    `<td class="mono" data-tip="${esc(`${fmtBytes(b.bytes)} unpacked`)}">${esc(fmtBytes(b.size))}</td>` +
    `<td class="mono">${num(b.files)}` +
    (Number(b.skipped) > 0
      ? ` <span class="tag amber" data-tip="${esc(`${plural(Number(b.skipped), 'file')} could not be read (locked) and are not in this backup`)}">${num(b.skipped)} skipped</span>`
      : '') +
    '</td><td class="j-act">' +
    `<button type="button" class="btn btn-sm" data-act="bk-restore-ask" ${id} data-tip="Put this backup back (asks first)"${dis}>${I.undo}Restore</button>` +
    `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="bk-del-ask" ${id} aria-label="Delete this backup" data-tip="Delete this backup file"${dis}>${I.trash}</button></td></tr>`;
  if (BK.ask === b.id) {
    const trust = b.verified ? 0 : 1;
    out +=
      `<tr class="ask-row is-ask"><td colspan="5"><div class="confirm${b.verified ? '' : ' warn'}"><div class="ct">${I.undo}Restore the backup from ${esc(fmtTime(b.created))}?</div>` +
      '<p>REAPER has to be closed. Before anything is written, the manager saves the current state as a new backup, so you can go back from this list. ' +
      'Files from the backup replace the ones on disk; files that did not exist in the backup stay where they are.</p>' +
      (b.verified
        ? ''
        : '<p class="bk-trust"><b>Not verified.</b> The manager did not make this file on this computer, or it changed afterwards. A restore writes ' +
          'scripts and plug-ins that REAPER will run. Continue only if you trust where this file came from.</p>') +
      '<div class="ca"><button type="button" class="btn btn-sm btn-ghost" data-act="bk-ask-no" data-tip="Keep things as they are">Cancel</button>' +
      `<button type="button" class="btn btn-sm btn-primary" data-act="bk-restore-yes" ${id} data-trust="${trust}" data-tip="Restore this backup now"${dis}>` +
      `${b.verified ? 'Restore now' : 'Restore anyway'}</button></div></div></td></tr>`;
  } else if (BK.del === b.id) {
    out +=
      `<tr class="ask-row is-ask"><td colspan="5"><div class="confirm"><div class="ct">${I.trash}Delete the backup from ${esc(fmtTime(b.created))}?</div>` +
      `<p>The ZIP file (${esc(fmtBytes(b.size))}) is removed from the backup folder. This cannot be undone.</p>` +
      '<div class="ca"><button type="button" class="btn btn-sm btn-ghost" data-act="bk-ask-no" data-tip="Keep the backup">Keep it</button>' +
      `<button type="button" class="btn btn-sm btn-primary" data-act="bk-del-yes" ${id} data-tip="Delete the file"${dis}>Delete</button></div></div></td></tr>`;
  }
  return out;
}

function listHtml() {
  const d = BK.data;
  if (!d) return BK.err ? '' : '<div class="bk-load"><span class="spin"></span>Reading the backup folder…</div>';
  if (!d.items.length) {
    return (
      `<div class="empty big">${I.archive}<div class="t">No backups yet</div>` +
      '<div>Click “Back up now” to save this installation. Restoring is one click from here.</div></div>'
    );
  }
  return (
    '<table class="jtab bk-tab"><thead><tr><th class="bk-date">Date</th><th>Backup</th><th class="bk-size">Size</th><th class="bk-files">Files</th><th class="bk-act"></th></tr></thead>' +
    `<tbody>${d.items.map(rowHtml).join('')}</tbody></table>` +
    `<p class="hint">${plural(d.items.length, 'backup')} · ${esc(fmtBytes(d.totalBytes))} in total. Dates are shown in your local time.</p>`
  );
}

function dirHtml() {
  const d = BK.data;
  const dis = busy() ? ' disabled' : '';
  return (
    '<div class="bk-dir"><span class="lbl">Backup folder</span>' +
    (d
      ? `<span class="mono bk-path" data-tip="${esc(d.dir)}">${esc(d.dir)}</span>` +
        (d.isDefault ? '<span class="tag">default</span>' : '<span class="tag ok">your folder</span>')
      : '<span class="dim">…</span>') +
    '<span class="row-c end">' +
    `<button type="button" class="btn btn-sm" data-act="bk-dir-pick" data-tip="Choose another folder, for example on a backup drive"${dis}>${I.folder}Change…</button>` +
    (d && !d.isDefault
      ? `<button type="button" class="btn btn-sm btn-ghost" data-act="bk-dir-reset" data-tip="Go back to the default folder"${dis}>Use default</button>`
      : '') +
    `<button type="button" class="btn btn-sm btn-ghost" data-act="bk-dir-open" data-tip="Show the folder in the file manager"${d ? '' : ' disabled'}>${I.external}Open</button>` +
    '</span></div>'
  );
}

export function render(main) {
  const cur = curInstall();
  if (BK.inst !== (cur?.id ?? null)) {
    Object.assign(BK, { inst: cur?.id ?? null, data: null, ask: null, del: null, err: null });
    load();
  }
  const portable = cur?.kind === 'portable';
  main.innerHTML =
    pageHead(
      'Backups',
      cur ? `Back up and restore ${esc(cur.label)} with one click` : 'Back up and restore this installation with one click',
    ) +
    '<div class="content pad"><div class="bk-hero">' +
    `<button type="button" class="btn btn-primary bk-go" data-act="bk-create" data-tip="Save this installation as a ZIP file in the backup folder"` +
    `${busy() || !cur || cur.missing ? ' disabled' : ''}>${I.archive}Back up now</button><div class="bk-scope"><b>` +
    (portable
      ? 'Everything in the REAPER folder: program, settings, scripts, effects, themes and extensions.'
      : 'Everything in REAPER’s data folder: settings, key maps, scripts, effects, themes and extensions. The REAPER program itself can be reinstalled any time.') +
    '</b> The manager’s own journal and cache are left out. Dated, sized and kept until you delete them.' +
    (cur?.running
      ? `<div class="amber">${I.warn}REAPER is running. Close it for a complete backup; a restore needs it closed.</div>`
      : '') +
    '</div></div>' +
    (BK.busy ? progHtml() : '') +
    dirHtml() +
    (BK.err ? `<div class="banner warn">${I.warn}<span>${esc(BK.err)}</span></div>` : '') +
    listHtml() +
    '</div>';
}

// ---------------------------------------------------------------- actions

async function run(kind, call) {
  BK.busy = kind;
  BK.prog = null;
  BK.ask = null;
  BK.del = null;
  changed('ui');
  try {
    return { value: await call() };
  } catch (e) {
    return { error: e };
  } finally {
    BK.busy = null;
    BK.prog = null;
  }
}

act('bk-create', async () => {
  if (busy() || S.cur == null) return;
  const inst = S.cur;
  const { value: b, error } = await run('backup', () => api.createBackup(inst));
  if (b) {
    const size = fmtBytes(b.size);
    const skipped = Number(b.skipped) || 0;
    addLog('head', `Backup saved: ${b.id} (${size}, ${plural(Number(b.files) || 0, 'file')})`);
    toast(`Backup saved · ${size}${skipped ? ` · ${plural(skipped, 'file')} skipped (locked)` : ''}`, skipped ? 'warn' : 'ok');
  } else if (error?.code === 'cancelled') toast('Backup cancelled. Nothing was saved.', 'warn');
  else errToast(error);
  await load();
});

act('bk-cancel', async () => {
  try {
    await api.cancelApply();
  } catch (e) {
    errToast(e);
  }
});

act('bk-restore-ask', (el) => {
  BK.ask = el.dataset.id;
  BK.del = null;
  changed('ui');
});

act('bk-del-ask', (el) => {
  BK.del = el.dataset.id;
  BK.ask = null;
  changed('ui');
});

act('bk-ask-no', () => {
  BK.ask = null;
  BK.del = null;
  changed('ui');
});

act('bk-restore-yes', async (el) => {
  if (busy() || S.cur == null) return;
  const inst = S.cur;
  const id = el.dataset.id;
  const trust = el.dataset.trust === '1';
  const { value: r, error } = await run('restore', () => api.restoreBackup(inst, id, trust));
  if (r) {
    const failed = Array.isArray(r.failed) ? r.failed : [];
    addLog('head', `Restore: ${plural(Number(r.restored) || 0, 'file')} written from ${id}; safety backup ${r.safety?.id ?? '—'}`);
    for (const f of failed) addLog('warn', `not restored: ${f}`);
    if (failed.length) toast(`Restored with ${plural(failed.length, 'file')} not written — see the log.`, 'warn');
    else toast(`Restored ${plural(Number(r.restored) || 0, 'file')}. The state before is saved as a backup.`);
    try {
      await refreshAll();
    } catch (e) {
      errToast(e);
    }
  } else if (error?.code === 'cancelled') {
    toast('Restore cancelled. Some files may already be restored; the safety backup holds the earlier state.', 'warn', 7000);
  } else errToast(error);
  await load();
});

act('bk-del-yes', async (el) => {
  if (busy() || S.cur == null) return;
  try {
    await api.deleteBackup(S.cur, el.dataset.id);
    BK.del = null;
    toast('Backup deleted.');
  } catch (e) {
    errToast(e);
  }
  await load();
});

// The folder changes at once, outside the settings draft: the settings last
// saved go back with only the folder replaced.
async function setFolder(dir, done) {
  try {
    S.settings = await api.setSettings({ ...S.settings, backupDir: dir });
    BK.data = null;
    toast(done);
    changed('ui');
  } catch (e) {
    errToast(e);
    return;
  }
  await load();
}

act('bk-dir-pick', async () => {
  if (busy()) return;
  let dir;
  try {
    dir = await api.pickFolder('Choose the folder for REAPER backups');
  } catch (e) {
    errToast(e);
    return;
  }
  if (dir) await setFolder(dir, 'Backup folder changed.');
});

act('bk-dir-reset', () => {
  if (!busy()) setFolder('', 'Using the default backup folder.');
});

act('bk-dir-open', async () => {
  if (!BK.data) return;
  try {
    await api.openPath(BK.data.dir);
  } catch (e) {
    errToast(e);
  }
});
