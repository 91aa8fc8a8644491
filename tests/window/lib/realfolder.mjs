// The program's folders under a fake home, and the cached copies of the
// sources for a copy of the real portable folder, as a check left them.
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

// The environment of a program whose data, cache and settings live in `home`.
export const homeEnv = (home) => ({
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, 'data'),
  XDG_CACHE_HOME: join(home, 'cache'),
  XDG_CONFIG_HOME: join(home, 'config'),
});

// The folder's own ReaPack cache stands for its remotes (`ids`: their source
// ids, as reapack_repo_ids gives them, in reapack.ini's order); small
// stand-ins for the program's other sources. Offline, a forced refresh reads
// these copies.
export async function seedSourceCache(home, portable, ids) {
  const dir = join(home, 'cache', 'Pellwick', 'Orvenast', 'cache', 'sources');
  await mkdir(dir, { recursive: true });
  const put = async (id, url, body, ext) => {
    await writeFile(join(dir, `${id}.${ext}`), body);
    await writeFile(join(dir, `${id}.meta.json`), JSON.stringify({ fetched_at: '2026-01-02T03:04:05Z', url }));
  };
  const ini = await readFile(join(portable, 'reapack.ini'), 'utf8');
  for (const [i, m] of [...ini.matchAll(/^remote\d+=([^|]+)\|([^|]+)\|/gm)].entries()) {
    await put(ids[i], m[2], await readFile(join(portable, 'ReaPack', 'cache', `${m[1]}.xml`)), 'xml');
  }
  await put('reaper', 'https://www.reaper.fm/download.php', '<h1>REAPER 7.15</h1>\n<a href="files/7.x/reaper715_linux_x86_64.tar.xz">Linux</a>\n', 'html');
  await put('reaper-hashes', 'https://www.reaper.fm/download.php?hashes=1', `${'a'.repeat(64)} *reaper715_linux_x86_64.tar.xz\n`, 'html');
  await put(
    'reapack',
    'https://api.github.com/repos/cfillion/reapack/releases/latest',
    JSON.stringify({ tag_name: 'v1.2.5', assets: [] }),
    'json',
  );
}
