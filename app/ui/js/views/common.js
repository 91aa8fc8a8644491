// Markup shared by the page heads and the list filters.
import { esc, I } from '../util.js';

// Title and subtitle are markup: callers escape what they put into them.
export function pageHead(title, subtitle, tools = '', opts = {}) {
  return (
    '<header class="pagehead"><div class="ph-title">' +
    (opts.kicker ? `<div class="kicker">${esc(opts.kicker)}</div>` : '') +
    `<h1>${title}</h1>` +
    (subtitle ? `<p>${subtitle}</p>` : '') +
    `</div><div class="ph-tools">${tools}</div></header>`
  );
}

export function searchBox(id, value, placeholder) {
  const v = value ?? '';
  return (
    `<label class="search${v ? ' has-q' : ''}" data-tip="Filter this list (shortcut /)">${I.search}<span class="sf">` +
    `<input class="page-search" id="${esc(id)}" type="search" value="${esc(v)}" placeholder="${esc(placeholder)}" ` +
    'data-input="tbl-search" autocomplete="off" spellcheck="false">' +
    `<span class="ph" aria-hidden="true">${esc(placeholder)}</span></span><span class="kbd">/</span></label>`
  );
}
