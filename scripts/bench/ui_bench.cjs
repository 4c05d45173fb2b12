// The web front end's production bundle (raw and gzip sizes) and the time from navigation to the
// library list being shown with 500 installed packages, in Debian's chromium against the real daemon.
// Goals: script under 600 kB gzip, library shown in under 1 s.
// Usage: node scripts/bench/ui_bench.cjs [build dir] [packages] [rounds]; PEXA_SERVER names another daemon.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const { root, browserBench } = require('./browser_bench.cjs');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const count = Number(process.argv[3] || 500);
const rounds = Number(process.argv[4] || 7);
const { launchBrowser, makePackage, newPage, sandbox, startDaemon } = browserBench(build);

const kb = (n) => `${(n / 1000).toFixed(1)} kB`;

function bundle() {
  const assets = path.join(root, 'ui/dist/assets');
  for (const name of fs.readdirSync(assets).sort()) {
    const bytes = fs.readFileSync(path.join(assets, name));
    console.log(`${name}: ${kb(bytes.length)} raw, ${kb(zlib.gzipSync(bytes, { level: 9 }).length)} gzip`);
  }
}

async function library() {
  const box = sandbox('pexa-ui-bench-');
  const t0 = Date.now();
  for (let i = 0; i < count; i++)
    makePackage(box.catalog, { id: `bench-${String(i).padStart(3, '0')}`, title: `Агент ${i}`, canvases: ['default', 'second'] });
  console.log(`${count} signed packages made in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const daemon = await startDaemon(box);
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser);
    const times = [];
    for (let r = 0; r < rounds; r++) {
      await page.goto(daemon.url + '/', { waitUntil: 'commit' });
      // Milliseconds since the navigation started, taken in the page when every row is there.
      const ms = await page.waitForFunction(
        (n) => document.querySelectorAll('[data-testid^="package-row-"]').length === n && performance.now(),
        count,
        { polling: 'raf', timeout: 60000 },
      );
      times.push(await ms.jsonValue());
    }
    times.sort((a, b) => a - b);
    console.log(`library shown (${count} packages): median ${times[times.length >> 1].toFixed(0)} ms, ` +
      `min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms over ${rounds} loads (first load included)`);
  } finally {
    await browser.close();
    daemon.stop();
    box.remove();
  }
}

(async () => {
  bundle();
  await library();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
