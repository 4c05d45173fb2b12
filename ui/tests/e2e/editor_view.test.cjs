// The canvas editor's view in chromium against the real daemon, over real signed packages: the «Canvas»
// menu and its snapshot lists stay inside a narrow window without shifting the editor, a refused
// snapshot says the daemon's reason, and the fitted view of a large canvas keeps every node clear of the
// minimap and the zoom controls.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { makePackage, newPage, screenshot, suiteBrowser, until, withDaemon: withDaemonOf } = require('./support.cjs');

const suite = suiteBrowser();

/** A daemon over its own sandbox; on a failure the open pages are kept as screenshots. */
function withDaemon(fill, fn) {
  return withDaemonOf(fill, fn, {}, async () => {
    const pages = suite.browser.contexts().flatMap((c) => c.pages());
    for (const [i, p] of pages.entries()) await screenshot(p, `editor-view-failure-${i}`).catch(() => {});
  });
}

const SMALL_GRAPH = {
  nodes: [
    { id: 'n_greet', path: 'nodes/n_greet', position: [0, 0] },
    { id: 'n_chat', path: 'nodes/n_chat', position: [260, 0] },
  ],
  edges: [{ from: ['n_greet', 'out'], to: ['n_chat', 'in'] }],
};

// A large canvas: 20 columns of 25 nodes, each of its own fund node (a node's id is its folder's), about
// as wide for its height as the graph at 1280 x 800: fitted, it reaches the graph's corners.
const COLUMNS = 20;
const ROWS = 25;
const LARGE = Array.from({ length: COLUMNS * ROWS }, (_, i) => `n${i}`);
const LAST = LARGE.at(-1);
const LARGE_FUND = LARGE.map((id) => ({
  id,
  label: `Узел ${id}`,
  inputs: [{ port: 'in', type: 'text' }],
  outputs: [{ port: 'out', type: 'text' }],
}));
const LARGE_GRAPH = {
  nodes: LARGE.map((id, i) => ({ id, path: `nodes/${id}`, position: [(i % COLUMNS) * 240, Math.floor(i / COLUMNS) * 150] })),
  edges: [],
};

function viewPackage(box) {
  makePackage(box.catalog, {
    id: 'ev',
    title: 'Вид',
    canvases: ['default', 'second', 'large', 'larger'],
    nodes: LARGE_FUND,
    graphs: {
      default: { graph: SMALL_GRAPH },
      second: { graph: SMALL_GRAPH },
      large: { graph: LARGE_GRAPH },
      larger: { graph: LARGE_GRAPH },
    },
  });
}

async function saveSnapshot(daemon, name) {
  const res = await fetch(`${daemon.url}/api/ui/qacs/ev/snapshots`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, data: { nodes: [], edges: [] } }),
  });
  assert.equal(res.status, 200, await res.text());
}

/** The editor of the package "ev" on `canvas`, once `count` nodes are drawn. */
async function openEditor(daemon, viewport, canvas = 'default', count = SMALL_GRAPH.nodes.length) {
  const page = await newPage(suite.browser, { viewport });
  await page.goto(daemon.url + '/');
  await page.getByTestId('package-row-ev').click();
  await page.getByTestId('package-row-ev').locator('.qp-chevron').click();
  await page.getByTestId(`canvas-row-ev-${canvas}`).click();
  await page.getByRole('tab', { name: 'Канвас' }).click();
  await until(async () => (await page.locator('.react-flow__node').count()) === count, `${count} nodes drawn`);
  return page;
}

/** The elements of the page scrolled sideways: none, when nothing has shifted. */
const scrolledSideways = (page) =>
  page.evaluate(() => [...document.querySelectorAll('*')].filter((e) => e.scrollLeft !== 0).map((e) => `${e.tagName}.${e.className}`));

/** Asserts that the element of `locator` lies whole inside the page's window. */
async function inWindow(page, locator, what) {
  const { width, height } = page.viewportSize();
  const b = await locator.boundingBox();
  assert.ok(b, `${what} is drawn`);
  const inside = b.x >= 0 && b.y >= 0 && b.x + b.width <= width + 0.5 && b.y + b.height <= height + 0.5;
  assert.ok(inside, `${what} inside the ${width} x ${height} window: ${JSON.stringify(b)}`);
}

