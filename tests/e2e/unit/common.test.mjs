// Page head and search field markup, built without a DOM.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageHead, searchBox } from '../../../app/ui/js/views/common.js';

test('searchBox writes the value and every attribute through the full escape', () => {
  const html = searchBox('q"1', `a"b' <x>&`, `Filter "all" <things>`);
  assert.match(html, /value="a&quot;b&#39; &lt;x&gt;&amp;"/);
  assert.match(html, /id="q&quot;1"/);
  assert.match(html, /placeholder="Filter &quot;all&quot; &lt;things&gt;"/);
  assert.match(html, /^<label class="search has-q" data-tip="Filter this list \(shortcut \/\)">/);
  assert.match(html, /class="page-search"[^>]* type="search"[^>]* data-input="tbl-search" autocomplete="off" spellcheck="false">/);
  assert.match(html, /<span class="kbd">\/<\/span><\/label>$/);
});

test('searchBox without a value has no has-q mark', () => {
  for (const v of ['', null, undefined]) {
    assert.match(searchBox('q', v, 'Filter'), /^<label class="search" /);
    assert.match(searchBox('q', v, 'Filter'), /value=""/);
  }
});

test('pageHead: title and subtitle are markup, the kicker is text, empty parts are left out', () => {
  assert.equal(
    pageHead('<b>Title</b>', 'Sub <i>x</i>', '<button>t</button>', { kicker: 'A & B' }),
    '<header class="pagehead"><div class="ph-title"><div class="kicker">A &amp; B</div><h1><b>Title</b></h1>' +
      '<p>Sub <i>x</i></p></div><div class="ph-tools"><button>t</button></div></header>',
  );
  assert.equal(
    pageHead('T'),
    '<header class="pagehead"><div class="ph-title"><h1>T</h1></div><div class="ph-tools"></div></header>',
  );
});
