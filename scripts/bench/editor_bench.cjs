// The canvas editor with a large canvas (500 nodes, 600 edges by default) in Debian's chromium against
// the real daemon: the time from navigation to every node and edge drawn, the editor tab alone, the
// frame rate while one node is dragged across the graph, and the time an undo takes to the redrawn
// graph.
// Goals: open in under 1.5 s; drag at 30 frames per second or more; undo of one change under 300 ms.
// Usage: node scripts/bench/editor_bench.cjs [build dir] [nodes] [edges] [rounds] [parts]; parts is a
// comma-separated choice of open, drag and undo (all by default: a build before undo worked takes
// "open,drag"). PEXA_SERVER and PEXA_UI_DIST name another daemon and another front end build.
'use strict';

const path = require('node:path');

const { root, browserBench } = require('./browser_bench.cjs');
const { SPARE, nodeId, bigPackage } = require('./big_canvas.cjs');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const nodeCount = Number(process.argv[3] || 500);
const edgeCount = Number(process.argv[4] || 600);
const rounds = Number(process.argv[5] || 5);
const parts = new Set((process.argv[6] || 'open,drag,undo').split(','));
const { launchBrowser, newPage, sandbox, screenshot, startDaemon, write } = browserBench(build);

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
  bigPackage(box.catalog, nodeCount, edgeCount, write);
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
    if (parts.has('open'))
      console.log(`${nodeCount} nodes, ${edgeCount} edges: navigation to all drawn ${stats(total)}; ` +
        `from the tab click ${stats(editor)}; main-thread CPU from the click ${stats(editorCpu)} (${rounds} loads, first included)`);
    await screenshot(page, 'editor-bench-500');

    // Drag one node in the middle of the graph across it, the pointer kept 80 px inside the graph so
    // that the view never pans. After a real press and first move, the page itself moves the pointer
    // once per frame (requestAnimationFrame), so the figure is the frames the page draws with the node
    // moved, not the rate at which a test can send input. A frame that takes longer than the display's
    // interval delays the next one and lowers the rate.
    if (parts.has('drag')) await drag(page, cdp);
    if (parts.has('undo')) await undo(page);
  } finally {
    await browser.close();
    daemon.stop();
    box.remove();
  }
}

async function drag(page, cdp) {
  const target = page.locator(`.react-flow__node[data-id="${nodeId(Math.floor(nodeCount / 2) + 12)}"]`);
  const box0 = await target.boundingBox();
  const pane = await page.locator('.react-flow__pane').boundingBox();
  const from = { x: box0.x + box0.width / 2, y: box0.y + box0.height / 4 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 5, from.y + 5);
  const steps = 600;
  const dragStart = await cpu(cdp);
  const f = await page.evaluate(
    ({ id, left, width, y0, amplitude, steps }) =>
      new Promise((resolve) => {
        const el = () => document.querySelector(`.react-flow__node[data-id="${id}"]`);
        let i = 0;
        let count = 0;
        let moved = 0;
        let last = el().style.transform;
        let prev = performance.now();
        let longest = 0;
        const start = prev;
        const tick = (t) => {
          count++;
          longest = Math.max(longest, t - prev);
          prev = t;
          const now = el().style.transform;
          if (now !== last) moved++;
          last = now;
          if (i > steps) {
            resolve({ count, moved, longest, seconds: (t - start) / 1000 });
            return;
          }
          const x = left + (width * i) / steps;
          const y = y0 + amplitude * Math.sin((i / steps) * 2 * Math.PI);
          i++;
          document.dispatchEvent(
            new MouseEvent('mousemove', { clientX: x, clientY: y, buttons: 1, bubbles: true, cancelable: true, view: window }),
          );
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    {
      id: await target.getAttribute('data-id'),
      left: pane.x + 80,
      width: pane.width - 160,
      y0: from.y,
      amplitude: Math.min(200, pane.height / 2 - 100),
      steps,
    },
  );
  const dragCpu = (await cpu(cdp)) - dragStart;
  await page.mouse.up();
  console.log(`drag across the graph (${steps} moves, one per frame, ${f.seconds.toFixed(2)} s): ` +
    `${(f.moved / f.seconds).toFixed(1)} frames/s with the node moved (${(f.count / f.seconds).toFixed(1)} drawn), ` +
    `longest frame ${f.longest.toFixed(0)} ms; main-thread CPU ${(dragCpu / Math.max(1, f.moved)).toFixed(1)} ms per frame with a move`);
}

async function undo(page) {
  // Undo of one change: a palette drop undone (one remove_node), and the node menu's delete of a node
  // in the middle undone (the node and its edges put back, at the end of their lists: in their places
  // it would take hundreds of calls). Each from the click on "Undo" until the graph is drawn again.
  const undoButton = page.getByRole('button', { name: 'Undo' });
  const clickTime = () =>
    page.evaluate(() => {
      performance.clearResourceTimings();
      window.__clicked = null;
      document.addEventListener('click', () => (window.__clicked ??= performance.now()), { capture: true, once: true });
    });
  // Of each undo, the time the page waited on the daemon: its requests, which run one after another.
  const waited = [];
  const undoOnce = async () => {
    await clickTime();
    await undoButton.click();
    const done = await (await page.waitForFunction(drawn, [nodeCount, edgeCount], { polling: 'raf', timeout: 600000 })).jsonValue();
    const clicked = await page.evaluate(() => window.__clicked);
    waited.push(
      await page.evaluate(
        ([from, to]) =>
          performance
            .getEntriesByType('resource')
            .filter((e) => e.name.includes('/api/') && e.startTime >= from && e.responseEnd <= to)
            .reduce((sum, e) => sum + e.duration, 0),
        [clicked, done],
      ),
    );
    return done - clicked;
  };
  const daemonShare = () => `, of it waiting on the daemon ${stats(waited.splice(0))}`;
  const spare = page.locator(`.react-flow__node[data-id="${SPARE}"]`);
  const dropUndo = [];
  for (let r = 0; r < rounds; r++) {
    await page.getByTestId('palette-category-other').click();
    await page.getByTestId(`palette-item-${SPARE}`).dragTo(page.getByTestId('graph'), { targetPosition: { x: 300, y: 200 } });
    await spare.waitFor();
    await page.getByTestId('palette-category-other').click();
    dropUndo.push(await undoOnce());
    if (await spare.count()) throw new Error('the drop was not undone');
  }
  console.log(`undo of a palette drop: ${stats(dropUndo)} to the redrawn graph${daemonShare()} (${rounds} rounds)`);
  const middle = page.locator(`.react-flow__node[data-id="${nodeId(Math.floor(nodeCount / 2))}"]`);
  const deleteUndo = [];
  for (let r = 0; r < Math.min(rounds, 2); r++) {
    await middle.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Удалить' }).click();
    await middle.waitFor({ state: 'detached' });
    deleteUndo.push(await undoOnce());
  }
  console.log(`undo of the delete of node ${Math.floor(nodeCount / 2)} of ${nodeCount}: ${stats(deleteUndo)} to the redrawn graph${daemonShare()}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
