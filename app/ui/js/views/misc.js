// Theme & Templates, Profiles and Activity of the current installation.
import * as api from '../api.js';
import { S, addLog, changed, curInstall, refreshAll, rowById } from '../store.js';
import { act, askActions, errToast, onChangeOf, onInputOf, toast } from '../ui.js';
import { showPlan } from '../plan.js';
import { confirmHtml, moreBtn, primaryBtn, statusHtml, verHtml } from '../rows.js';
import { detailHtml } from './table.js';
import { $, I, esc, fmtTime, isInstalled, kindLabel, plural, stInfo } from '../util.js';
import { pageHead } from './common.js';

const TPL_KINDS = new Set(['project_template', 'track_template']);
const THEME_SHOTS = [{ match: 'morrowlit', src: 'img/morrowlit.png', w: 960, h: 540 }];
const ALL_PW = 'pw:*';
const NAME_MAX = 60;

const comps = () => S.ov?.components ?? [];
const pwRows = () => comps().filter((r) => r.pellwick && r.kind !== 'theme');

// ---------------------------------------------------------------- theme & templates

const SWATCH =
  '<div class="swatch" aria-hidden="true"><div class="sw-bar"><i class="on"></i><i></i><i></i></div>' +
  '<div class="sw-tracks"><i></i><i class="on"></i><i></i></div><div class="sw-meter"><i style="width:64%"></i></div></div>';

function themeCard(r) {
  const shot = THEME_SHOTS.find((s) => String(r.name).toLowerCase().includes(s.match));
  const pic = shot
    ? `<img class="theme-shot" src="${shot.src}" width="${shot.w}" height="${shot.h}" alt="${esc(r.name)}">`
    : SWATCH;
  return (
    `<div class="theme-card${S.ui.detail === r.id ? ' is-foc' : ''}">${pic}<div class="tc-b">` +
    `<div class="kicker">Theme</div><h2>${esc(r.name)}</h2>` +
    (r.description ? `<p class="grey">${esc(r.description)}</p>` : '') +
    '<div class="lcds sm">' +
    `<div class="lcd"><span class="k">Installed</span><span class="v">${esc(r.installed ?? '—')}</span></div><span class="lcd-arrow">›</span>` +
    `<div class="lcd${r.status === 'update_available' ? ' new' : ''}"><span class="k">Online</span><span class="v">${esc(r.online ?? '—')}</span></div></div>` +
    `<div>${statusHtml(r)}</div>${confirmHtml(r)}` +
    `<div class="row-c">${primaryBtn(r, { small: false })}` +
    (isInstalled(r)
      ? `<button type="button" class="btn" data-act="row-do" data-v="reinstall" data-id="${esc(r.id)}" data-tip="Reinstall and set it as the active theme again">Reinstall &amp; activate</button>`
      : '') +
    `<button type="button" class="btn btn-ghost" data-act="th-detail" data-id="${esc(r.id)}" data-tip="Changelog, files and source">Details</button>${moreBtn(r)}</div>` +
    '<p class="hint">Installing copies the theme to ColorThemes and sets it as active theme in reaper.ini. The previous value is kept ' +
    'in the journal, so Undo brings the old theme back.</p></div></div>'
  );
}

function templatesPanel(tpls) {
  const body = tpls.length
    ? '<table class="mini"><tbody>' +
      tpls
        .map(
          (r) =>
            `<tr class="mrow" data-act="th-detail" data-id="${esc(r.id)}"><td>${esc(r.name)} <span class="dim small">${esc(kindLabel(r.kind))}</span></td>` +
            `<td class="m-ver mono">${verHtml(r.installed)} <span class="dim">›</span> ${verHtml(r.online)}</td>` +
            `<td class="m-st">${statusHtml(r, { short: true })}</td><td class="m-act">${primaryBtn(r)}${moreBtn(r)}</td></tr>`,
        )
        .join('') +
      '</tbody></table>'
    : `<div class="empty small">${I.theme}<div class="t">No templates in the catalog yet</div>` +
      '<div>Project and track templates appear here as soon as the Pellwick catalog lists them.</div></div>';
  return `<div class="panel tpl"><div class="panel-h"><span>Templates</span><span class="n">${tpls.length}</span></div><div class="panel-b">${body}</div></div>`;
}

