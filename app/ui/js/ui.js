// Input delegation and the floating layers (tooltip, toasts, context menu).
// Pages render plain markup naming actions in data attributes; the policy
// forbids inline handlers, so one listener per event type serves every page.
import { S, changed } from './store.js';
import { esc } from './util.js';

const ACT = new Map();
const CHG = new Map();
const INP = new Map();

export const act = (name, fn) => void ACT.set(name, fn);
export const onChangeOf = (name, fn) => void CHG.set(name, fn);
export const onInputOf = (name, fn) => void INP.set(name, fn);

// An inline question: one action opens it for the element's id (kept in
// S.ui[field]), the other closes it; both redraw.
export function askActions(open, close, field) {
  act(open, (el) => {
    S.ui[field] = el.dataset.id;
    changed('ui');
  });
  act(close, () => {
    delete S.ui[field];
    changed('ui');
  });
}

const TIP_DELAY = 380;
const TIP_GAP = 7;
const EDGE = 6;
const MENU_EDGE = 8;
const TOAST_FADE = 220;

let tip = null;
let tipFor = null;
let tipTimer = 0;
let menu = null;
let menuItems = [];

function onClick(e) {
  const el = e.target.closest?.('[data-act]');
  if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  const name = el.dataset.act;
  const fn = ACT.get(name);
  if (!fn) {
    console.warn('no action', name);
    return;
  }
  if (el.tagName === 'A') e.preventDefault();
  hideTip();
  fn(el, e);
}

function delegate(attr, registry) {
  return (e) => {
    const el = e.target.closest?.(`[${attr}]`);
    const fn = el && registry.get(el.getAttribute(attr));
    if (fn) fn(el, e);
  };
}

document.addEventListener('click', onClick);
document.addEventListener('change', delegate('data-change', CHG));
document.addEventListener('input', delegate('data-input', INP));

const tipsOn = () => S.settings?.tooltips !== false;

export function hideTip() {
  clearTimeout(tipTimer);
  tipTimer = 0;
  tipFor = null;
  tip?.classList.remove('on');
}

function startTip(el) {
  const text = el.dataset.tip;
  if (!tipsOn() || !text) return;
  tipFor = el;
  clearTimeout(tipTimer);
  tipTimer = setTimeout(() => {
    tipTimer = 0;
    if (tipFor !== el || !el.isConnected) return;
    tip.textContent = text;
    tip.classList.add('on');
    placeTip(el);
  }, TIP_DELAY);
}

function placeTip(el) {
  const r = el.getBoundingClientRect();
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  let top = r.bottom + TIP_GAP;
  if (top + h > window.innerHeight - EDGE) top = r.top - TIP_GAP - h;
  const left = Math.min(Math.max(r.left + r.width / 2 - w / 2, EDGE), window.innerWidth - w - EDGE);
  tip.style.left = `${Math.round(left)}px`;
  tip.style.top = `${Math.round(Math.max(top, EDGE))}px`;
}

function onPointerOver(e) {
  const el = e.target.closest?.('[data-tip]') ?? null;
  if (el === tipFor) return;
  hideTip();
  if (el) startTip(el);
}

function onFocusIn(e) {
  hideTip();
  const el = e.target.closest?.('[data-tip]');
  if (el?.matches(':focus-visible')) startTip(el);
}

export function toast(msg, kind = 'ok', ms = 3600) {
  const box = document.getElementById('toasts');
  if (!box) return;
  const t = document.createElement('div');
  t.className = `toast ${kind}`;
  t.setAttribute('role', 'status');
  t.innerHTML = `<span class="tdot"></span><span>${esc(msg)}</span>`;
  box.append(t);
  setTimeout(() => {
    t.classList.add('out');
    setTimeout(() => t.remove(), TOAST_FADE);
  }, ms);
}

export function errToast(err) {
  toast(typeof err?.message === 'string' ? err.message : String(err), 'err', 6000);
}

export function openMenu(anchor, items) {
  menuItems = items;
  menu.innerHTML = items
    .map((it, i) =>
      it === '-'
        ? '<div class="msep" role="separator"></div>'
        : `<button type="button" role="menuitem" class="mi${it.danger ? ' danger' : ''}" data-mi="${i}"` +
          `${it.disabled ? ' disabled' : ''}${it.tip ? ` data-tip="${esc(it.tip)}"` : ''}>` +
          `${it.icon ?? '<span class="mi-sp"></span>'}<span class="ml">${esc(it.label)}</span>` +
          `${it.hint ? `<span class="mh">${esc(it.hint)}</span>` : ''}</button>`,
    )
    .join('');
  menu.classList.add('on');
  const a = anchor.getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  let top = a.bottom + 4;
  if (top + h > window.innerHeight - MENU_EDGE) top = a.top - 4 - h;
  menu.style.left = `${Math.round(Math.max(a.right - w, MENU_EDGE))}px`;
  menu.style.top = `${Math.round(Math.max(top, MENU_EDGE))}px`;
  enabledItems()[0]?.focus();
}

export function closeMenu() {
  menu?.classList.remove('on');
}

export function menuOpen() {
  return !!menu?.classList.contains('on');
}

const enabledItems = () => Array.from(menu.querySelectorAll('button.mi:not([disabled])'));

function onMenuClick(e) {
  const b = e.target.closest('button.mi');
  if (!b || b.disabled) return;
  const item = menuItems[Number(b.dataset.mi)];
  closeMenu();
  item?.run?.();
}

function onMenuKey(e) {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  e.preventDefault();
  const items = enabledItems();
  if (!items.length) return;
  const i = items.indexOf(document.activeElement);
  const step = e.key === 'ArrowDown' ? 1 : -1;
  items[(i + step + items.length) % items.length].focus();
}

const reducedQuery = () => globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;

export function motionOK() {
  const mode = S.settings?.reducedMotion ?? 'system';
  if (mode === 'full') return true;
  if (mode === 'reduced') return false;
  return !reducedQuery()?.matches;
}

export function applyMotion() {
  document.body.classList.toggle('no-motion', !motionOK());
}

function layer(cls, role) {
  const el = document.createElement('div');
  el.className = cls;
  el.setAttribute('role', role);
  document.body.append(el);
  return el;
}

export function initUi() {
  tip = layer('tip', 'tooltip');
  menu = layer('menu', 'menu');
  menu.addEventListener('click', onMenuClick);
  menu.addEventListener('keydown', onMenuKey);
  document.addEventListener('pointerover', onPointerOver);
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', hideTip);
  document.addEventListener('scroll', hideTip, true);
  document.addEventListener('pointerdown', (e) => {
    hideTip();
    if (menuOpen() && !menu.contains(e.target)) closeMenu();
  });
  reducedQuery()?.addEventListener?.('change', applyMotion);
}
