// Draws the pages' images into app/ui/img: the wordmark (Inter Bold, from our
// own font files), the short mark used as the page icon, the colour-theme
// preview and the maker's logo. Run it by hand after changing a drawing:
//   node tests/e2e/tools/draw-images.mjs
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../lib/browser.mjs';
import { UI_DIR } from '../lib/server.mjs';

const IMG = join(UI_DIR, 'img');
const interBold = readFileSync(join(UI_DIR, 'fonts/inter-700.woff2')).toString('base64');

const page = (svg) => `<!doctype html><style>
@font-face { font-family: W; font-weight: 700; src: url(data:font/woff2;base64,${interBold}) format("woff2"); }
html, body { margin: 0; background: transparent; } svg { display: block; }
</style>${svg}`;

// Four times the largest size the pages show it at (14px high on the boot screen).
const WORDMARK = `<svg id="art" xmlns="http://www.w3.org/2000/svg" height="56">
  <rect x="0" y="14" width="28" height="28" fill="#39FF14"/>
  <text id="t" x="44" y="56" font-family="W" font-weight="700" font-size="77" letter-spacing="10" fill="#D9DDD6">ORVENAST</text>
</svg>`;

const MARK = `<svg id="art" xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect x="1" y="1" width="62" height="62" rx="4" fill="#121518" stroke="#3A4045" stroke-width="2"/>
  <circle cx="30" cy="34" r="16" fill="none" stroke="#D9DDD6" stroke-width="7"/>
  <rect x="44" y="8" width="12" height="12" fill="#39FF14"/>
</svg>`;

// A plain arrangement view in the theme's warm evening colours.
const clips = [
  [0, 40, 180, '#E8A87C'], [0, 250, 140, '#E8A87C'], [1, 90, 260, '#41B3A3'], [2, 40, 120, '#C38D9E'],
  [2, 190, 230, '#C38D9E'], [3, 140, 300, '#85CDCA'], [4, 40, 90, '#E27D60'], [4, 160, 180, '#E27D60'],
];
const THEME = `<svg id="art" xmlns="http://www.w3.org/2000/svg" width="640" height="400" viewBox="0 0 640 400">
  <rect width="640" height="400" fill="#2B2421"/>
  <rect width="640" height="34" fill="#3A302B"/>
  ${[0, 1, 2, 3, 4].map((i) => `<circle cx="${20 + i * 22}" cy="17" r="6" fill="${i === 1 ? '#E27D60' : '#6E5D54'}"/>`).join('')}
  <rect x="0" y="34" width="150" height="280" fill="#332A26"/>
  ${[0, 1, 2, 3, 4].map((i) => `
    <rect x="0" y="${34 + i * 56}" width="640" height="1" fill="#1E1917"/>
    <rect x="12" y="${48 + i * 56}" width="80" height="8" rx="2" fill="#8C7A70"/>
    <rect x="12" y="${64 + i * 56}" width="110" height="4" rx="2" fill="#5A4B44"/>`).join('')}
  ${clips.map(([t, x, w, col]) => `
    <rect x="${150 + x}" y="${40 + t * 56}" width="${w}" height="44" rx="3" fill="${col}" opacity=".85"/>
    <path d="M${156 + x} ${68 + t * 56} q 10 -14 20 0 t 20 0 t 20 0 t 20 0" fill="none" stroke="#2B2421" stroke-width="2" opacity=".6"/>`).join('')}
  <rect x="330" y="34" width="2" height="280" fill="#F4E1C1"/>
  <rect x="0" y="314" width="640" height="86" fill="#231D1A"/>
  ${Array.from({ length: 14 }, (_, i) => `
    <rect x="${16 + i * 44}" y="326" width="32" height="62" rx="2" fill="#332A26"/>
    <rect x="${22 + i * 44}" y="${340 + ((i * 7) % 30)}" width="6" height="${44 - ((i * 7) % 30)}" fill="#41B3A3"/>
    <rect x="${32 + i * 44}" y="${346 + ((i * 11) % 26)}" width="6" height="${38 - ((i * 11) % 26)}" fill="#E8A87C"/>`).join('')}
</svg>`;

const LOGO = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="6" fill="#121518"/>
  <path d="M12 50V14h12a9 9 0 0 1 0 18H12" fill="none" stroke="#D9DDD6" stroke-width="5"/>
  <path d="M30 30l5 20 6-14 6 14 5-20" fill="none" stroke="#39FF14" stroke-width="4" stroke-linejoin="round"/>
</svg>
`;

const browser = await launchBrowser();
try {
  const tab = await browser.newPage({ deviceScaleFactor: 1 });
  for (const [file, svg] of [['wordmark.png', WORDMARK], ['wordmark_pw.png', MARK], ['morrowlit.png', THEME]]) {
    await tab.setContent(page(svg));
    await tab.evaluate(async () => {
      await document.fonts.load('700 77px W');
      const t = document.getElementById('t');
      if (t) document.getElementById('art').setAttribute('width', Math.ceil(t.getBBox().x + t.getBBox().width));
    });
    await tab.locator('#art').screenshot({ path: join(IMG, file), omitBackground: true });
  }
  writeFileSync(join(IMG, 'pellwick.svg'), LOGO);
} finally {
  await browser.close();
}