export function renderTheme(main) {
  const themes = comps().filter((r) => r.kind === 'theme');
  const tpls = comps().filter((r) => TPL_KINDS.has(r.kind));
  const shown = S.ui.detailOpen !== false && [...themes, ...tpls].find((r) => r.id === S.ui.detail);
  main.innerHTML =
    pageHead('Theme &amp; Templates', 'Color theme and project/track templates for this installation') +
    '<div class="content pad"><div class="th-grid">' +
    `<div class="th-themes">${themes.length ? themes.map(themeCard).join('') : '<div class="empty">No theme in the catalog.</div>'}</div>` +
    templatesPanel(tpls) +
    '</div>' +
    (shown ? `<div class="panel th-detail">${detailHtml(shown)}</div>` : '') +
    '</div>';
}

act('th-detail', (el) => {
  S.ui.detail = el.dataset.id;
  S.ui.detailOpen = true;
  changed('ui');
});

// ---------------------------------------------------------------- profiles

const LED = (st) => (st === 'update_available' ? 'upd' : stInfo(st).cls === 'ok' || st === 'newer_than_online' ? 'ok' : 'none');

// The lines a profile shows, with the maker's wildcard as one summary line.
function profileRows(p) {
  const out = [];
  for (const id of p.components) {
    if (id === ALL_PW) {
      const parts = pwRows();
      const status = parts.some((r) => r.status === 'not_installed')
        ? 'not_installed'
        : parts.some((r) => r.status === 'update_available')
          ? 'update_available'
          : 'up_to_date';
      out.push({ id, name: `All Pellwick scripts (${parts.length})`, status, parts });
    } else {
      const r = rowById(id);
      out.push(r ? { ...r, name: r.kind === 'effect' && r.groupTitle ? r.groupTitle : r.name } : { id, name: id, status: 'not_installed' });
    }
  }
  if (p.theme) {
    const t = comps().find((r) => r.kind === 'theme');
    if (t) out.push(t);
  }
  return out;
}

function profileCard(p) {
  const rows = profileRows(p);
  const flat = rows.flatMap((r) => r.parts ?? [r]);
  const todo = flat.filter((r) => r.status === 'not_installed').length;
  const upd = flat.filter((r) => r.status === 'update_available').length;
  const cur = curInstall();
  const sum =
    todo || upd
      ? `${todo ? `${todo} to install` : ''}${todo && upd ? ' · ' : ''}${upd ? `<span class="amber">${plural(upd, 'update')}</span>` : ''}`
      : '<span class="acid">Complete in this installation</span>';
  const chain = rows.length
    ? rows.map((r) => `<li data-tip="${esc(stInfo(r.status).label)}"><span class="led ${LED(r.status)}"></span>${esc(r.name)}</li>`).join('')
    : '<li class="dim">empty</li>';
  const id = `data-id="${esc(p.id)}"`;
  return (
    '<div class="prof"><div class="prof-h"><div class="ph-t">' +
    `<div class="kicker">${p.builtin ? 'Built-in' : 'Own profile'}</div><h2>${esc(p.name)}</h2></div>` +
    (p.builtin
      ? ''
      : `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="pe-edit" ${id} data-tip="Edit" aria-label="Edit">${I.edit}</button>` +
        `<button type="button" class="btn btn-sm btn-ghost btn-icon" data-act="pe-del" ${id} data-tip="Delete" aria-label="Delete">${I.trash}</button>`) +
    `</div><ul class="chain">${chain}</ul>` +
    `<div class="pf-f"><span class="small">${sum}</span>` +
    `<button type="button" class="btn btn-sm${todo || upd ? ' btn-primary' : ''}" data-act="pf-plan" ${id} ` +
    `data-tip="${esc(`Plan everything this profile still needs in ${cur?.label ?? ''}`)}"${cur ? '' : ' disabled'}>Plan profile</button></div>` +
    (S.ui.profDel === p.id
      ? `<div class="confirm warn"><div class="ct">${I.warn}Delete “${esc(p.name)}”?</div><p>Only the profile is deleted, nothing is uninstalled.</p>` +
        '<div class="ca"><button type="button" class="btn btn-sm btn-ghost" data-act="pe-del-no" data-tip="Keep the profile">Keep</button>' +
        `<button type="button" class="btn btn-sm btn-danger" data-act="pe-del-yes" ${id} data-tip="Delete this profile">Delete profile</button></div></div>`
      : '') +
    '</div>'
  );
}

function editorEntry(ed, r, name, type) {
  return (
    `<label class="pe"><input type="checkbox" class="cb" data-change="pe-comp" data-id="${esc(r.id)}"${ed.components.includes(r.id) ? ' checked' : ''}>` +
    `<span class="nm">${esc(name)}</span>${r.essential ? '<span class="ess">ESS</span>' : ''}<span class="dim small">${esc(type)}</span></label>`
  );
}

