// An uploaded HTML page, opened in chromium straight from the daemon, must not run its script as a
// page of the daemon's origin (where it could call the API with the page's own rights).
// Usage: node upload_sandbox.test.cjs <path of pexa-server>; playwright-core is found through NODE_PATH.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { chromium } = require('playwright-core');
const {
  argsOrUsage, scratch, removeAll, write, startDaemon, run,
} = require('../../../mcp/tests/e2e/support.cjs');

const [server] = argsOrUsage(1, 'node upload_sandbox.test.cjs <pexa-server>');

// Marks the page when its script runs and tries what a hostile page would: read the API.
const hostile = `<!doctype html><html><head><title>untouched</title></head><body>
<p id="mark">static</p>
<script>
  document.title = 'script ran';
  document.getElementById('mark').textContent = 'script ran';
  fetch('/api/version').then((r) => r.text()).then((t) => { document.title = 'read ' + t; });
</script></body></html>`;

async function main() {
  const root = scratch('pexa-upload-e2e-');
  write(root, 'data/config.json', '{"port":0}');
  write(root, 'home/.keep', '');
  const { child, port } = await startDaemon(server, root);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const base = `http://127.0.0.1:${port}`;
    const page = await browser.newPage();

    // The same markup does run when it is an ordinary page, so the check below can see a script.
    await page.setContent(hostile);
    assert.equal(await page.textContent('#mark'), 'script ran');

    for (const name of ['page.html', 'drawing.svg']) {
      const body = name.endsWith('.svg')
        ? `<svg xmlns="http://www.w3.org/2000/svg"><text id="mark">static</text><script>
             document.getElementById('mark').textContent = 'script ran';
             fetch('/api/version').then(() => { document.getElementById('mark').textContent = 'api read'; });
           </script></svg>`
        : hostile;
      const up = await fetch(`${base}/api/ui/upload?filename=${encodeURIComponent(name)}`, { method: 'POST', body });
      assert.equal(up.status, 200);
      const stored = (await up.json()).path;
      assert.equal(path.dirname(stored), path.join(root, 'data', 'uploads'));

      const answer = await page.goto(`${base}/api/ui/uploads?path=${encodeURIComponent(stored)}`);
      assert.equal(answer.status(), 200);
      // Give a script that did start every chance to finish its request.
      await page.waitForLoadState('networkidle');
      assert.equal(await page.textContent('#mark'), 'static', name);
      if (name.endsWith('.html')) assert.equal(await page.title(), 'untouched');
      // The document is not of the daemon's origin.
      assert.equal(await page.evaluate(() => window.origin), 'null', name);
    }
  } finally {
    await browser.close();
    child.kill('SIGKILL');
    removeAll(root);
  }
  console.log('upload sandbox: ok');
}

run(main);
