// The content-security policy the window sends with every HTML page: the
// directives of app/ui/csp.json plus a script-src of 'self' and one SHA-256
// source per page script (text with CR LF turned into LF), sorted.
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';

async function scriptFiles(dir) {
  const entries = await readdir(dir, { recursive: true, withFileTypes: true });
  return entries.filter((e) => e.isFile() && e.name.endsWith('.js')).map((e) => join(e.parentPath ?? e.path, e.name));
}

export async function scriptHashes(dir) {
  const hashes = [];
  for (const file of await scriptFiles(dir)) {
    const text = (await readFile(file)).toString('latin1').replaceAll('\r\n', '\n');
    hashes.push(`'sha256-${createHash('sha256').update(Buffer.from(text, 'latin1')).digest('base64')}'`);
  }
  return hashes.sort();
}

export async function contentSecurityPolicy(dir) {
  const { directives } = JSON.parse(await readFile(join(dir, 'csp.json'), 'utf8'));
  return [...directives, ["script-src 'self'", ...(await scriptHashes(dir))].join(' ')].join('; ');
}