function editorHtml(ed) {
  const base = S.ov ? [S.ov.reaper, ...comps().filter((r) => !r.pellwick && r.kind !== 'theme')] : [];
  const pw = pwRows().filter((r) => !r.group || r.kind === 'effect');
  const list = (title, items) =>
    `<div class="pe-list"><div class="lbl">${title}</div><div class="pe-b">${items.join('')}</div></div>`;
  return (
    `<div class="panel prof-edit"><div class="panel-h"><span>${ed.id != null ? 'Edit profile' : 'New profile'}</span></div><div class="pe-in">` +
    `<div class="field"><label for="peName">Name</label><input class="inp" id="peName" maxlength="${NAME_MAX}" placeholder="e.g. Live rig" ` +
    `data-tip="Name of the profile" data-input="pe-name" value="${esc(ed.name)}" autocomplete="off"></div>` +
    '<div class="pe-cols">' +
    list('REAPER &amp; extensions', base.map((r) => editorEntry(ed, r, r.name, kindLabel(r.kind)))) +
    list("Pellwick's Scripts", pw.map((r) => (r.group ? editorEntry(ed, r, r.groupTitle ?? r.name, 'product') : editorEntry(ed, r, r.name, kindLabel(r.kind))))) +
    '</div>' +
    `<label class="chk" data-tip="Install the theme and set it active"><input type="checkbox" class="switch" data-change="pe-theme"${ed.theme ? ' checked' : ''}>Include the theme</label>` +
    '<div class="row-c end"><button type="button" class="btn btn-ghost" data-act="pe-cancel" data-tip="Discard the changes">Cancel</button>' +
    '<button type="button" class="btn btn-primary" data-act="pe-save" data-tip="Save the profile">Save profile</button></div></div></div>'
  );
}

export function renderProfiles(main) {
  main.innerHTML =
    pageHead(
      'Profiles',
      'Named selections — one click turns a profile into a plan for this installation',
      `<button type="button" class="btn" data-act="pe-new" data-tip="Create your own profile">${I.plus}New profile</button>`,
    ) +
    '<div class="content pad">' +
    (S.ui.profEdit ? editorHtml(S.ui.profEdit) : '') +
    `<div class="prof-grid">${S.profiles.map(profileCard).join('')}</div></div>`;
}

export function slug(name) {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
}

export function newProfileId(name, profiles) {
  const base = `user:${slug(name)}`;
  let n = 1;
  while (profiles.some((p) => p.id === `${base}-${n}`)) n += 1;
  return `${base}-${n}`;
}

act('pe-new', () => {
  S.ui.profEdit = { id: null, name: '', components: [], theme: false };
  changed('ui');
});

act('pe-edit', (el) => {
  const p = S.profiles.find((x) => x.id === el.dataset.id);
  if (!p) return;
  S.ui.profEdit = { id: p.id, name: p.name, components: [...p.components], theme: !!p.theme };
  changed('ui');
});

act('pe-cancel', () => {
  delete S.ui.profEdit;
  changed('ui');
});

onInputOf('pe-name', (el) => {
  if (S.ui.profEdit) S.ui.profEdit.name = el.value;
});

onChangeOf('pe-comp', (el) => {
  const ed = S.ui.profEdit;
  if (!ed) return;
  ed.components = ed.components.filter((id) => id !== el.dataset.id);
  if (el.checked) ed.components.push(el.dataset.id);
});

onChangeOf('pe-theme', (el) => {
  if (S.ui.profEdit) S.ui.profEdit.theme = el.checked;
});

act('pe-save', async (el) => {
  const ed = S.ui.profEdit;
  if (!ed) return;
  const name = ed.name.trim();
  if (!name) {
    toast('Give the profile a name.', 'warn');
    $('#peName')?.focus();
    return;
  }
  const profile = {
    id: ed.id != null ? ed.id : newProfileId(name, S.profiles),
    name,
    builtin: false,
    components: [...ed.components],
    theme: !!ed.theme,
  };
  el.disabled = true;
  try {
    S.profiles = await api.saveProfile(profile);
    delete S.ui.profEdit;
    toast('Profile saved.');
    changed('ui');
  } catch (e) {
    errToast(e);
    if (el.isConnected) el.disabled = false;
  }
});

askActions('pe-del', 'pe-del-no', 'profDel');

act('pe-del-yes', async (el) => {
  try {
    S.profiles = await api.deleteProfile(el.dataset.id);
    delete S.ui.profDel;
    toast('Profile deleted.');
    changed('ui');
  } catch (e) {
    errToast(e);
  }
});

