// What every page test asserts at its end, and the hostile texts that the
// fixtures put wherever the core sends text.
import assert from 'node:assert/strict';

// Markup, both quotes, an entity, colons and blanks: shown as text, it proves
// escaping; run as markup, its handler would set a flag (and the policy would
// report it).
export const HOSTILE = `<img src=x onerror="window.__pwn=1"><b>bold</b> "dq" 'sq' &amp; a:b`;

export const booted = (t) => t.page.waitForFunction(() => !document.body.classList.contains('booting'));

// A promise the test settles by hand, for answers that must arrive late.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => {
    resolve = ok;
    reject = no;
  });
  return { promise, resolve, reject };
}

// A command whose answers wait: each call is kept as [args, deferred] in
// `pending`, in call order, for the test to settle.
export function heldAnswers() {
  const pending = [];
  const command = (args) => {
    const d = deferred();
    pending.push([args, d]);
    return d.promise;
  };
  return { pending, command };
}

// Waits for `fn` to hold, at most `ms`: by default the 30 s that the
// browser's own waits allow, many times what any condition here needs.
export async function until(fn, what = 'condition', ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function assertClean(t) {
  assert.deepEqual(t.errors, [], 'no console error');
  assert.deepEqual(await t.violations(), [], 'no policy violation');
  assert.deepEqual(t.warnings.filter((w) => w.includes('no action')), [], 'every action is registered');
  assert.equal(await t.page.evaluate(() => window.__pwn ?? null), null, 'nothing injected ran');
  assert.equal(await t.page.locator('#app b:text-is("bold"), #drawer b:text-is("bold"), #wizard b:text-is("bold")').count(), 0, 'no markup injected');
}

export const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.innerText.trim()));
