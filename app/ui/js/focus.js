// Keeping the keyboard focus across a redraw that replaces the focused
// control. A control is found again by its id, or by the data attributes that
// name it; ids from the core hold quotes, colons and blanks, so they are
// compared as values, never pasted into a selector.

export function focusMark(root) {
  const el = document.activeElement;
  if (!el || el === root || !root.contains(el)) return null;
  const d = el.dataset;
  const mark = { id: el.id || null, act: d.act ?? d.change ?? d.input ?? null, key: [d.id, d.key, d.v], caret: null };
  try {
    if (typeof el.selectionStart === 'number') mark.caret = [el.selectionStart, el.selectionEnd];
  } catch {
    // Fields without a caret (checkboxes, numbers) keep none.
  }
  return mark.id || mark.act ? mark : null;
}

export function findMark(root, mark) {
  if (mark.id) {
    const el = document.getElementById(mark.id);
    return el && root.contains(el) ? el : null;
  }
  for (const el of root.querySelectorAll('[data-act],[data-change],[data-input]')) {
    const d = el.dataset;
    if ((d.act ?? d.change ?? d.input) !== mark.act) continue;
    if (d.id === mark.key[0] && d.key === mark.key[1] && d.v === mark.key[2]) return el;
  }
  return null;
}

// Focuses the marked control again; returns false when it is gone.
export function restoreFocus(root, mark) {
  if (!mark) return true;
  const el = findMark(root, mark);
  if (!el || el.disabled) return false;
  if (el !== document.activeElement) {
    el.focus({ preventScroll: true });
    if (mark.caret) {
      try {
        el.setSelectionRange(...mark.caret);
      } catch {
        // A field that refuses a caret is left as it is.
      }
    }
  }
  return true;
}
