// Row building blocks shared by the component tables, the dashboard, the
// theme page and the repositories page: status badge, version cell, action
// buttons and menu, pins, folders, inline confirmations and reveal.
import * as api from './api.js';
import { S, changed, curInstall, refreshAll, rowById } from './store.js';
import { showPlan } from './plan.js';
import { act, errToast, openMenu, toast } from './ui.js';
import { I, TEMPLATE_KINDS, esc, isInstalled, joinPath, stInfo } from './util.js';

export function pageOf(row) {
  if (!row || row.kind === 'reaper' || row.kind === 'extension') return 'extensions';
  if (TEMPLATE_KINDS.has(row.kind)) return 'theme';
  return row.pellwick ? 'pellwick' : 'extensions';
}

const SHORT = { unknown: 'Version unknown', foreign: 'Other owner', newer_than_online: 'Newer' };

export function statusHtml(row, { short = false } = {}) {
  const st = stInfo(row.status);
  let tip = st.tip;
  if (row.status === 'foreign' && row.owner) tip = `This file belongs to ${row.owner}. Replace takes it over (asks first).`;
  else if (row.status === 'update_available' && row.pinned) tip = `Pinned at ${row.installed}: not included in Update all.`;
  const missing = isInstalled(row) && row.missingFiles;
  if (missing) tip += ' Files are missing on disk — repair reloads them.';
  const label = short && Object.hasOwn(SHORT, row.status) ? SHORT[row.status] : st.label;
  return (
    `<span class="st ${st.cls}" data-tip="${esc(tip)}">${esc(label)}` +
    (row.pinned ? `<span data-tip="Pinned: stays on this version">${I.pin}</span>` : '') +
    (row.status === 'foreign' ? `<span data-tip="${esc(row.owner ?? 'another ReaPack package')}">${I.owner}</span>` : '') +
    '</span>' +
    (missing
      ? ' <span class="st err" data-tip="One or more files of this package are missing on disk. Repair downloads them again.">files missing</span>'
      : '')
  );
}

export function verHtml(v) {
  if (v == null) return '<span class="dim">—</span>';
  if (v === '?') return '<span class="unk-v" data-tip="Present, version unknown">?</span>';
  return esc(v);
}

const btn = (cls, attrs, tip, label) =>
  `<button type="button" class="btn ${cls}" ${attrs} data-tip="${esc(tip)}">${label}</button>`;

export function primaryBtn(row, { small = true, origin = null } = {}) {
  const sm = small ? 'btn-sm' : '';
  const id = `data-id="${esc(row.id)}"`;
  const o = origin ? ` data-origin="${esc(origin)}"` : '';
  switch (row.status) {
    case 'not_installed': {
      const tip = row.group
        ? `Plan the installation of ${row.groupTitle ?? row.name} (the whole product)`
        : `Plan the installation of ${row.name}`;
      return btn(sm, `data-act="row-do" data-v="install" ${id}${o}`, tip, 'Install');
    }
    case 'update_available':
      return row.pinned
        ? btn(`${sm} btn-ghost`, `data-act="row-pin" data-v="unpin" ${id}`, `Pinned at ${row.installed}. Unpin to allow updates.`, 'Unpin')
        : btn(`${sm} btn-upd`, `data-act="row-do" data-v="update" ${id}${o}`, `Plan the update ${row.installed} → ${row.online}`, 'Update');
    case 'unknown':
      return btn(
        sm,
        `data-act="row-adopt" ${id}`,
        'Installed, version unknown: adopt the files as they are, or reinstall the latest version',
        'Adopt…',
      );
    case 'foreign':
      return btn(sm, `data-act="row-replace" ${id}`, `Owned by ${row.owner ?? 'another package'}. Replace asks for confirmation first.`, 'Replace…');
    default:
      return '';
  }
}

export function moreBtn(row) {
  return (
    `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="row-menu" data-id="${esc(row.id)}" ` +
    `data-tip="${esc(`More actions for ${row.name}`)}" aria-label="More actions">${I.more}</button>`
  );
}

export function planFor(action, ids, opts = {}) {
  const inst = S.cur;
  return showPlan((sel) => api.planAction(inst, action, ids, sel), { ...opts, requested: ids });
}

export async function setPin(id, pinned) {
  try {
    await api.setPinned(S.cur, id, pinned);
    await refreshAll();
    toast(pinned ? 'Pinned — Update all skips it.' : 'Unpinned.');
  } catch (e) {
    errToast(e);
  }
}

export function folderOf(row, inst = curInstall()) {
  if (!inst) return null;
  if (row.kind === 'reaper') return inst.programDir ?? inst.resourceDir;
  const first = row.targets?.[0] ?? '';
  const cut = first.lastIndexOf('/');
  return cut > 0 ? joinPath(inst, inst.resourceDir, first.slice(0, cut)) : inst.resourceDir;
}

export const openFolderOf = (row) => openFolder(folderOf(row));

// Shows a folder in the file manager; the core opens only folders it manages.
export async function openFolder(path) {
  if (!path) return;
  try {
    await api.openPath(path);
    toast(`Opened ${path}`);
  } catch (e) {
    errToast(e);
  }
}

// Components of other repositories live on the Repositories page: a revealed
// one opens the package browser searching for its name.
export function reveal(id, kind = null) {
  const row = rowById(id);
  if (row?.thirdParty && !TEMPLATE_KINDS.has(row.kind)) {
    S.ui.repos ??= {};
    S.ui.repos.q = row.name;
    S.ui.repos.page = null;
    delete S.ui.confirm;
    goOrRedraw('repos', 'browse');
    return;
  }
  const page = pageOf(row);
  S.ui.detail = id;
  S.ui.detailOpen = true;
  if (kind) S.ui.confirm = { id, kind, page };
  else delete S.ui.confirm;
  goOrRedraw(page);
}

