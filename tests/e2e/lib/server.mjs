// A loopback static server for app/ui that answers like the window's page
// scheme: the same files, module MIME types, and the same policy on HTML.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { contentSecurityPolicy } from './csp.mjs';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const UI_DIR = join(REPO, 'app/ui');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
};

function resolvePath(urlPath) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const file = resolve(UI_DIR, `.${rel.endsWith('/') ? `${rel}index.html` : rel}`);
  return file.startsWith(UI_DIR + sep) ? file : null;
}

export async function startServer() {
  const policy = await contentSecurityPolicy(UI_DIR);
  const server = createServer(async (req, res) => {
    const file = resolvePath(new URL(req.url, 'http://127.0.0.1').pathname);
    const type = file && TYPES[extname(file)];
    let body = null;
    if (type) body = await readFile(file).catch(() => null);
    if (!body) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers).end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    policy,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
