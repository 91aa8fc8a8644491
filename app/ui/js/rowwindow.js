// Windowed rows: only the rows in and near the viewport are drawn, between
// two spacer rows that stand in for the others. Rows have one fixed height,
// read from a custom property of the style sheet.

const BUFFER = 12;

export function cssPx(name, fallback) {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));
  return v > 0 ? v : fallback;
}

// The item range [from, to) to draw for a body of `count` rows of height `h`
// inside the scrolling element.
export function windowRange(scroller, body, count, h) {
  const viewH = scroller?.clientHeight || window.innerHeight;
  let top = 0;
  if (scroller && body) {
    const start = body.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    top = scroller.scrollTop - start;
  }
  const from = Math.max(0, Math.floor(top / h) - BUFFER);
  const to = Math.min(count, from + Math.ceil(viewH / h) + 2 * BUFFER);
  return [Math.min(from, to), to];
}

// Whether the drawn range [from, to) still covers the rows in view that a new
// range `next` was computed for: small scrolls then redraw nothing.
export function covers([from, to], next, count) {
  const first = next[0] === 0 ? 0 : next[0] + BUFFER;
  const last = next[1] === count ? count : next[1] - BUFFER;
  return to > from && first >= from && last <= to;
}

export function spacerRow(height, cols) {
  return `<tr class="spc" aria-hidden="true"><td colspan="${cols}" style="height:${Math.max(0, Number(height) || 0)}px"></td></tr>`;
}

// Calls `fn` at most once per frame while the element scrolls.
export function onScrollFrame(el, fn) {
  let frame = 0;
  el.addEventListener(
    'scroll',
    () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        fn();
      });
    },
    { passive: true },
  );
}