function goOrRedraw(page, sub = null) {
  const hash = `#/${page}${sub ? `/${sub}` : ''}`;
  if (S.route.page === page && (sub == null || S.route.sub === sub)) changed('ui');
  else location.hash = hash;
}

export function confirmHtml(row) {
  const c = S.ui.confirm;
  if (!c || c.id !== row.id) return '';
  if (c.kind === 'replace') {
    const target = row.targets?.[0] ?? row.name;
    return (
      '<div class="confirm warn" role="alertdialog" aria-label="Replace file">' +
      `<div class="ct">${I.warn}Replace a file owned by another package?</div>` +
      `<p>${esc(target)} currently belongs to <b>${esc(row.owner ?? 'another ReaPack package')}</b>. Replacing installs ` +
      `${esc(row.name)} ${esc(row.online ?? '')} over it and takes the file over; the other package will report it as modified. ` +
      'A backup is made first.</p><div class="ca">' +
      `<button type="button" class="btn btn-sm btn-ghost" data-act="confirm-cancel" data-id="${esc(row.id)}" data-tip="Leave the file as it is">Keep the other package</button>` +
      `<button type="button" class="btn btn-sm btn-primary" data-act="confirm-replace" data-id="${esc(row.id)}" ` +
      'data-tip="Create the plan; nothing is changed before you apply it">Replace — plan it</button></div></div>'
    );
  }
  return (
    '<div class="confirm" role="alertdialog" aria-label="Adopt or reinstall">' +
    `<div class="ct">${I.info}Installed, but the version is unknown</div>` +
    '<p><b>Adopt</b> registers the files: where the index offers a checksum they are verified, files that differ or ' +
    "can't be verified are downloaded fresh — that can overwrite local changes (a backup is made first). " +
    `<b>Reinstall latest</b> installs ${esc(row.online ?? 'the newest version')} over them.</p><div class="ca">` +
    `<button type="button" class="btn btn-sm btn-ghost" data-act="confirm-cancel" data-id="${esc(row.id)}" data-tip="Leave it for now">Not now</button>` +
    `<button type="button" class="btn btn-sm" data-act="confirm-adopt" data-id="${esc(row.id)}" data-tip="Plan: verify what can be checked, reload the rest">Adopt</button>` +
    `<button type="button" class="btn btn-sm btn-primary" data-act="confirm-reinstall" data-id="${esc(row.id)}" ` +
    `data-tip="Plan: install the newest version over the files">Reinstall ${esc(row.online ?? 'latest')}</button></div></div>`
  );
}

// ---------------------------------------------------------------- actions

const rowOf = (el) => rowById(el.dataset.id);

act('row-do', (el) => planFor(el.dataset.v, [el.dataset.id], { origin: el.dataset.origin || null }));
act('row-pin', (el) => setPin(el.dataset.id, el.dataset.v !== 'unpin'));
act('row-replace', (el) => reveal(el.dataset.id, 'replace'));
act('row-adopt', (el) => reveal(el.dataset.id, 'adopt'));
act('row-folder', (el) => {
  const row = rowOf(el);
  if (row) openFolderOf(row);
});

function menuItems(row) {
  const inst = isInstalled(row);
  const isReaper = row.kind === 'reaper';
  const canLatest = row.status !== 'unsupported' && row.online != null;
  return [
    { label: 'Show details', icon: I.info, run: () => reveal(row.id) },
    '-',
    {
      label: row.status === 'not_installed' ? 'Install' : 'Reinstall latest',
      icon: I.download,
      disabled: !canLatest,
      run: () =>
        row.status === 'foreign'
          ? reveal(row.id, 'replace')
          : planFor(row.status === 'not_installed' ? 'install' : 'reinstall', [row.id]),
    },
    {
      label: 'Verify & repair',
      icon: I.repair,
      tip: 'Check the files against the recorded hash; reload what differs',
      disabled: !inst || isReaper,
      run: () => planFor('repair', [row.id]),
    },
    {
      label: row.pinned ? 'Unpin version' : 'Pin this version',
      icon: I.pin,
      disabled: !inst,
      run: () => setPin(row.id, !row.pinned),
    },
    { label: 'Show in folder', icon: I.folder, disabled: !inst, run: () => openFolderOf(row) },
    '-',
    {
      label: 'Remove…',
      icon: I.trash,
      danger: true,
      disabled: !inst || isReaper,
      tip: isReaper ? 'REAPER itself is not removed by the manager' : 'Plan the removal (backup first)',
      run: () => planFor('remove', [row.id]),
    },
  ];
}

act('row-menu', (el) => {
  const row = rowOf(el);
  if (row) openMenu(el, menuItems(row));
});

function confirmAction(fn) {
  return (el) => {
    const row = rowOf(el);
    delete S.ui.confirm;
    if (row) fn(row);
    changed('ui');
  };
}

act('confirm-cancel', confirmAction(() => {}));
act(
  'confirm-replace',
  confirmAction((row) => planFor('reinstall', [row.id], { sel: { replaceForeign: [row.id], skipRequires: [] } })),
);
act('confirm-adopt', confirmAction((row) => planFor('repair', [row.id])));
act('confirm-reinstall', confirmAction((row) => planFor('reinstall', [row.id])));
