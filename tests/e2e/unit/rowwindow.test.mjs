// The windowed-rows arithmetic, under plain Node.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { covers, spacerRow } from '../../../app/ui/js/rowwindow.js';

test('covers: a drawn range is kept while the rows in view stay inside it', () => {
  // Ranges carry 12 rows of margin on each side of the rows in view.
  for (const [drawn, next, count, want] of [
    [[0, 44], [0, 44], 2000, true],
    [[0, 44], [5, 49], 2000, true],
    [[0, 44], [30, 74], 2000, false],
    [[100, 144], [90, 134], 2000, true],
    [[100, 144], [80, 124], 2000, false],
    [[1956, 2000], [1956, 2000], 2000, true],
    [[1900, 1944], [1956, 2000], 2000, false],
    [[0, 0], [0, 0], 0, false],
  ]) {
    assert.equal(covers(drawn, next, count), want, `${drawn} / ${next}`);
  }
});

test('spacer rows take a whole number of pixels and never a negative height', () => {
  assert.equal(spacerRow(68, 6), '<tr class="spc" aria-hidden="true"><td colspan="6" style="height:68px"></td></tr>');
  assert.match(spacerRow(-5, 2), /height:0px/);
  assert.match(spacerRow('x', 2), /height:0px/);
});