describe('canvas editor view', () => {
  it('keeps the «Canvas» menu and its snapshot lists inside the window, and shifts nothing', async () => {
    await withDaemon(viewPackage, async (daemon) => {
      const long = 'Снимок с длинным названием для узкого меню';
      for (const name of ['первый', long, 'третий']) await saveSnapshot(daemon, name);
      for (const viewport of [{ width: 700, height: 800 }, { width: 1280, height: 800 }]) {
        const page = await openEditor(daemon, viewport);
        const size = `${viewport.width}x${viewport.height}`;
        const fixed = {
          palette: page.getByTestId('palette-category-other'),
          Undo: page.getByRole('button', { name: 'Undo' }),
          'first tab': page.getByTestId('canvas-tab-default'),
          graph: page.getByTestId('graph'),
        };
        const boxes = async () => {
          const out = {};
          for (const [name, l] of Object.entries(fixed)) out[name] = await l.boundingBox();
          return out;
        };
        const before = await boxes();
        /** Nothing moved and nothing scrolled sideways; the dropdown and `more` inside the window. */
        const unshifted = async (more) => {
          assert.deepEqual(await scrolledSideways(page), []);
          assert.deepEqual(await boxes(), before);
          await inWindow(page, page.locator('.qp-editor-dropdown'), 'the dropdown');
          for (const [what, l] of Object.entries(more)) await inWindow(page, l, what);
        };

        await page.getByRole('button', { name: 'Canvas' }).click();
        const items = page.getByRole('menuitem');
        assert.deepEqual((await items.allInnerTexts()).map((t) => t.trim()), ['Новый', 'Сохранить', 'Открыть', 'Удалить', 'Экспорт', 'Импорт']);
        await unshifted({ 'the last item': items.last() });
        await screenshot(page, `editor-canvas-menu-${size}`);

        for (const [item, list] of [['Открыть', '.qp-snapshot-list'], ['Удалить', '.qp-snapshot-list.danger']]) {
          await page.getByRole('menuitem', { name: item }).click();
          const rows = page.locator(`${list} .qp-snapshot`);
          await until(async () => (await rows.count()) === 3, `the ${item} list`);
          const shown = {};
          for (let i = 0; i < 3; i++) shown[`snapshot ${i}`] = rows.nth(i);
          await unshifted({ [`the ${item} list`]: page.locator(list), ...shown });
          // The long name is cut with an ellipsis and given whole as the tooltip; the time stays whole.
          const longRow = rows.filter({ hasText: long });
          assert.equal(await longRow.locator('span').first().getAttribute('title'), long);
          const cut = await longRow.locator('span').first().evaluate((e) => e.scrollWidth > e.clientWidth);
          assert.ok(cut, 'the long name is cut');
          const time = await longRow.locator('.qp-muted').evaluate((e) => e.scrollWidth <= e.clientWidth);
          assert.ok(time, 'the time shown whole');
          await screenshot(page, `editor-snapshots-${item === 'Открыть' ? 'open' : 'delete'}-${size}`);
          await page.getByRole('menuitem', { name: item }).click();
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    });
  });

  it("says the daemon's reason when it refuses a snapshot's name", async () => {
    await withDaemon(viewPackage, async (daemon, box) => {
      const page = await openEditor(daemon, { width: 1280, height: 800 });
      const dialogs = [];
      let name = 'снимок\u202Eвон';
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        void (d.type() === 'prompt' ? d.accept(name) : d.accept());
      });
      await page.getByRole('button', { name: 'Canvas' }).click();
      await page.getByRole('menuitem', { name: 'Сохранить' }).click();
      const message = page.getByTestId('editor-message').locator('span').first();
      await message.waitFor();
      assert.equal(await message.innerText(), 'Ошибка сохранения снапшота: bad snapshot name');
      await until(() => dialogs.length === 2, 'the prompt and the alert');
      assert.deepEqual(dialogs, ['Имя снапшота:', 'Ошибка сохранения снапшота']);
      const stored = path.join(box.data, 'snapshots', 'ev');
      assert.deepEqual(fs.existsSync(stored) ? fs.readdirSync(stored) : [], []);

      // A save that succeeds takes the earlier failure's message away: it would read as its own.
      name = 'снимок';
      await page.getByRole('button', { name: 'Canvas' }).click();
      await page.getByRole('menuitem', { name: 'Сохранить' }).click();
      await until(() => fs.existsSync(path.join(stored, 'снимок.json')), 'the snapshot stored');
      await until(async () => (await page.getByTestId('editor-message').count()) === 0, 'the message gone');
      assert.deepEqual(dialogs.slice(2), ['Имя снапшота:']);
      await page.context().close();
    });
  });

  it('fits a canvas of 500 nodes clear of the minimap and the zoom controls, where a click reaches every node', async () => {
    await withDaemon(viewPackage, async (daemon) => {
      const page = await openEditor(daemon, { width: 1280, height: 800 }, 'large', LARGE.length);

      /**
       * The view's transform once it differs from `from`, has held still for a few frames and is no
       * longer the unfitted zoom 1 (this graph fits only zoomed out).
       */
      const stillView = (from = null) =>
        page.evaluate(
          (from) =>
            new Promise((resolve) => {
              const viewport = document.querySelector('.react-flow__viewport');
              let last = '';
              let still = 0;
              const look = () => {
                const now = viewport.style.transform;
                still = now === last ? still + 1 : 0;
                last = now;
                if (still >= 3 && now !== from && !/scale\(1\)$/.test(now)) resolve(now);
                else requestAnimationFrame(look);
              };
              look();
            }),
          from,
        );
      /**
       * Once the view has left `from` (the view before, unfitted) and holds still: every node inside the
       * graph and clear of the minimap and the controls.
       */
      const assertClear = async (what, from) => {
        await stillView(from);
        const faults = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          const graph = box(document.querySelector('[data-testid="graph"]'));
          const covers = [...document.querySelectorAll('.react-flow__minimap, .react-flow__controls')].map(box);
          const out = [];
          for (const node of document.querySelectorAll('.react-flow__node')) {
            const n = box(node);
            const inside = n.left >= graph.left && n.top >= graph.top && n.right <= graph.right && n.bottom <= graph.bottom;
            const covered = covers.some((c) => n.left < c.right && c.left < n.right && n.top < c.bottom && c.top < n.bottom);
            if (!inside || covered) out.push(`${node.dataset.id} ${inside ? 'covered' : 'outside the graph'}`);
          }
          return out;
        });
        assert.deepEqual(faults, [], what);
      };

      await assertClear('after loading');
      await screenshot(page, 'editor-large-canvas');

      // The node at the bottom right is what a click at its centre reaches, and the inspector shows it.
      const last = page.locator(`.react-flow__node[data-id="${LAST}"]`);
      const b = await last.boundingBox();
      const at = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
      const reached = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.react-flow__node')?.dataset.id, at);
      assert.equal(reached, LAST);
      await page.mouse.click(at.x, at.y);
      await page.getByTestId('inspector').locator('h3').filter({ hasText: LAST }).waitFor();
      assert.equal(await page.locator('.react-flow__node.selected').getAttribute('data-id'), LAST);
      await screenshot(page, 'editor-large-canvas-chosen');

      // Another canvas chosen in the tabs is fitted alike, from a view zoomed in; so is the view the fit
      // button makes.
      const zoomIn = async () => {
        for (let i = 0; i < 3; i++) await page.locator('.react-flow__controls-zoomin').click();
      };
      await page.locator('.react-flow__pane').click({ position: { x: 5, y: 5 } });
      await zoomIn();
      let zoomed = await stillView();
      await page.getByTestId('canvas-tab-larger').click();
      await assertClear('after a tab switch', zoomed);
      assert.equal(await page.getByTestId('canvas-tab-larger').getAttribute('aria-selected'), 'true');
      await zoomIn();
      zoomed = await stillView();
      await page.locator('.react-flow__controls-fitview').click();
      await assertClear('after the fit button', zoomed);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
});
