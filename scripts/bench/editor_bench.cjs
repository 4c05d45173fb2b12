// The canvas editor with a large canvas (500 nodes, 600 edges by default) in Debian's chromium against
// the real daemon: the time from navigation to every node and edge drawn, the editor tab alone, and
// the frame rate while one node is dragged across the graph.
// Goals: open in under 1.5 s; drag at 30 frames per second or more.
// Usage: node scripts/bench/editor_bench.cjs [build dir] [nodes] [edges] [rounds]; PEXA_SERVER names another daemon.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { root, browserBench } = require('./browser_bench.cjs');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const nodeCount = Number(process.argv[3] || 500);
const edgeCount = Number(process.argv[4] || 600);
const rounds = Number(process.argv[5] || 5);
const { launchBrowser, newPage, sandbox, screenshot, startDaemon, write } = browserBench(build);

const COLUMNS = 25;
const INPUTS = 4;

/**
 * A package whose canvas holds `nodeCount` nodes in a grid, each with its own declaration (four TXT
 * inputs, one TXT output), joined by `edgeCount` edges: a chain, then jumps of one row, each into an
 * input nothing else feeds. Opening a canvas reads declarations only: no component is needed.
 */
function bigPackage(catalog) {
  const dir = path.join(catalog, 'big');
  const id = (i) => `n_b${String(i).padStart(4, '0')}`;
  const nodes = [];
  for (let i = 0; i < nodeCount; i++) {
    const inputs = Array.from({ length: INPUTS }, (_, k) => ({ port: `in${k}`, type: 'TXT' }));
    write(dir, `nodes/${id(i)}/node.json`, JSON.stringify({ id: id(i), label: `Нода ${i}`, kind: 'local', position: [0, 0], code: 'node.wasm', runtime: 'tarnel', inputs, outputs: [{ port: 'out', type: 'TXT' }], config: { n: i } }));
    write(dir, `nodes/${id(i)}/node.wasm`, '');
    nodes.push({ id: id(i), path: `nodes/${id(i)}`, position: [(i % COLUMNS) * 260, Math.floor(i / COLUMNS) * 200] });
  }
  const edges = [];
  for (let step = 1, input = 0; edges.length < edgeCount && input < INPUTS; step = step === 1 ? COLUMNS : step + 1, input++)
    for (let i = 0; i + step < nodeCount && edges.length < edgeCount; i++)
      edges.push({ from: [id(i), 'out'], to: [id(i + step), `in${input}`] });
  if (edges.length < edgeCount) throw new Error(`only ${edges.length} edges fit`);
  write(dir, 'canvases/default/manifest.json', JSON.stringify({ format: 'quorvane-canvas/1', id: 'big', title: 'Большой', graph: { nodes, edges }, entry_points: [] }));
  write(dir, 'qac.json', JSON.stringify({ id: 'big', title: 'Большой канвас', version: '1.0.0' }));
}

/** In the page: milliseconds since navigation when every node and edge is drawn (nodes measured). */
function drawn([n, e]) {
  const nodes = document.querySelectorAll('.react-flow__node');
  if (nodes.length !== n || document.querySelectorAll('.react-flow__edge-path').length !== e) return false;
  for (const node of nodes) if (node.style.visibility === 'hidden') return false;
  return performance.now();
}

/** The renderer main thread's CPU time in ms: figures that a machine shared with other work leaves intact. */
async function cpu(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'ThreadTime').value * 1000;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[s.length >> 1].toFixed(0)} ms, min ${s[0].toFixed(0)} ms, max ${s.at(-1).toFixed(0)} ms`;
};

async function main() {
  const box = sandbox('pexa-editor-bench-');
  bigPackage(box.catalog);
  const daemon = await startDaemon(box);
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser, { viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(() => window === window.top && localStorage.setItem('last_selected_qac', 'big'));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const total = [];
    const editor = [];
    const editorCpu = [];
    for (let r = 0; r < rounds; r++) {
      await page.goto(daemon.url + '/', { waitUntil: 'commit' });
      const tab = page.getByRole('tab', { name: 'Канвас' });
      await tab.waitFor();
      // The click's moment in the page's clock, then the moment the last node and edge are drawn.
      await page.evaluate(() => {
        window.__clicked = null;
        document.addEventListener('click', () => (window.__clicked ??= performance.now()), { capture: true, once: true });
      });
      const before = await cpu(cdp);
      await tab.click();
      const done = await (await page.waitForFunction(drawn, [nodeCount, edgeCount], { polling: 'raf', timeout: 120000 })).jsonValue();
      editorCpu.push((await cpu(cdp)) - before);
      total.push(done);
      editor.push(done - (await page.evaluate(() => window.__clicked)));
    }
    console.log(`${nodeCount} nodes, ${edgeCount} edges: navigation to all drawn ${stats(total)}; ` +
      `from the tab click ${stats(editor)}; main-thread CPU from the click ${stats(editorCpu)} (${rounds} loads, first included)`);
    await screenshot(page, 'editor-bench-500');

    // Drag one node in the middle of the graph across it, the pointer kept 80 px inside the graph so
    // that the view never pans. Each pointer move is sent once the page has taken the one before
    // (sent all at once, they would queue up, since the browser handles each one it is given).
    // Counted: the frames the page draws and those in which the node has moved.
    const target = page.locator(`.react-flow__node[data-id="n_b${String(Math.floor(nodeCount / 2) + 12).padStart(4, '0')}"]`);
    const box0 = await target.boundingBox();
    const pane = await page.locator('.react-flow__pane').boundingBox();
    const from = { x: box0.x + box0.width / 2, y: box0.y + box0.height / 4 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 5, from.y + 5);
    await page.evaluate((id) => {
      const el = document.querySelector(`.react-flow__node[data-id="${id}"]`);
      const frames = (window.__frames = { count: 0, moved: 0, last: el.style.transform, longest: 0, start: performance.now(), prev: performance.now(), on: true });
      const tick = (t) => {
        frames.count++;
        frames.longest = Math.max(frames.longest, t - frames.prev);
        frames.prev = t;
        const now = document.querySelector(`.react-flow__node[data-id="${id}"]`).style.transform;
        if (now !== frames.last) frames.moved++;
        frames.last = now;
        if (frames.on) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, await target.getAttribute('data-id'));
    const left = pane.x + 80;
    const width = pane.width - 160;
    const steps = 240;
    const dragStart = await cpu(cdp);
    for (let i = 0; i <= steps; i++) {
      const x = left + (width * i) / steps;
      const y = from.y + Math.min(200, pane.height / 2 - 100) * Math.sin((i / steps) * 2 * Math.PI);
      await page.mouse.move(x, y);
    }
    const f = await page.evaluate(() => {
      window.__frames.on = false;
      return { ...window.__frames, seconds: (performance.now() - window.__frames.start) / 1000 };
    });
    const dragCpu = (await cpu(cdp)) - dragStart;
    await page.mouse.up();
    console.log(`drag across the graph (${steps} pointer moves, ${f.seconds.toFixed(2)} s): ` +
      `${(f.count / f.seconds).toFixed(1)} frames/s drawn, ${(f.moved / f.seconds).toFixed(1)} frames/s with the node moved, ` +
      `longest frame ${f.longest.toFixed(0)} ms; main-thread CPU ${(dragCpu / f.moved).toFixed(1)} ms per frame with a move`);
  } finally {
    await browser.close();
    daemon.stop();
    box.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
