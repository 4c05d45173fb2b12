// The production build as the daemon serves it: index.html with one content-hashed module script and
// one stylesheet under assets/ (both loaded with the cross-origin attribute), the header picture of its
// stated size, and nothing else.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');
const { sandbox, startDaemon } = require('./support.cjs');

const dist = process.env.PEXA_UI_DIST;

function files(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

it('holds index.html, one script, one stylesheet and the header picture', () => {
  const all = files(dist).sort();
  assert.equal(all.length, 4, all.join(', '));
  const script = all.find((f) => /^assets\/index-[\w-]+\.js$/.test(f));
  const style = all.find((f) => /^assets\/index-[\w-]+\.css$/.test(f));
  assert.ok(script && style, all.join(', '));
  assert.ok(all.includes('index.html') && all.includes('robot-header.png'));

  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  assert.match(html, /<meta charset="UTF-8"/i);
  assert.match(html, /<title>Quorvane PEXA<\/title>/);
  assert.match(html, /<div id="root"><\/div>/);
  const scripts = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, [`<script type="module" crossorigin src="/${script}">`]);
  const links = [...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(links, [`<link rel="stylesheet" crossorigin href="/${style}">`]);

  // PNG header: 1672 x 941, bit depth 8, colour type 2 (RGB).
  const png = fs.readFileSync(path.join(dist, 'robot-header.png'));
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [1672, 941, 8, 2]);

  // The stylesheet facts the views rely on.
  const css = fs.readFileSync(path.join(dist, style), 'utf8');
  for (const fact of ['--qp-node-bg:#151a23', '--qp-node-border:#262d3a', '--qp-node-radius:10px', '--qp-node-title:#e5e5e5',
    '--qp-node-subtitle:#5e6b7e', '.pexa-install-progress', '@keyframes pexa-install-busy'])
    assert.ok(css.replace(/\s+/g, '').includes(fact.replace(/\s+/g, '')), fact);
});

it('is served by the daemon with its types and cache rules', async () => {
  const box = sandbox();
  const daemon = await startDaemon(box);
  try {
    const html = await fetch(daemon.url + '/');
    assert.equal(html.status, 200);
    assert.equal(html.headers.get('cache-control'), 'no-cache, no-store, must-revalidate');
    const text = await html.text();
    const [script] = text.match(/\/assets\/index-[\w-]+\.js/);
    const [style] = text.match(/\/assets\/index-[\w-]+\.css/);
    for (const [p, type] of [[script, 'javascript'], [style, 'text/css'], ['/robot-header.png', 'image/png']]) {
      const res = await fetch(daemon.url + p);
      assert.equal(res.status, 200, p);
      assert.match(res.headers.get('content-type'), new RegExp(type), p);
      await res.arrayBuffer();
    }
    // The application's own paths load the page.
    const deep = await fetch(daemon.url + '/auth/pexa-callback');
    assert.equal(deep.status, 200);
    assert.equal(await deep.text(), text);
  } finally {
    daemon.stop();
    box.remove();
  }
});