act('pf-plan', (el) => {
  const p = S.profiles.find((x) => x.id === el.dataset.id);
  const inst = S.cur;
  if (!p || inst == null) return;
  const requested = p.components.flatMap((id) => (id === ALL_PW ? pwRows().map((r) => r.id) : [id]));
  showPlan((sel) => api.planProfile(inst, p.id, sel), { requested });
});

// ---------------------------------------------------------------- activity

function stateTag(j) {
  if (j.undone) return '<span class="tag">undone</span>';
  if (!j.complete) return '<span class="tag amber">stopped</span>';
  return '<span class="tag ok">done</span>';
}

function journalRows(j) {
  const asked = S.ui.undoAsk === j.id;
  const action = j.undone
    ? ''
    : j.canUndo
      ? `<button type="button" class="btn btn-sm" data-act="undo-ask" data-id="${esc(j.id)}" data-tip="Undo this change (asks first)"${S.run ? ' disabled' : ''}>${I.undo}Undo</button>`
      : '<span class="dim" data-tip="This change has no undo information (e.g. standard REAPER installer)">no undo</span>';
  const row =
    `<tr class="${j.undone ? 'is-undone' : ''}${asked ? ' is-ask' : ''}"><td class="mono">${esc(fmtTime(j.time))}</td>` +
    `<td>${esc(j.title)}</td><td class="mono">${Number(j.steps) || 0}</td><td>${stateTag(j)}</td><td class="j-act">${action}</td></tr>`;
  if (!asked) return row;
  return (
    row +
    `<tr class="ask-row is-ask"><td colspan="5"><div class="confirm"><div class="ct">${I.undo}Undo “${esc(j.title)}”?</div>` +
    '<p>Payload files are restored from the backup if nobody changed them since. Shared files (reaper.ini, reaper-kb.ini, reapack.ini, ' +
    'ReaPack registry) only get their single changed values back; differing values are skipped and listed.</p>' +
    '<div class="ca"><button type="button" class="btn btn-sm btn-ghost" data-act="undo-no" data-tip="Leave the change in place">Keep the change</button>' +
    `<button type="button" class="btn btn-sm btn-primary" data-act="undo-yes" data-id="${esc(j.id)}" data-tip="Undo this change now">Undo now</button></div></div></td></tr>`
  );
}

export function renderActivity(main) {
  const cur = curInstall();
  const js = S.journals;
  const open = js.filter((j) => j.canUndo && !j.undone).length;
  const body = js.length
    ? '<table class="jtab"><thead><tr><th class="j-time">Time</th><th>Change</th><th class="j-steps">Steps</th><th class="j-state">State</th><th class="j-act"></th></tr></thead>' +
      `<tbody>${js.map(journalRows).join('')}</tbody></table>` +
      `<p class="hint">${plural(open, 'change')} can be undone. Backups of the last ${Number(S.settings?.keepBackups) || 0} journals are kept (Settings → Backups &amp; Undo).</p>`
    : `<div class="empty big">${I.activity}<div class="t">No changes yet</div><div>Applied plans appear here with an Undo button.</div></div>`;
  main.innerHTML =
    pageHead(
      'Activity',
      `Journal of ${esc(cur?.label ?? 'this installation')} — every applied plan, newest first`,
      '<button type="button" class="btn btn-ghost" data-act="log-toggle" data-tip="Show the log of this session">Session log</button>',
    ) + `<div class="content pad">${body}</div>`;
}

askActions('undo-ask', 'undo-no', 'undoAsk');

act('undo-yes', async (el) => {
  const inst = S.cur;
  el.disabled = true;
  let res;
  try {
    res = await api.undoJournal(inst, el.dataset.id);
  } catch (e) {
    if (el.isConnected) el.disabled = false;
    errToast(e);
    return;
  }
  delete S.ui.undoAsk;
  const skipped = Array.isArray(res?.skipped) ? res.skipped : [];
  const n = Number(res?.reverted) || 0;
  addLog('head', `Undo: ${plural(n, 'step')} reverted${skipped.length ? `, ${skipped.length} skipped` : ''}`);
  for (const item of skipped) addLog('warn', `skipped: ${item}`);
  // The list shows the undone change by the time the toast announces it.
  try {
    await refreshAll();
  } catch (e) {
    errToast(e);
  }
  if (skipped.length) toast(`Undone with ${plural(skipped.length, 'skipped item')} — see the log.`, 'warn');
  else toast(`Undone: ${plural(n, 'change')} reverted.`);
});
