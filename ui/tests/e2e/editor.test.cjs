// The canvas editor in chromium against the real daemon, over a temporary catalog of packages with real
// signed node containers: every change goes through the agent tools, and after each one the canvas
// files on disk hold exactly what those tools wrote; the edited canvas then runs.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { holdRoute, makePackage, newPage, screenshot, suiteBrowser, until, usableControls, withDaemon: withDaemonOf } = require('./support.cjs');

const suite = suiteBrowser();

/** A daemon over its own sandbox; on a failure the open pages are kept as screenshots. */
function withDaemon(fill, fn) {
  return withDaemonOf(fill, fn, {}, async () => {
    const pages = suite.browser.contexts().flatMap((c) => c.pages());
    for (const [i, p] of pages.entries()) await screenshot(p, `editor-failure-${i}`).catch(() => {});
  });
}

// Fund nodes of the editing package beside the demo's n_greet and n_chat ("text" ports).
const ROLE = {
  id: 'n_role',
  label: 'Роль',
  inputs: [{ port: 'in', type: 'text' }],
  outputs: [{ port: 'prompt', type: 'PROMPT' }],
  config: { prefix: 'Роль: ', memo: null },
};
const TEMPLATE = {
  id: 'n_template',
  label: 'Шаблон',
  inputs: [{ port: 'in', type: 'TXT' }],
  outputs: [{ port: 'out', type: 'TXT' }],
  config: { temperature: 0.2, stream: false, mode: 'a', systemPrompt: 'Будь краток.' },
  config_schema: {
    fields: [
      { name: 'temperature', type: 'number', label: 'Температура' },
      { name: 'stream', type: 'boolean', label: 'Поток' },
      { name: 'mode', type: 'enum', values: ['a', 'b'] },
      { name: 'systemPrompt', type: 'string', label: 'Системный промпт', required: true, description: 'что сказать' },
    ],
  },
};
// Small enough to stay in view beside the open palette and the inspector.
const DEMO_GRAPH = {
  nodes: [
    { id: 'n_greet', path: 'nodes/n_greet', position: [0, 0] },
    { id: 'n_chat', path: 'nodes/n_chat', position: [260, 0] },
    { id: 'n_template', path: 'nodes/n_template', position: [0, 160] },
  ],
  edges: [{ from: ['n_greet', 'out'], to: ['n_chat', 'in'] }],
};

/** The editing package: canvases "default" and "second" (the demo graph unless given) over its fund. */
function editingPackage(box, second = DEMO_GRAPH) {
  makePackage(box.catalog, {
    id: 'ed',
    title: 'Редактор',
    canvases: ['default', 'second'],
    nodes: [ROLE, TEMPLATE],
    graphs: { default: { graph: DEMO_GRAPH }, second: { graph: second } },
  });
}

// Canvases that share the fund nodes n_greet and n_template (whose settings live once, in its
// node.json) and hold different graphs, so that a graph given to the wrong one shows in its file.
const SECOND_GRAPH = {
  nodes: [
    { id: 'n_template', path: 'nodes/n_template', position: [0, 0] },
    { id: 'n_greet', path: 'nodes/n_greet', position: [0, 160] },
  ],
  edges: [],
};
const sharingPackage = (box) => editingPackage(box, SECOND_GRAPH);

const read = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const canvasFile = (box, canvas, pkg = 'ed') => path.join(box.catalog, pkg, 'canvases', canvas, 'manifest.json');
const nodeFile = (box, id) => path.join(box.catalog, 'ed/nodes', id, 'node.json');

// The undo package: a first node that alone serves the entry point "ask", the demo's two nodes, and
// n_role in the fund. Positions with fractions, which every tool writes alike.
const ASK = {
  id: 'n_ask',
  label: 'Вопрос',
  inputs: [{ port: 'ask', type: 'text' }],
  outputs: [{ port: 'out', type: 'text' }],
  config: { prefix: '? ' },
};
const UNDO_POSITIONS = { n_ask: [0.5, 0.25], n_greet: [260.5, 0.25], n_chat: [520.5, 0.25] };
function undoPackage(box) {
  const graph = {
    nodes: Object.entries(UNDO_POSITIONS).map(([id, position]) => ({ id, path: `nodes/${id}`, position })),
    edges: [
      { from: ['n_ask', 'out'], to: ['n_greet', 'in'] },
      { from: ['n_greet', 'out'], to: ['n_chat', 'in'] },
    ],
  };
  const entry_points = [{ port: 'in', type: 'text', description: 'Имя или сообщение' }, { port: 'ask' }];
  makePackage(box.catalog, { id: 'un', title: 'Отмена', nodes: [ASK, ROLE], graphs: { default: { graph, entry_points } } });
}

// A canvas of seven steps in two rows, each fed by the one before; its entry point is the first step's.
const ROW = Array.from({ length: 7 }, (_, i) => ({
  id: `n_s${i}`,
  label: `Шаг ${i}`,
  inputs: [{ port: 'in', type: 'TXT' }],
  outputs: [{ port: 'out', type: 'TXT' }],
  config: { step: i },
}));
const ROW_POSITIONS = Object.fromEntries(ROW.map((n, i) => [n.id, [(i % 4) * 260 + 0.5, Math.floor(i / 4) * 180 + 0.25]]));
function rowPackage(box) {
  const graph = {
    nodes: ROW.map((n) => ({ id: n.id, path: `nodes/${n.id}`, position: ROW_POSITIONS[n.id] })),
    edges: ROW.slice(1).map((n, i) => ({ from: [ROW[i].id, 'out'], to: [n.id, 'in'] })),
  };
  makePackage(box.catalog, { id: 'row', title: 'Шаги', nodes: ROW, graphs: { default: { graph, entry_points: [{ port: 'in' }] } } });
}

/** Every canvas manifest and node declaration of a package, byte for byte, by path. */
function packageDisk(box, pkg = 'ed') {
  const dir = path.join(box.catalog, pkg);
  const files = {};
  for (const kind of ['canvases', 'nodes']) {
    const file = kind === 'canvases' ? 'manifest.json' : 'node.json';
    for (const name of fs.readdirSync(path.join(dir, kind)).sort()) {
      files[`${kind}/${name}/${file}`] = fs.readFileSync(path.join(dir, kind, name, file), 'utf8');
    }
  }
  return files;
}

/** The canvas manifest and every node declaration of the undo package, byte for byte. */
function undoDisk(box) {
  const dir = path.join(box.catalog, 'un');
  const nodes = fs.readdirSync(path.join(dir, 'nodes')).sort();
  return [fs.readFileSync(path.join(dir, 'canvases/default/manifest.json'), 'utf8'), ...nodes.map((n) => fs.readFileSync(path.join(dir, 'nodes', n, 'node.json'), 'utf8'))].join('\n---\n');
}

async function tool(daemon, name, args) {
  const res = await fetch(`${daemon.url}/api/tool/${name}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return res.json();
}

/** The editor page of a package ("ed" unless named), with the tool calls and console lines it makes. */
async function openEditor(daemon, pkg = 'ed', edges = 1, options = {}) {
  const page = await newPage(suite.browser, { acceptDownloads: true, ...options });
  page.tools = [];
  page.console = [];
  // Each tool call is noted before it reaches the daemon, so a test that sees a file change sees its call.
  await page.route(/\/api\/tool\//, (route) => {
    const r = route.request();
    page.tools.push({ name: decodeURIComponent(new URL(r.url()).pathname.slice('/api/tool/'.length)), args: JSON.parse(r.postData()), at: Date.now() });
    return route.continue();
  });
  page.on('console', (m) => page.console.push(m.text()));
  await page.goto(daemon.url + '/');
  await page.getByTestId(`package-row-${pkg}`).click();
  await page.getByRole('tab', { name: 'Канвас' }).click();
  await page.locator('.react-flow__node').first().waitFor();
  await until(async () => (await page.locator('.react-flow__edge').count()) === edges, 'the edges drawn');
  return page;
}

const node = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const handle = (page, id, kind, port) =>
  page.locator(`.react-flow__node[data-id="${id}"] .react-flow__handle.${kind}[data-handleid="${port}"]`);
const edgeCount = (page) => page.locator('.react-flow__edge').count();

/** The node's position on the graph, read from its transform (which the browser rounds). */
async function shownPosition(page, id) {
  const t = await node(page, id).evaluate((e) => e.style.transform);
  const m = t.match(/translate\((-?[\d.e+-]+)px, ?(-?[\d.e+-]+)px\)/);
  return [Number(m[1]), Number(m[2])];
}

function near(shown, saved) {
  assert.ok(Math.abs(shown[0] - saved[0]) < 0.01 && Math.abs(shown[1] - saved[1]) < 0.01, `${shown} is not ${saved}`);
}

async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

/** Drags a connection from an output handle to an input handle. */
async function drawConnection(page, from, to) {
  const a = await centre(handle(page, from[0], 'source', from[1]));
  const b = await centre(handle(page, to[0], 'target', to[1]));
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x, b.y, { steps: 5 });
  await page.mouse.up();
}

/** Fits the view to the graph with the zoom control, as a user does when the side panels open. */
async function fit(page) {
  await page.locator('.react-flow__controls-fitview').click();
}

/**
 * Drops a node type from the palette at a point of the graph (or below the node `at.below`, once the
 * palette is open), closes the palette panel and fits the view.
 */
async function drop(page, category, type, at) {
  await page.getByTestId(`palette-category-${category}`).click();
  if (at.below) {
    const graph = await page.getByTestId('graph').boundingBox();
    const other = await node(page, at.below).boundingBox();
    at = { x: other.x + 20 - graph.x, y: other.y + other.height + 110 - graph.y };
  }
  await page.getByTestId(`palette-item-${type}`).dragTo(page.getByTestId('graph'), { targetPosition: at });
  await node(page, type).waitFor();
  await page.getByTestId(`palette-category-${category}`).click();
  await fit(page);
}

/** Clicks a point of an edge's line that no node covers, once the edge is drawn. */
async function clickEdge(page, id) {
  const at = await until(
    () =>
      page.evaluate((edgeId) => {
        const edge = document.querySelector(`.react-flow__edge[data-id="${edgeId}"]`);
        const path = edge?.querySelector('path.react-flow__edge-path');
        const viewport = document.querySelector('.react-flow__viewport');
        if (!path || !viewport || !path.getTotalLength() || getComputedStyle(edge).visibility === 'hidden') return null;
        // Flow coordinates to the screen through the viewport's transform.
        const m = new DOMMatrix(getComputedStyle(viewport).transform);
        const origin = viewport.parentElement.getBoundingClientRect();
        for (const f of [0.5, 0.4, 0.6, 0.3, 0.7, 0.2, 0.8]) {
          const p = m.transformPoint(path.getPointAtLength(path.getTotalLength() * f));
          const at = { x: origin.left + p.x, y: origin.top + p.y };
          if (document.elementFromPoint(at.x, at.y)?.closest('.react-flow__edge') === edge) return at;
        }
        return null;
      }, id),
    `edge ${id} drawn where it can be clicked`,
  );
  await page.mouse.click(at.x, at.y);
}

/**
 * Accepts every dialog of the page, answering prompts with `answer()`; the messages collect in the
 * array answered.
 */
function acceptDialogs(page, answer = () => undefined) {
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void (d.type() === 'prompt' ? d.accept(answer()) : d.accept());
  });
  return dialogs;
}

/** Chooses an item of the editor's "Canvas" menu. */
async function canvasMenu(page, item) {
  await page.getByRole('button', { name: 'Canvas' }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

/** Deletes a node with its menu's «Удалить». */
async function deleteFromMenu(page, id) {
  await node(page, id).click({ button: 'right' });
  await page.getByRole('menuitem', { name: 'Удалить' }).click();
}

/**
 * Holds the page's calls of a tool until `release()`; `reached` settles at the first one held. Held
 * calls then go on to the page's other routes (the tool log).
 */
async function holdTool(page, name) {
  let release;
  const released = new Promise((r) => {
    release = r;
  });
  let reach;
  const reached = new Promise((r) => {
    reach = r;
  });
  await page.route(`**/api/tool/${name}`, async (route) => {
    reach();
    await released;
    await route.fallback();
  });
  return { reached, release };
}

const calls = (page, name) => page.tools.filter((t) => t.name === name);
// The tools that change a canvas or a node's settings.
const EDITING_TOOLS = ['add_node', 'remove_node', 'connect', 'disconnect', 'set_positions', 'set_node_config', 'set_entry_points'];
const edits = (page, from = 0) => page.tools.slice(from).filter((t) => EDITING_TOOLS.includes(t.name));
/** What the editor's message line says, without its close button. */
const said = (page) => page.getByTestId('editor-message').locator('span').first().innerText();
/** Waits until no change, undo or redo of the editor waits or runs, the canvas read again after it. */
const idle = (page) => until(async () => (await page.getByTestId('canvas-editor').getAttribute('aria-busy')) === 'false', 'the editor idle');

/**
 * Asks for undo and redo every way there is (the keys, then the buttons even when disabled), each
 * once the one before is done; answers whether each button was enabled first.
 */
async function undoAndRedoEveryWay(page) {
  const undo = page.getByRole('button', { name: 'Undo' });
  const redo = page.getByRole('button', { name: 'Redo' });
  const enabled = [!(await undo.isDisabled()), !(await redo.isDisabled())];
  for (const key of ['Control+z', 'Control+y', 'Control+Shift+z']) {
    await page.keyboard.press(key);
    await idle(page);
  }
  for (const button of [undo, redo]) {
    await button.click({ force: true });
    await idle(page);
  }
  return enabled;
}

/** The tool calls of that name once there are `count` of them: the page's requests can reach the test after the files changed. */
async function called(page, name, count) {
  await until(() => calls(page, name).length >= count, `${count} ${name} call(s)`);
  return calls(page, name);
}

// Twenty node types of the known table with typed ports, laid out in five columns and joined by
// edges of matching types: the screenshot's canvas.
const WIDE_TYPES = [
  ['n_channel', [], [['msg', 'TXT']]],
  ['n_string', [], [['audio', 'AUDIO']]],
  ['n_openwebui', [], [['msg', 'TXT']]],
  ['n_portal_in', [], [['msg', 'TXT']]],
  ['n_chat', [['in', 'TXT'], ['audio', 'AUDIO']], [['reply', 'TXT']]],
  ['n_role', [['in', 'TXT']], [['prompt', 'PROMPT']]],
  ['n_chat_history', [['in', 'TXT']], [['history', 'TXT']]],
  ['n_security', [['in', 'TXT']], [['policy', 'SECURITY']]],
  ['n_provider_llm', [['prompt', 'PROMPT'], ['policy', 'SECURITY']], [['out', 'TXT']]],
  ['n_provider_embed', [['in', 'TXT']], [['vectors', 'EMBED']]],
  ['n_kelvatra', [['vectors', 'EMBED']], [['notes', 'TXT']]],
  ['n_mcp', [['in', 'TXT']], [['tools', 'TOOLS']]],
  ['n_object', [['in', 'TXT'], ['tools', 'TOOLS']], [['out', 'TXT']]],
  ['n_relay', [['in', 'TXT']], [['out', 'TXT']]],
  ['n_organization', [['in', 'TXT']], [['out', 'TXT']]],
  ['n_function', [['in', 'TXT']], [['out', 'TXT']]],
  ['n_minecraft', [['in', 'TXT']], [['out', 'TXT']]],
  ['n_portal', [['in', 'TXT']], [['out', 'TXT']]],
  ['n_portal_out', [['in', 'TXT']], []],
  ['n_greet', [['in', 'TXT']], [['out', 'TXT']]],
];
const WIDE_EDGES = [
  ['n_channel', 'msg', 'n_chat', 'in'],
  ['n_string', 'audio', 'n_chat', 'audio'],
  ['n_openwebui', 'msg', 'n_role', 'in'],
  ['n_portal_in', 'msg', 'n_security', 'in'],
  ['n_chat', 'reply', 'n_chat_history', 'in'],
  ['n_role', 'prompt', 'n_provider_llm', 'prompt'],
  ['n_security', 'policy', 'n_provider_llm', 'policy'],
  ['n_chat_history', 'history', 'n_provider_embed', 'in'],
  ['n_provider_embed', 'vectors', 'n_kelvatra', 'vectors'],
  ['n_provider_llm', 'out', 'n_mcp', 'in'],
  ['n_mcp', 'tools', 'n_object', 'tools'],
  ['n_kelvatra', 'notes', 'n_object', 'in'],
  ['n_provider_llm', 'out', 'n_relay', 'in'],
  ['n_object', 'out', 'n_organization', 'in'],
  ['n_relay', 'out', 'n_function', 'in'],
  ['n_organization', 'out', 'n_minecraft', 'in'],
  ['n_function', 'out', 'n_portal', 'in'],
  ['n_minecraft', 'out', 'n_portal_out', 'in'],
  ['n_portal', 'out', 'n_greet', 'in'],
];

function widePackage(box) {
  const ports = (list) => list.map(([port, type]) => ({ port, type }));
  const nodes = WIDE_TYPES.map(([id, inputs, outputs]) => ({ id, label: id, inputs: ports(inputs), outputs: ports(outputs) }));
  const column = (i) => (i < 4 ? 0 : i < 8 ? 1 : i < 12 ? 2 : i < 16 ? 3 : 4);
  const graph = {
    nodes: WIDE_TYPES.map(([id], i) => ({ id, path: `nodes/${id}`, position: [column(i) * 300, (i % 4) * 170 + (column(i) % 2) * 60] })),
    edges: WIDE_EDGES.map(([a, p, b, q]) => ({ from: [a, p], to: [b, q] })),
  };
  makePackage(box.catalog, { id: 'wide', title: 'Двадцать нод', nodes, graphs: { default: { graph, entry_points: [] } } });
}

describe('canvas editor', () => {
  it('draws a canvas of twenty known node types with their icons, colours and typed edges', async () => {
    await withDaemon(widePackage, async (daemon) => {
      const page = await newPage(suite.browser, { viewport: { width: 1600, height: 900 } });
      await page.goto(daemon.url + '/');
      await page.getByRole('tab', { name: 'Канвас' }).click();
      await until(async () => (await page.locator('.react-flow__node').count()) === 20, 'twenty nodes');
      await until(async () => (await page.locator('.react-flow__edge').count()) === WIDE_EDGES.length, 'every edge');
      // Colours from the node-type table and the port types.
      const chat = node(page, 'n_chat');
      assert.equal(await chat.locator('.qp-node-name').innerText(), 'Chat');
      assert.equal(await chat.locator('.qp-node-type').innerText(), 'N_CHAT');
      assert.equal(await chat.locator('.qp-node-icon').evaluate((e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
      assert.equal(await handle(page, 'n_role', 'source', 'prompt').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 140, 0)');
      assert.equal(await handle(page, 'n_role', 'source', 'prompt').getAttribute('title'), 'prompt (PROMPT)');
      const stroke = await page.locator('.react-flow__edge[data-id="e5"] path.react-flow__edge-path').evaluate((e) => e.style.stroke);
      assert.equal(stroke, 'rgb(255, 140, 0)');
      assert.equal(await node(page, 'n_object').getAttribute('class').then((c) => c.includes('react-flow__node-card')), true);
      assert.equal(await node(page, 'n_object').locator('.qp-node').getAttribute('title'), 'Субагент — Субагент');
      // The palette: one button per category, sorted, each counting its types.
      const titles = await page.locator('.qp-palette-category').evaluateAll((es) => es.map((e) => e.title));
      assert.deepEqual(titles, ['Connect (5)', 'Core (3)', 'Data (2)', 'Infra (2)', 'Other (8)']);
      await page.getByTestId('palette-category-other').click();
      const labels = await page.locator('.qp-palette-item-label').allInnerTexts();
      // Russian collation: Cyrillic before Latin.
      assert.deepEqual(labels, ['Организация', 'Субагент', 'Транскрипция', 'function', 'Kelvatra', 'Minecraft', 'n_greet', 'Open WebUI фронт']);
      await page.locator('.qp-palette-panel input').fill('порт');
      assert.deepEqual(await page.locator('.qp-palette-heading').allTextContents(), ['Connect']);
      assert.deepEqual(await page.locator('.qp-palette-item-label').allInnerTexts(), ['Портал']);
      await page.locator('.qp-palette-panel input').fill('нет такого');
      await page.getByText('Ничего не найдено').waitFor();
      await page.locator('.qp-palette-panel input').fill('');
      await fit(page);
      await screenshot(page, 'editor-20-nodes');
      // Zoomed far out the cards keep their handles and edges but leave out port names and icon glyphs;
      // node names and types stay at every zoom.
      const label = page.locator('.qp-port-label').first();
      assert.equal(await label.isVisible(), true);
      for (let i = 0; i < 12 && !(await page.locator('.qp-graph.far').count()); i++) await page.locator('.react-flow__controls-zoomout').click();
      await until(async () => !(await label.isVisible()), 'port names left out');
      assert.equal(await node(page, 'n_chat').locator('.qp-node-icon svg').isVisible(), false);
      assert.equal(await node(page, 'n_chat').locator('.qp-node-type').isVisible(), true);
      assert.equal(await node(page, 'n_chat').locator('.qp-node-name').isVisible(), true);
      assert.equal(await handle(page, 'n_role', 'source', 'prompt').isVisible(), true);
      assert.equal(await page.locator('.react-flow__edge').count(), WIDE_EDGES.length);
      // As far out as the view goes: names and types still there, the cards keep their shape.
      const card = await node(page, 'n_chat').boundingBox();
      const zoomOut = page.locator('.react-flow__controls-zoomout');
      while (!(await zoomOut.isDisabled())) await zoomOut.click();
      const smaller = await node(page, 'n_chat').boundingBox();
      assert.ok(smaller.width < card.width / 2, 'zoomed out further');
      assert.ok(Math.abs(smaller.width / smaller.height - card.width / card.height) < 0.05, 'the card keeps its shape');
      for (const part of ['.qp-node-name', '.qp-node-type']) {
        const shown = await node(page, 'n_chat').locator(part).evaluate((e) => [getComputedStyle(e).visibility, getComputedStyle(e).display, e.textContent]);
        assert.deepEqual(shown, ['visible', shown[1] === 'none' ? 'shown' : shown[1], part === '.qp-node-name' ? 'Chat' : 'N_CHAT']);
      }
      assert.equal(await handle(page, 'n_role', 'source', 'prompt').isVisible(), true);
      assert.equal(await page.locator('.react-flow__edge').count(), WIDE_EDGES.length);
      await screenshot(page, 'editor-20-nodes-far');
      await fit(page);
      await until(() => label.isVisible(), 'port names back');
      assert.equal(await node(page, 'n_chat').locator('.qp-node-name').isVisible(), true);
      assert.equal(await node(page, 'n_chat').locator('.qp-node-type').isVisible(), true);
      await node(page, 'n_provider_llm').click();
      await page.getByTestId('inspector').getByRole('heading', { name: 'n_provider_llm' }).waitFor();
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('edits a canvas through the agent tools, and the files hold exactly what the tools wrote', async () => {
    await withDaemon(editingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      const dialogs = acceptDialogs(page);
      const before = read(canvasFile(box, 'default'));
      const edges = () => read(canvasFile(box, 'default')).graph.edges;
      const nodes = () => read(canvasFile(box, 'default')).graph.nodes;
      const version = await (await fetch(`${daemon.url}/api/version`)).json();
      // "default" until the daemon's version answer is in.
      const variant = version.product === 'dev' ? 'dev' : 'pexa';
      await until(async () => (await page.getByTestId('editor-variant').innerText()) === variant, 'the variant shown');
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);

      // Drop a node type from the palette: add_node with the drop point; the manifest gains that node.
      assert.equal(await page.getByTestId('palette-category-core').getAttribute('title'), 'Core (2)');
      await drop(page, 'core', 'n_role', { below: 'n_chat' });
      const [added] = await called(page, 'add_node', 1);
      assert.deepEqual(Object.keys(added.args), ['qac_id', 'canvas', 'node_path', 'position']);
      assert.equal(added.args.node_path, 'n_role');
      const dropped = added.args.position;
      near(await shownPosition(page, 'n_role'), dropped);
      await until(() => nodes().length === before.graph.nodes.length + 1, 'the node on disk');
      assert.deepEqual(read(canvasFile(box, 'default')), {
        ...before,
        graph: { ...before.graph, nodes: [...before.graph.nodes, { id: 'n_role', path: 'nodes/n_role', position: dropped }] },
      });
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), false);

      // Connect n_chat.out → n_role.in: both "text".
      await drawConnection(page, ['n_chat', 'out'], ['n_role', 'in']);
      await until(async () => (await edgeCount(page)) === 2, 'two edges drawn');
      assert.deepEqual((await called(page, 'connect', 1)).map((c) => c.args), [
        { qac_id: 'ed', canvas: 'default', from: ['n_chat', 'out'], to: ['n_role', 'in'] },
      ]);
      await until(() => edges().length === before.graph.edges.length + 1, 'the edge on disk');
      assert.deepEqual(edges(), [...before.graph.edges, { from: ['n_chat', 'out'], to: ['n_role', 'in'] }]);
      const connected = read(canvasFile(box, 'default'));

      // PROMPT → TXT is refused by the rule: no tool call. n_greet.reply → n_chat.in passes the rule and
      // the daemon refuses it (one edge per input): its text is logged, nothing changes.
      await drawConnection(page, ['n_role', 'prompt'], ['n_template', 'in']);
      await drawConnection(page, ['n_greet', 'reply'], ['n_chat', 'in']);
      await until(() => page.console.some((l) => l.startsWith('Failed to create edge:')), 'the refusal logged');
      assert.match(
        page.console.find((l) => l.startsWith('Failed to create edge:')),
        /input already connected: n_chat\.in \(v1: one edge per input\)/,
      );
      assert.deepEqual((await called(page, 'connect', 2)).map((c) => c.args.from), [['n_chat', 'out'], ['n_greet', 'reply']]);
      assert.deepEqual(read(canvasFile(box, 'default')), connected);
      assert.equal(await edgeCount(page), 2);

      // Move a node: its position is saved through set_positions and nothing else changes.
      const start = await centre(node(page, 'n_template').locator('.qp-node-header'));
      const marks = () =>
        page.locator('.react-flow__minimap-node').evaluateAll((rs) => rs.map((r) => `${r.getAttribute('x')},${r.getAttribute('y')}`));
      const marksBefore = await marks();
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x + 60, start.y + 40, { steps: 8 });
      await page.mouse.move(start.x + 120, start.y + 70, { steps: 8 });
      // During the drag the minimap keeps its picture from the drag's start, and follows again after it.
      assert.deepEqual(await marks(), marksBefore);
      await page.mouse.up();
      await until(async () => (await marks()).filter((m) => !marksBefore.includes(m)).length === 1, 'the minimap shows the move');
      assert.equal((await marks()).length, marksBefore.length);
      await until(() => calls(page, 'set_positions').length === 1, 'the position saved');
      const saved = calls(page, 'set_positions')[0].args;
      const moved = saved.positions.n_template;
      assert.deepEqual(saved, { qac_id: 'ed', canvas: 'default', positions: { n_template: moved } });
      near(await shownPosition(page, 'n_template'), moved);
      await until(() => JSON.stringify(nodes()[2].position) === JSON.stringify(moved), 'the position on disk');
      assert.deepEqual(read(canvasFile(box, 'default')), {
        ...connected,
        graph: {
          ...connected.graph,
          nodes: connected.graph.nodes.map((n) => (n.id === 'n_template' ? { ...n, position: moved } : n)),
        },
      });

      // The inspector: a node without a schema shows its config values as text fields.
      await node(page, 'n_greet').click();
      const inspector = page.getByTestId('inspector');
      await inspector.getByTestId('field-prefix').waitFor();
      assert.equal(await inspector.locator('h3').innerText(), 'n_greet');
      assert.equal(await inspector.getByTestId('field-prefix').inputValue(), 'Привет, ');
      await inspector.getByTestId('field-prefix').fill('Здравствуй, ');
      const greetBefore = read(nodeFile(box, 'n_greet'));
      await inspector.getByRole('button', { name: 'Сохранить' }).click();
      await until(() => read(nodeFile(box, 'n_greet')).config.prefix === 'Здравствуй, ', 'the config written');
      assert.deepEqual(read(nodeFile(box, 'n_greet')), { ...greetBefore, config: { prefix: 'Здравствуй, ' } });
      const greet = await tool(daemon, 'get_node_config', { qac_id: 'ed', canvas: 'default', node_id: 'n_greet' });
      assert.deepEqual(greet.result, { config: { prefix: 'Здравствуй, ' }, node_id: 'n_greet' });

      // An empty field that held null stays null when saved.
      await node(page, 'n_role').click();
      await inspector.getByTestId('field-memo').waitFor();
      assert.equal(await inspector.getByTestId('field-memo').inputValue(), '');
      await inspector.getByRole('button', { name: 'Сохранить' }).click();
      await until(() => calls(page, 'set_node_config').length === 2, 'the role saved');
      assert.deepEqual(calls(page, 'set_node_config')[1].args.patch, { prefix: 'Роль: ', memo: null });
      await until(() => read(nodeFile(box, 'n_role')).config.memo === null && fs.readFileSync(nodeFile(box, 'n_role'), 'utf8').includes('"memo": null'), 'null kept');

      // A node with a schema: each field by its type; the values keep their types.
      await node(page, 'n_template').click();
      await inspector.getByTestId('field-temperature').waitFor();
      await fit(page);
      assert.equal(await inspector.locator('h3').innerText(), 'n_template');
      assert.equal(await inspector.getByText('Системный промпт *').count(), 1);
      assert.equal(await inspector.getByTestId('field-systemPrompt').getAttribute('placeholder'), 'что сказать');
      assert.equal(await inspector.getByTestId('field-systemPrompt').evaluate((e) => e.tagName), 'TEXTAREA');
      await inspector.getByTestId('field-temperature').fill('0.7');
      await inspector.getByTestId('field-stream').check();
      await inspector.getByTestId('field-mode').selectOption('b');
      await inspector.getByTestId('field-systemPrompt').fill('Отвечай подробно.');
      await inspector.getByRole('button', { name: 'Сохранить' }).click();
      const wanted = { temperature: 0.7, stream: true, mode: 'b', systemPrompt: 'Отвечай подробно.' };
      await until(() => read(nodeFile(box, 'n_template')).config.mode === 'b', 'the schema config written');
      const template = await tool(daemon, 'get_node_config', { qac_id: 'ed', canvas: 'default', node_id: 'n_template' });
      assert.deepEqual(template.result.config, wanted);
      assert.deepEqual(read(nodeFile(box, 'n_template')), { ...TEMPLATE, kind: 'local', position: [0, 0], code: 'node.wasm', runtime: 'tarnel', config: wanted });
      assert.deepEqual(read(canvasFile(box, 'default')).graph.nodes.map((n) => n.id), ['n_greet', 'n_chat', 'n_template', 'n_role']);

      // Delete an edge from the inspector and one with the delete key: disconnect, and the manifest
      // loses exactly those edges.
      await clickEdge(page, 'e1');
      await inspector.getByRole('heading', { name: 'Связь' }).waitFor();
      assert.equal(await inspector.getByText('От: n_chat').count(), 1);
      assert.equal(await inspector.getByText('До: n_role').count(), 1);
      await inspector.getByRole('button', { name: 'Удалить связь' }).click();
      await until(() => edges().length === 1, 'the edge gone from the file');
      assert.deepEqual((await called(page, 'disconnect', 1))[0].args, { qac_id: 'ed', canvas: 'default', from: ['n_chat', 'out'], to: ['n_role', 'in'] });
      assert.deepEqual(edges(), before.graph.edges);
      await until(async () => (await edgeCount(page)) === 1, 'one edge drawn');
      await clickEdge(page, 'e0');
      await inspector.getByRole('heading', { name: 'Связь' }).waitFor();
      await page.keyboard.press('Delete');
      await until(() => edges().length === 0, 'the other edge gone');
      assert.deepEqual((await called(page, 'disconnect', 2))[1].args.from, ['n_greet', 'out']);

      // Delete a node from its menu: remove_node, and it is gone with its edges.
      await deleteFromMenu(page, 'n_template');
      await until(() => nodes().length === 3, 'the node gone from the file');
      await until(async () => (await node(page, 'n_template').count()) === 0, 'the node gone from the graph');
      assert.deepEqual((await called(page, 'remove_node', 1))[0].args, { qac_id: 'ed', canvas: 'default', node_id: 'n_template' });

      // Connect again into a chain and run the edited canvas over run_canvas.
      await drawConnection(page, ['n_greet', 'out'], ['n_chat', 'in']);
      await until(() => edges().length === 1, 'greet → chat');
      // The second by clicking the output port, then the input port.
      await handle(page, 'n_chat', 'source', 'out').click();
      await handle(page, 'n_role', 'target', 'in').click();
      await until(() => edges().length === 2, 'chat → role');
      const edited = read(canvasFile(box, 'default'));
      assert.deepEqual(edited, {
        ...before,
        graph: {
          nodes: [...before.graph.nodes.filter((n) => n.id !== 'n_template'), { id: 'n_role', path: 'nodes/n_role', position: dropped }],
          edges: [{ from: ['n_greet', 'out'], to: ['n_chat', 'in'] }, { from: ['n_chat', 'out'], to: ['n_role', 'in'] }],
        },
      });
      const run = await tool(daemon, 'run_canvas', { qac_id: 'ed', canvas: 'default', entry_port: 'in', message: 'Мир' });
      assert.equal(run.ok, true, JSON.stringify(run));
      assert.deepEqual(
        run.result.map((r) => [r.node_id, r.error, r.outputs.out]),
        [
          ['n_greet', null, 'Здравствуй, Мир'],
          ['n_chat', null, 'Ответ: Здравствуй, Мир'],
          ['n_role', null, 'Роль: Ответ: Здравствуй, Мир'],
        ],
      );
      assert.deepEqual(dialogs, []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('creates, switches and deletes canvases, and exports the graph as a JSON file', async () => {
    await withDaemon(editingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      let answer = 'Third';
      const dialogs = acceptDialogs(page, () => answer);
      const tab = (id) => page.getByTestId(`canvas-tab-${id}`);
      assert.deepEqual(await page.getByRole('tab', { selected: true }).allInnerTexts(), ['Канвас', 'default']);

      // New: the name goes in lower case; create_canvas writes an empty canvas, which becomes active.
      await page.getByTitle('Новый канвас').click();
      await tab('third').waitFor();
      assert.equal(dialogs.shift(), 'Название нового канваса:');
      assert.deepEqual((await called(page, 'create_canvas', 1))[0].args, { qac_id: 'ed', name: 'third' });
      assert.equal(
        fs.readFileSync(canvasFile(box, 'third'), 'utf8'),
        '{\n  "entry_points": [],\n  "format": "quorvane-canvas/1",\n  "graph": {\n    "edges": [],\n    "nodes": []\n  },\n' +
          '  "id": "ed_third",\n  "title": "third",\n  "version": "0.1.0"\n}',
      );
      await until(async () => (await tab('third').getAttribute('aria-selected')) === 'true', 'third active');
      await until(async () => (await page.locator('.react-flow__node').count()) === 0, 'an empty graph');

      // A new node on the new canvas lands in its file only.
      await drop(page, 'core', 'n_chat', { x: 300, y: 300 });
      assert.deepEqual(read(canvasFile(box, 'third')).graph.nodes.map((n) => n.id), ['n_chat']);
      assert.deepEqual(read(canvasFile(box, 'default')).graph, DEMO_GRAPH);

      // Switch: the other canvas is read, and moves are saved into it.
      await tab('second').click();
      await node(page, 'n_template').waitFor();
      assert.equal(await tab('second').getAttribute('aria-selected'), 'true');
      const start = await centre(node(page, 'n_greet').locator('.qp-node-header'));
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x + 50, start.y + 90, { steps: 10 });
      await page.mouse.up();
      await until(() => calls(page, 'set_positions').length === 1, 'the move saved');
      assert.equal(calls(page, 'set_positions')[0].args.canvas, 'second');
      const moved = calls(page, 'set_positions')[0].args.positions.n_greet;
      near(await shownPosition(page, 'n_greet'), moved);
      await until(() => JSON.stringify(read(canvasFile(box, 'second')).graph.nodes[0].position) === JSON.stringify(moved), 'saved in second');
      assert.deepEqual(read(canvasFile(box, 'default')).graph, DEMO_GRAPH);

      // Export: the graph form of what is shown, named by today's date in UTC.
      const downloaded = page.waitForEvent('download');
      await canvasMenu(page, 'Экспорт');
      const file = await downloaded;
      assert.equal(file.suggestedFilename(), `quorvane-canvas-${new Date().toISOString().slice(0, 10)}.json`);
      const text = fs.readFileSync(await file.path(), 'utf8');
      const exported = JSON.parse(text);
      assert.equal(text, JSON.stringify(exported, null, 2));
      assert.deepEqual(
        exported.nodes.map((n) => [n.id, n.type, [n.position.x, n.position.y], Object.keys(n.data).sort()]),
        [
          ['n_greet', 'n_greet', moved, ['config', 'configSchema']],
          ['n_chat', 'n_chat', [260, 0], ['config', 'configSchema', 'description']],
          ['n_template', 'n_template', [0, 160], ['config', 'configSchema']],
        ],
      );
      assert.deepEqual(exported.nodes[0].data.config, { prefix: 'Привет, ' });
      assert.equal(exported.nodes[1].data.description, 'Chat');
      assert.deepEqual(exported.edges, [
        { id: 'e0', sourceId: 'n_greet', sourceType: 'n_greet', targetId: 'n_chat', targetType: 'n_chat', sourcePort: 'out', targetPort: 'in' },
      ]);

      // Delete a canvas that is not active and holds nodes: the longer question; the tab goes.
      await tab('third').hover();
      await tab('third').getByTitle('Удалить канвас').click();
      await until(() => !fs.existsSync(path.join(box.catalog, 'ed/canvases/third')), 'third deleted');
      assert.equal(dialogs.shift(), 'Удалить канвас «third» вместе со всеми нодами и связями?');
      assert.equal((await called(page, 'delete_canvas', 1))[0].args.id, 'third');
      await until(async () => (await tab('third').count()) === 0, 'the tab gone');
      assert.equal(await tab('second').getAttribute('aria-selected'), 'true');

      // Delete the active canvas: the first one becomes active.
      answer = 'Empty';
      await page.getByTitle('Новый канвас').click();
      await tab('empty').waitFor();
      dialogs.length = 0;
      await tab('second').hover();
      await tab('second').getByTitle('Удалить канвас').click();
      await until(() => !fs.existsSync(path.join(box.catalog, 'ed/canvases/second')), 'second deleted');
      await tab('empty').hover();
      await tab('empty').getByTitle('Удалить канвас').click();
      await until(() => !fs.existsSync(path.join(box.catalog, 'ed/canvases/empty')), 'empty deleted');
      assert.deepEqual(dialogs, ['Удалить канвас «second» вместе со всеми нодами и связями?', 'Удалить канвас «empty»?']);
      await until(async () => (await tab('default').getAttribute('aria-selected')) === 'true', 'default active');
      await node(page, 'n_template').waitFor();
      // The last canvas offers no delete.
      assert.equal(await page.getByTitle('Удалить канвас').count(), 0);
      assert.deepEqual(fs.readdirSync(path.join(box.catalog, 'ed/canvases')), ['default']);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('keeps every control usable at 700 x 800, and brings the node chosen for the inspector clear of it', async () => {
    await withDaemon(editingPackage, async (daemon, box) => {
      const page = await openEditor(daemon, 'ed', 1, { viewport: { width: 700, height: 800 } });
      const inspector = page.getByTestId('inspector');
      const header = await usableControls(page, {
        Undo: page.getByRole('button', { name: 'Undo' }),
        Redo: page.getByRole('button', { name: 'Redo' }),
        Canvas: page.getByRole('button', { name: 'Canvas' }),
        variant: page.getByTestId('editor-variant'),
        'tab default': page.getByTestId('canvas-tab-default'),
        'tab second': page.getByTestId('canvas-tab-second'),
        'new canvas': page.getByTitle('Новый канвас'),
        palette: page.getByTestId('palette-category-core'),
        'fit view': page.locator('.react-flow__controls-fitview'),
      });
      // The header keeps one line.
      for (const name of ['Redo', 'Canvas']) assert.ok(Math.abs(header[name].y - header.Undo.y) < 1, `${name} beside Undo`);

      /** The node lies in the graph as the inspector leaves it, clear of the minimap and the zoom controls. */
      const clear = async (id) => {
        const [n, g] = [await node(page, id).boundingBox(), await page.getByTestId('graph').boundingBox()];
        if (!n || !g) return false;
        const covers = await page.locator('.react-flow__minimap, .react-flow__controls').evaluateAll((es) => es.map((e) => e.getBoundingClientRect().toJSON()));
        const inGraph = n.x >= g.x && n.y >= g.y && n.x + n.width <= g.x + g.width && n.y + n.height <= g.y + g.height;
        const covered = covers.some((c) => n.x < c.right && c.left < n.x + n.width && n.y < c.bottom && c.top < n.y + n.height);
        return inGraph && !covered;
      };
      const choose = async (id) => {
        await page.locator('.react-flow__pane').click({ position: { x: 5, y: 5 } });
        await until(async () => (await inspector.count()) === 0, 'the inspector closed');
        await fit(page);
        await node(page, id).locator('.qp-node-header').click();
        await inspector.locator('h3').filter({ hasText: id }).waitFor();
        await until(() => clear(id), `${id} clear of the inspector, the minimap and the controls`);
      };
      for (const id of ['n_template', 'n_chat', 'n_greet']) await choose(id);

      // The inspector's fields and buttons are usable: a setting saved from it reaches the file.
      const controls = await usableControls(page, {
        field: inspector.getByTestId('field-prefix'),
        save: inspector.getByRole('button', { name: 'Сохранить' }),
        delete: inspector.getByRole('button', { name: 'Удалить' }),
      });
      assert.ok(controls.field.width >= 250, `the field is ${controls.field.width} px wide`);
      await inspector.getByTestId('field-prefix').fill('Добрый день, ');
      await inspector.getByRole('button', { name: 'Сохранить' }).click();
      await until(() => read(nodeFile(box, 'n_greet')).config.prefix === 'Добрый день, ', 'the setting saved');
      await screenshot(page, 'editor-inspector-700');

      // A wide window: the inspector beside the graph would cover the node at its right.
      await page.setViewportSize({ width: 1280, height: 800 });
      await choose('n_chat');
      await screenshot(page, 'editor-inspector-1280');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('undoes and redoes each recorded change, leaving the canvas files exactly as they were', async () => {
    await withDaemon(undoPackage, async (daemon, box) => {
      // Positions as the tools write them, so that the files before a change compare byte for byte.
      const normal = await tool(daemon, 'set_positions', { qac_id: 'un', canvas: 'default', positions: UNDO_POSITIONS });
      assert.deepEqual(normal.result, { updated: 3 });
      const page = await openEditor(daemon, 'un', 2);
      const undo = page.getByRole('button', { name: 'Undo' });
      const redo = page.getByRole('button', { name: 'Redo' });
      assert.equal(await undo.getAttribute('title'), 'Отменить (Ctrl+Z)');
      assert.equal(await redo.getAttribute('title'), 'Повторить (Ctrl+Shift+Z)');
      const disk = () => undoDisk(box);
      const settle = async (want, what) => {
        await until(() => disk() === want, what);
        await idle(page);
      };
      /** The tool calls that `act` makes until the files hold `want`. */
      const callsOf = async (act, want, what) => {
        const from = Date.now();
        await act();
        await settle(want, what);
        // The inspector reads the selected node's settings again after each reload: not a change.
        return page.tools.filter((t) => t.at >= from && t.name !== 'get_node_config').map((t) => t.name);
      };

      // A drag alone records nothing.
      const start = await centre(node(page, 'n_chat').locator('.qp-node-header'));
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x + 30, start.y + 60, { steps: 8 });
      await page.mouse.up();
      await called(page, 'set_positions', 1);
      await until(() => JSON.stringify(read(canvasFile(box, 'default', 'un')).graph.nodes[2].position) !== JSON.stringify(UNDO_POSITIONS.n_chat), 'the move saved');
      assert.equal(await undo.isDisabled(), true);
      const start0 = disk();

      // 1. A palette drop, undone with the button (one remove_node) and redone with it (one add_node, its
      // type checked against the package first).
      await drop(page, 'core', 'n_role', { below: 'n_chat' });
      await until(() => read(canvasFile(box, 'default', 'un')).graph.nodes.length === 4, 'the drop saved');
      const dropped = disk();
      assert.deepEqual(await callsOf(() => undo.click(), start0, 'the drop undone'), ['remove_node']);
      await until(async () => (await node(page, 'n_role').count()) === 0, 'the node gone from the graph');
      await until(async () => (await undo.isDisabled()) && !(await redo.isDisabled()), 'the undo moved to the redo stack');
      await screenshot(page, 'editor-after-undo');
      assert.deepEqual(await callsOf(() => redo.click(), dropped, 'the drop redone'), ['list_fund_nodes', 'add_node']);
      await node(page, 'n_role').waitFor();
      await fit(page);

      // 2. A connection, undone with Ctrl+Z and redone with Ctrl+Y.
      await drawConnection(page, ['n_chat', 'out'], ['n_role', 'in']);
      await until(() => read(canvasFile(box, 'default', 'un')).graph.edges.length === 3, 'the connection saved');
      const connected = disk();
      assert.deepEqual(await callsOf(() => page.keyboard.press('Control+z'), dropped, 'the connection undone'), ['disconnect']);
      assert.deepEqual(await callsOf(() => page.keyboard.press('Control+y'), connected, 'the connection redone'), ['connect']);

      // 3. An edge removed in the inspector, undone with the button: it comes back in its place, the
      // edge after it taken off and put back; redone with Ctrl+Shift+Z.
      await until(async () => (await edgeCount(page)) === 3, 'three edges drawn');
      await clickEdge(page, 'e1');
      const inspector = page.getByTestId('inspector');
      await inspector.getByText('От: n_greet').waitFor();
      await inspector.getByRole('button', { name: 'Удалить связь' }).click();
      await until(() => read(canvasFile(box, 'default', 'un')).graph.edges.length === 2, 'the removal saved');
      const removed = disk();
      assert.deepEqual(await callsOf(() => undo.click(), connected, 'the removal undone'), ['disconnect', 'connect', 'connect']);
      assert.deepEqual(await callsOf(() => page.keyboard.press('Control+Shift+z'), removed, 'the removal redone'), ['disconnect']);

      // 4. The node menu's delete of the first node, which alone served the entry point "ask": undone
      // with Ctrl+Z typed in a text field of the inspector, the node order, edges and entry points come
      // back as they were.
      await deleteFromMenu(page, 'n_ask');
      await until(() => read(canvasFile(box, 'default', 'un')).graph.nodes.length === 3, 'the delete saved');
      const deleted = disk();
      assert.deepEqual(read(canvasFile(box, 'default', 'un')).entry_points, [{ description: 'Имя или сообщение', port: 'in', type: 'text' }]);
      await node(page, 'n_chat').click();
      await inspector.getByTestId('field-prefix').focus();
      const restoring = await callsOf(() => page.keyboard.press('Control+z'), removed, 'the delete undone');
      assert.deepEqual(restoring, [
        'list_fund_nodes', 'remove_node', 'remove_node', 'remove_node',
        'add_node', 'add_node', 'add_node', 'add_node', 'connect', 'connect', 'set_entry_points',
      ]);
      assert.equal(await inspector.getByTestId('field-prefix').inputValue(), 'Ответ: ');
      await callsOf(() => redo.click(), deleted, 'the delete redone');

      // Back to the start, one undo at a time.
      for (const want of [removed, connected, dropped, start0]) await callsOf(() => undo.click(), want, 'undone again');
      await until(() => undo.isDisabled(), 'nothing left to undo');
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('puts nodes back on undo and redo without writing settings: settings saved since in the inspector stay', async () => {
    await withDaemon(undoPackage, async (daemon, box) => {
      const page = await openEditor(daemon, 'un', 2);
      const undo = page.getByRole('button', { name: 'Undo' });
      const redo = page.getByRole('button', { name: 'Redo' });
      const inspector = page.getByTestId('inspector');
      const manifest = () => read(canvasFile(box, 'default', 'un'));
      const prefixes = () => ['n_ask', 'n_greet', 'n_chat'].map((id) => read(path.join(box.catalog, 'un/nodes', id, 'node.json')).config.prefix);
      const daemonPrefix = async (id) => (await tool(daemon, 'get_node_config', { qac_id: 'un', canvas: 'default', node_id: id })).result.config.prefix;
      const before = manifest();

      // The middle node deleted from its menu: its undo keeps n_ask and takes n_chat off and back for the order.
      await deleteFromMenu(page, 'n_greet');
      await until(() => manifest().graph.nodes.length === 2, 'the delete saved');
      const deleted = manifest();
      await idle(page);

      // Then a setting of each other node saved in the inspector, which records no entry.
      for (const [id, value] of [['n_ask', '?? '], ['n_chat', 'Сразу: ']]) {
        // The inspector open for the node before covers the right of the graph, where n_chat lies: close
        // it first, as a user would, rather than click through it.
        if (await inspector.isVisible()) {
          await page.locator('.react-flow__pane').click({ position: { x: 8, y: 8 } });
          await inspector.waitFor({ state: 'hidden' });
        }
        await node(page, id).click();
        await inspector.locator('h3').filter({ hasText: id }).waitFor();
        await inspector.getByTestId('field-prefix').fill(value);
        await inspector.getByRole('button', { name: 'Сохранить' }).click();
        await until(async () => (await daemonPrefix(id)) === value, `${id} saved`);
        await idle(page);
      }
      const saved = ['?? ', 'Привет, ', 'Сразу: '];
      assert.deepEqual(prefixes(), saved);
      const from = page.tools.length;
      /** Undo or redo with its button: the canvas is `want`; the settings saved stay, on disk and in the daemon. */
      const travel = async (button, want, what) => {
        await button.click();
        await until(() => manifest().graph.nodes.length === want.graph.nodes.length, what);
        await idle(page);
        assert.deepEqual(manifest(), want);
        assert.deepEqual(prefixes(), saved);
        assert.deepEqual([await daemonPrefix('n_ask'), await daemonPrefix('n_chat')], ['?? ', 'Сразу: ']);
        assert.equal(page.tools.slice(from).filter((t) => t.name === 'set_node_config').length, 0);
      };

      // Undo: the node is back with its edges and entry points, and the settings saved since on screen.
      await travel(undo, before, 'the delete undone');
      await node(page, 'n_greet').waitFor();
      await node(page, 'n_chat').click();
      await until(async () => (await inspector.getByTestId('field-prefix').inputValue()) === 'Сразу: ', 'the saved setting shown');
      // Redo: the node goes again.
      await travel(redo, deleted, 'the delete redone');
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('keeps an undo the package cannot take on its stack, says why, and undoes once it can', async () => {
    await withDaemon(undoPackage, async (daemon, box) => {
      const page = await openEditor(daemon, 'un', 2);
      const undo = page.getByRole('button', { name: 'Undo' });
      const redo = page.getByRole('button', { name: 'Redo' });
      const manifest = () => fs.readFileSync(canvasFile(box, 'default', 'un'), 'utf8');
      const before = manifest();
      await deleteFromMenu(page, 'n_chat');
      await until(() => JSON.parse(manifest()).graph.nodes.length === 2, 'the delete saved');
      await idle(page);
      const deleted = manifest();

      // The package no longer holds the node's type: the undo changes nothing and stays to be done.
      const fund = path.join(box.catalog, 'un/nodes/n_chat');
      fs.renameSync(fund, `${fund}.away`);
      await undo.click();
      await until(async () => (await page.getByTestId('editor-message').count()) === 1, 'the undo refused');
      await idle(page);
      assert.equal(await said(page), 'Отменить не удалось: в пакете нет типа ноды: n_chat. Канвас не изменён.');
      assert.equal(manifest(), deleted);
      assert.deepEqual([await undo.isDisabled(), await redo.isDisabled()], [false, true]);

      fs.renameSync(`${fund}.away`, fund);
      await undo.click();
      await node(page, 'n_chat').waitFor();
      await idle(page);
      assert.deepEqual(JSON.parse(manifest()), JSON.parse(before));
      assert.deepEqual([await undo.isDisabled(), await redo.isDisabled()], [true, false]);
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  // Ways the canvas shown changes, each from "default" once a change there was recorded; `shown` is the
  // canvas shown after it, `nodes` the nodes it shows, `asks` the dialogs on the way.
  const SWITCHES = [
    {
      way: 'its tab',
      name: 'tab',
      shown: 'second',
      nodes: 2,
      asks: [],
      go: (page) => page.getByTestId('canvas-tab-second').click(),
    },
    {
      way: '«+»',
      name: 'new',
      shown: 'third',
      nodes: 0,
      asks: ['Название нового канваса:'],
      go: (page) => page.getByTitle('Новый канвас').click(),
    },
    {
      way: 'deleting the canvas shown',
      name: 'delete',
      shown: 'second',
      nodes: 2,
      asks: ['Удалить канвас «default» вместе со всеми нодами и связями?'],
      go: async (page) => {
        await page.getByTestId('canvas-tab-default').hover();
        await page.getByTestId('canvas-tab-default').getByTitle('Удалить канвас').click();
      },
    },
    {
      way: 'the library',
      name: 'library',
      shown: 'second',
      nodes: 2,
      asks: [],
      go: async (page) => {
        await page.getByTestId('package-row-ed').locator('.qp-chevron').click();
        await page.getByTestId('canvas-row-ed-second').click();
      },
    },
  ];

  /** Waits until the editor shows the canvas `id` with `count` nodes, and nothing runs. */
  async function shows(page, id, count) {
    await until(async () => (await page.getByTestId(`canvas-tab-${id}`).getAttribute('aria-selected')) === 'true', `${id} shown`);
    await until(async () => (await page.locator('.react-flow__node').count()) === count, `the nodes of ${id}`);
    await idle(page);
  }

  for (const { way, name, shown, nodes, asks, go } of SWITCHES) {
    it(`undoes nothing on a canvas shown through ${way}: the history recorded on the canvas left is not its own`, async () => {
      await withDaemon(sharingPackage, async (daemon, box) => {
        const page = await openEditor(daemon);
        const dialogs = acceptDialogs(page, () => 'Third');
        const undo = page.getByRole('button', { name: 'Undo' });
        await deleteFromMenu(page, 'n_template');
        await until(() => read(canvasFile(box, 'default')).graph.nodes.length === 2, 'the delete saved');
        await idle(page);
        assert.equal(await undo.isDisabled(), false);

        await go(page);
        await shows(page, shown, nodes);
        const disk = packageDisk(box);
        const from = page.tools.length;
        // Undo and redo, every way: no file of the package changes, no tool that edits is called, and
        // both buttons were disabled.
        const enabled = await undoAndRedoEveryWay(page);
        assert.deepEqual(packageDisk(box), disk);
        assert.deepEqual(edits(page, from), []);
        assert.deepEqual(enabled, [false, false], 'Undo and Redo disabled');
        await screenshot(page, `editor-undo-after-${name}`);

        // The canvas shown has a history of its own: a change there is undone there, and only there.
        const others = () => Object.entries(packageDisk(box)).filter(([file]) => file !== `canvases/${shown}/manifest.json`);
        const othersBefore = others();
        await drop(page, 'core', 'n_role', { x: 300, y: 380 });
        await until(() => read(canvasFile(box, shown)).graph.nodes.length === nodes + 1, 'the drop saved');
        await idle(page);
        await undo.click();
        await until(async () => (await node(page, 'n_role').count()) === 0, 'the drop undone');
        await idle(page);
        assert.deepEqual(read(canvasFile(box, shown)).graph, JSON.parse(disk[`canvases/${shown}/manifest.json`]).graph);
        assert.deepEqual(others(), othersBefore);
        assert.deepEqual(dialogs, asks);
        assert.equal(await page.getByTestId('editor-message').count(), 0);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });
  }

  for (const { way, go } of SWITCHES.filter((s) => ['tab', 'library'].includes(s.name))) {
    it(`drops an undo that waits when the canvas shown changes through ${way}, and one under way ends on its own canvas`, async () => {
      await withDaemon(sharingPackage, async (daemon, box) => {
        const page = await openEditor(daemon);
        const manifest = () => fs.readFileSync(canvasFile(box, 'default'), 'utf8');
        // Two recorded changes: a node deleted, then the edge.
        await deleteFromMenu(page, 'n_template');
        await until(() => JSON.parse(manifest()).graph.nodes.length === 2, 'the delete saved');
        await idle(page);
        const nodeDeleted = manifest();
        await clickEdge(page, 'e0');
        await page.getByTestId('inspector').getByRole('button', { name: 'Удалить связь' }).click();
        await until(() => JSON.parse(manifest()).graph.edges.length === 0, 'the edge removal saved');
        await idle(page);
        const second = fs.readFileSync(canvasFile(box, 'second'), 'utf8');

        // The undo of the edge removal held at its connect; a second undo waits behind it.
        const held = await holdTool(page, 'connect');
        await page.getByRole('button', { name: 'Undo' }).click();
        await held.reached;
        await page.keyboard.press('Control+z');
        await go(page);
        await until(async () => (await page.getByTestId('canvas-tab-second').getAttribute('aria-selected')) === 'true', 'second shown');
        held.release();
        await until(() => manifest() === nodeDeleted, 'the undo under way done');
        await shows(page, 'second', 2);

        // The undo under way gave the edge back to its canvas; the one waiting did nothing; the canvas
        // shown kept its file and an empty history.
        assert.equal(manifest(), nodeDeleted);
        assert.equal(fs.readFileSync(canvasFile(box, 'second'), 'utf8'), second);
        const disk = packageDisk(box);
        const enabled = await undoAndRedoEveryWay(page);
        assert.deepEqual(packageDisk(box), disk);
        assert.deepEqual(enabled, [false, false], 'Undo and Redo disabled');

        // A move on the canvas shown is saved in it.
        const start = await centre(node(page, 'n_greet').locator('.qp-node-header'));
        const moves = calls(page, 'set_positions').length;
        await page.mouse.move(start.x, start.y);
        await page.mouse.down();
        await page.mouse.move(start.x + 40, start.y + 30, { steps: 8 });
        await page.mouse.up();
        const [move] = (await called(page, 'set_positions', moves + 1)).slice(moves);
        assert.equal(move.args.canvas, 'second');
        await until(() => fs.readFileSync(canvasFile(box, 'second'), 'utf8') !== second, 'the move saved');
        assert.equal(manifest(), nodeDeleted);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });
  }

  // Settings of a fund node saved away from the editor that deleted it: in another tab of the browser
  // (its inspector, on the other canvas), or by an agent.
  const SAVED_ELSEWHERE = [
    {
      where: 'another tab',
      save: async (page, daemon) => {
        const other = await page.context().newPage();
        await other.goto(daemon.url + '/');
        await other.getByTestId('package-row-ed').click();
        await other.getByRole('tab', { name: 'Канвас' }).click();
        await other.getByTestId('canvas-tab-second').click();
        await node(other, 'n_template').click();
        const inspector = other.getByTestId('inspector');
        await inspector.getByTestId('field-systemPrompt').fill('Сохранено в другой вкладке.');
        await inspector.getByRole('button', { name: 'Сохранить' }).click();
        return 'Сохранено в другой вкладке.';
      },
    },
    {
      where: "an agent's set_node_config",
      save: async (_page, daemon) => {
        const answer = await tool(daemon, 'set_node_config', {
          qac_id: 'ed',
          canvas: 'second',
          node_id: 'n_template',
          patch: { systemPrompt: 'От агента.', temperature: 0.9 },
        });
        assert.equal(answer.ok, true, JSON.stringify(answer));
        return 'От агента.';
      },
    },
  ];

  for (const { where, save } of SAVED_ELSEWHERE) {
    it(`puts a node back on undo and redo without its old settings: a setting saved by ${where} stays`, async () => {
      await withDaemon(sharingPackage, async (daemon, box) => {
        const page = await openEditor(daemon);
        const manifest = () => read(canvasFile(box, 'default'));
        const settings = () => fs.readFileSync(nodeFile(box, 'n_template'), 'utf8');
        await deleteFromMenu(page, 'n_template');
        await until(() => manifest().graph.nodes.length === 2, 'the delete saved');
        await idle(page);

        const before = settings();
        const prompt = await save(page, daemon);
        await until(() => read(nodeFile(box, 'n_template')).config.systemPrompt === prompt, 'the setting saved');
        const saved = settings();
        assert.notEqual(saved, before);
        const from = page.tools.length;

        // Undo, redo, undo: the node comes and goes; its settings file stays as saved, byte for byte.
        const undo = page.getByRole('button', { name: 'Undo' });
        const redo = page.getByRole('button', { name: 'Redo' });
        for (const [button, count] of [[undo, 3], [redo, 2], [undo, 3]]) {
          await button.click();
          await until(() => manifest().graph.nodes.length === count, `${count} nodes`);
          await idle(page);
          assert.equal(settings(), saved);
        }
        assert.deepEqual(manifest().graph, DEMO_GRAPH);
        assert.deepEqual(edits(page, from).filter((t) => t.name === 'set_node_config'), []);
        // The inspector shows the setting saved elsewhere.
        await node(page, 'n_template').click();
        await until(async () => (await page.getByTestId('inspector').getByTestId('field-systemPrompt').inputValue()) === prompt, 'the saved setting shown');
        assert.equal(await page.getByTestId('editor-message').count(), 0);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });
  }

  // Whole-canvas changes of the "Canvas" menu, each from the canvas with n_template deleted (a recorded
  // change); `nodes` is the number of nodes after it, `gives` a node's settings prefix that it gives
  // back, `asks` the dialogs. The snapshot is saved before that change.
  const MENU_REPLACEMENTS = [
    {
      item: '«Новый»',
      nodes: 0,
      gives: null,
      asks: ['Имя снапшота:', 'Создать новый пустой канвас? Текущий будет очищен.'],
      act: (page) => canvasMenu(page, 'Новый'),
    },
    {
      item: '«Импорт»',
      nodes: 1,
      gives: ['n_role', 'Импорт: '],
      asks: ['Имя снапшота:'],
      act: async (page) => {
        const data = { config: { prefix: 'Импорт: ', memo: null } };
        const graph = { nodes: [{ id: 'n_role', type: 'n_role', position: { x: 40, y: 40 }, data }], edges: [] };
        await page.getByRole('button', { name: 'Canvas' }).click();
        await page.getByTestId('import-file').setInputFiles({ name: 'graph.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(graph)) });
      },
    },
    {
      item: 'a snapshot opened',
      nodes: 3,
      gives: ['n_greet', 'Привет, '],
      asks: ['Имя снапшота:'],
      act: async (page, daemon) => {
        const changed = await tool(daemon, 'set_node_config', { qac_id: 'ed', canvas: 'default', node_id: 'n_greet', patch: { prefix: 'Иначе, ' } });
        assert.equal(changed.ok, true, JSON.stringify(changed));
        await canvasMenu(page, 'Открыть');
        await page.locator('.qp-snapshot').filter({ hasText: 'снимок' }).click();
      },
    },
  ];

  /** Every node's settings file of the editing package, read as JSON (a rewrite may lay it out anew). */
  const nodeSettings = (box) =>
    Object.fromEntries(Object.entries(packageDisk(box)).filter(([file]) => file.startsWith('nodes/')).map(([file, text]) => [file, JSON.parse(text)]));

  for (const { item, nodes, gives, asks, act } of MENU_REPLACEMENTS) {
    it(`undoes ${item} as one change: undo gives back the graph and the settings it replaced, redo what it made`, async () => {
      await withDaemon(sharingPackage, async (daemon, box) => {
        const page = await openEditor(daemon);
        const dialogs = acceptDialogs(page, () => 'снимок');
        const manifest = () => fs.readFileSync(canvasFile(box, 'default'), 'utf8');
        await canvasMenu(page, 'Сохранить');
        await until(() => fs.existsSync(path.join(box.data, 'snapshots', 'ed', 'снимок.json')), 'the snapshot saved');
        await deleteFromMenu(page, 'n_template');
        await until(() => JSON.parse(manifest()).graph.nodes.length === 2, 'the delete saved');
        await idle(page);
        const replaced = manifest();

        await act(page, daemon);
        await until(() => JSON.parse(manifest()).graph.nodes.length === nodes, `${item} done`);
        await idle(page);
        // It gives back every node's settings.
        if (gives) assert.equal(read(nodeFile(box, gives[0])).config.prefix, gives[1]);
        const made = manifest();
        const settingsMade = nodeSettings(box);
        const undo = page.getByRole('button', { name: 'Undo' });
        const redo = page.getByRole('button', { name: 'Redo' });

        // What the act replaced, settings included, as the act found them.
        const settingsReplaced = structuredClone(settingsMade);
        if (item === '«Импорт»') settingsReplaced['nodes/n_role/node.json'].config.prefix = 'Роль: ';
        if (item === 'a snapshot opened') settingsReplaced['nodes/n_greet/node.json'].config.prefix = 'Иначе, ';
        await undo.click();
        await until(() => manifest() === replaced, `${item} undone`);
        await idle(page);
        await until(async () => (await page.locator('.react-flow__node').count()) === 2, 'the graph it replaced shown');
        assert.deepEqual(nodeSettings(box), settingsReplaced);
        await redo.click();
        await until(() => manifest() === made, `${item} redone`);
        await idle(page);
        assert.deepEqual(nodeSettings(box), settingsMade);
        // Then the change before it.
        await undo.click();
        await until(() => manifest() === replaced, `${item} undone again`);
        await idle(page);
        await undo.click();
        await until(() => JSON.parse(manifest()).graph.nodes.length === 3, 'the delete undone');
        await idle(page);
        assert.deepEqual(JSON.parse(manifest()).graph, DEMO_GRAPH);
        assert.deepEqual(nodeSettings(box), settingsReplaced);
        assert.equal(await undo.isDisabled(), true);
        assert.deepEqual(dialogs, asks);
        assert.equal(await page.getByTestId('editor-message').count(), 0);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    });
  }

  it("undoes a snapshot's opening but for a setting an agent changed since, and says which", async () => {
    await withDaemon(sharingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      acceptDialogs(page, () => 'снимок');
      const manifest = () => fs.readFileSync(canvasFile(box, 'default'), 'utf8');
      const prefix = (id) => read(nodeFile(box, id)).config.prefix;
      const agentSets = async (id, value) => {
        const answer = await tool(daemon, 'set_node_config', { qac_id: 'ed', canvas: 'default', node_id: id, patch: { prefix: value } });
        assert.equal(answer.ok, true, JSON.stringify(answer));
      };
      await canvasMenu(page, 'Сохранить');
      await until(() => fs.existsSync(path.join(box.data, 'snapshots', 'ed', 'снимок.json')), 'the snapshot saved');
      // Settings an agent changes before the snapshot is opened, and a recorded change.
      await agentSets('n_greet', 'Иначе, ');
      await agentSets('n_chat', 'Другой: ');
      await deleteFromMenu(page, 'n_template');
      await until(() => JSON.parse(manifest()).graph.nodes.length === 2, 'the delete saved');
      await idle(page);
      const replaced = manifest();

      await canvasMenu(page, 'Открыть');
      await page.locator('.qp-snapshot').filter({ hasText: 'снимок' }).click();
      await until(() => JSON.parse(manifest()).graph.nodes.length === 3, 'the snapshot opened');
      await idle(page);
      const made = manifest();
      assert.deepEqual([prefix('n_greet'), prefix('n_chat')], ['Привет, ', 'Ответ: ']);
      // After it, an agent changes one of the settings it wrote.
      await agentSets('n_greet', 'Агент, ');

      await page.getByRole('button', { name: 'Undo' }).click();
      await until(() => manifest() === replaced, 'the opening undone');
      await idle(page);
      assert.deepEqual([prefix('n_greet'), prefix('n_chat')], ['Агент, ', 'Другой: ']);
      assert.equal(await said(page), 'Отменено не всё: настройку prefix ноды n_greet изменили после — она осталась.');
      await screenshot(page, 'editor-undo-left-a-setting');

      await page.getByRole('button', { name: 'Redo' }).click();
      await until(() => manifest() === made, 'the opening redone');
      await idle(page);
      assert.deepEqual([prefix('n_greet'), prefix('n_chat')], ['Агент, ', 'Ответ: ']);
      assert.equal(await said(page), 'Повторено не всё: настройку prefix ноды n_greet изменили после — она осталась.');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('forgets the history of a canvas the library removes while the editor shows it, also when one of that name comes back', async () => {
    await withDaemon(sharingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      acceptDialogs(page);
      await page.getByTestId('canvas-tab-second').click();
      await shows(page, 'second', 2);
      await deleteFromMenu(page, 'n_template');
      await until(() => read(canvasFile(box, 'second')).graph.nodes.length === 1, 'the delete saved');
      await idle(page);
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), false);

      // The library removes "second", which the editor shows while the library has "default" selected.
      await page.getByTestId('package-row-ed').locator('.qp-chevron').click();
      await page.getByTestId('canvas-row-ed-second').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'удалить', exact: true }).click();
      await until(() => !fs.existsSync(path.join(box.catalog, 'ed/canvases/second')), 'second removed');
      await shows(page, 'default', 3);
      assert.equal(await page.getByTestId('canvas-tab-second').count(), 0);

      // An agent makes a canvas of that name again: nothing recorded on the one removed reaches it.
      await tool(daemon, 'create_canvas', { qac_id: 'ed', name: 'second' });
      await tool(daemon, 'add_node', { qac_id: 'ed', canvas: 'second', node_path: 'n_greet' });
      const disk = packageDisk(box);
      const from = page.tools.length;
      assert.deepEqual(await undoAndRedoEveryWay(page), [false, false], 'Undo and Redo disabled');
      assert.deepEqual(packageDisk(box), disk);
      assert.deepEqual(edits(page, from), []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('saves a move into the canvas whose nodes are shown, not into the one still being read', async () => {
    await withDaemon(sharingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      const second = fs.readFileSync(canvasFile(box, 'second'), 'utf8');
      const release = await holdRoute(page, /\/open\?canvas=second/);
      await page.getByTestId('canvas-tab-second').click();
      // While "second" is read, "default" stays on screen: a node moved there is moved in "default".
      const answered = page.waitForResponse((r) => r.url().includes('/api/tool/set_positions'));
      const start = await centre(node(page, 'n_greet').locator('.qp-node-header'));
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x + 40, start.y + 60, { steps: 8 });
      await page.mouse.up();
      // The move is on disk once the daemon answers, whatever the held read does meanwhile.
      assert.equal((await answered).status(), 200);
      assert.equal(calls(page, 'set_positions').length, 1);
      assert.equal(calls(page, 'set_positions')[0].args.canvas, 'default');
      release();
      await shows(page, 'second', 2);
      assert.equal(fs.readFileSync(canvasFile(box, 'second'), 'utf8'), second);
      assert.deepEqual(read(canvasFile(box, 'default')).graph.nodes[0].position, calls(page, 'set_positions')[0].args.positions.n_greet);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  const isEdge = (e, from, to) => JSON.stringify([e.from, e.to]) === JSON.stringify([from, to]);

  it("undoes and redoes only its own change: an agent's node and edges, added before it or removed after it, stay", async () => {
    await withDaemon(sharingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      const graph = () => read(canvasFile(box, 'default')).graph;
      const agent = async (name, args) => {
        const answer = await tool(daemon, name, { qac_id: 'ed', canvas: 'default', ...args });
        assert.equal(answer.ok, true, JSON.stringify(answer));
      };
      // Before the change, an agent adds a node and an edge into it; the editor does not read them.
      await agent('add_node', { node_path: 'n_role' });
      await agent('connect', { from: ['n_chat', 'out'], to: ['n_role', 'in'] });
      const beforeDelete = graph();
      await deleteFromMenu(page, 'n_template');
      await until(() => graph().nodes.length === 3, 'the delete saved');
      await idle(page);
      const deleted = graph();
      assert.deepEqual(deleted.nodes.map((n) => n.id), ['n_greet', 'n_chat', 'n_role']);
      // After it, the agent takes the editor's edge away.
      await agent('disconnect', { from: ['n_greet', 'out'], to: ['n_chat', 'in'] });
      const withoutAgentsRemoval = (g) => ({ ...g, edges: g.edges.filter((e) => !isEdge(e, ['n_greet', 'out'], ['n_chat', 'in'])) });

      // Undo: «Шаблон» back in its place; the agent's node and edge stay, and so does its removal.
      await page.getByRole('button', { name: 'Undo' }).click();
      await until(() => graph().nodes.length === 4, 'the delete undone');
      await idle(page);
      assert.deepEqual(graph(), withoutAgentsRemoval(beforeDelete));
      await node(page, 'n_role').waitFor();
      await page.getByRole('button', { name: 'Redo' }).click();
      await until(() => graph().nodes.length === 3, 'the delete redone');
      await idle(page);
      assert.deepEqual(graph(), withoutAgentsRemoval(deleted));
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('undoes in each of two tabs on one canvas only what that tab did', async () => {
    await withDaemon(sharingPackage, async (daemon, box) => {
      const [a, b] = [await openEditor(daemon), await openEditor(daemon)];
      const graph = () => read(canvasFile(box, 'default')).graph;
      await deleteFromMenu(a, 'n_template');
      await until(() => graph().nodes.length === 2, "tab A's delete saved");
      await idle(a);
      const afterA = graph();
      // Tab B, not read again, still shows «Шаблон»: it deletes another node.
      assert.equal(await node(b, 'n_template').count(), 1);
      await deleteFromMenu(b, 'n_greet');
      await until(() => graph().nodes.length === 1, "tab B's delete saved");
      await idle(b);

      // B's undo puts back its node and edge alone: «Шаблон» stays deleted.
      await b.keyboard.press('Control+z');
      await until(() => graph().nodes.length === 2, "tab B's delete undone");
      await idle(b);
      assert.deepEqual(graph(), afterA);
      // A's undo then puts back its own.
      await a.keyboard.press('Control+z');
      await until(() => graph().nodes.length === 3, "tab A's delete undone");
      await idle(a);
      assert.deepEqual(graph(), DEMO_GRAPH);
      for (const page of [a, b]) {
        assert.equal(await page.getByTestId('editor-message').count(), 0);
        assert.deepEqual(page.errors, []);
        await page.context().close();
      }
    });
  });

  /**
   * The row package's editor after six deletions, each once the one before is on screen; `states[i]` is
   * the canvas manifest after i of them, `settle(i)` waits until the editor is idle with the canvas there.
   */
  async function sixDeletions(daemon, box) {
    // Positions as the tools write them, so that the files compare byte for byte.
    await tool(daemon, 'set_positions', { qac_id: 'row', canvas: 'default', positions: ROW_POSITIONS });
    const page = await openEditor(daemon, 'row', ROW.length - 1, { viewport: { width: 1400, height: 900 } });
    const manifest = () => fs.readFileSync(canvasFile(box, 'default', 'row'), 'utf8');
    const states = [manifest()];
    for (const { id } of ROW.slice(1)) {
      await deleteFromMenu(page, id);
      await until(() => manifest() !== states.at(-1), `${id} deleted`);
      await idle(page);
      await until(async () => (await node(page, id).count()) === 0, `${id} gone from the graph`);
      states.push(manifest());
    }
    const settle = async (i, what) => {
      await until(() => manifest() === states[i], what);
      await idle(page);
      assert.equal(manifest(), states[i], what);
    };
    return { page, states, settle };
  }

  /** Holds Ctrl (with Shift when `shift`) and the key `key` down for six key repeats 30 ms apart. */
  async function holdKey(page, key, shift = false) {
    await page.keyboard.down('Control');
    if (shift) await page.keyboard.down('Shift');
    for (let i = 0; i < 6; i++) {
      await page.keyboard.down(key);
      await page.waitForTimeout(30);
    }
    await page.keyboard.up(key);
    if (shift) await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
  }

  it('undoes two steps and redoes one when the keys are pressed without waiting', async () => {
    await withDaemon(rowPackage, async (daemon, box) => {
      const { page, settle } = await sixDeletions(daemon, box);
      await page.keyboard.press('Control+z');
      await page.keyboard.press('Control+z');
      await page.keyboard.press('Control+Shift+z');
      await settle(5, 'two undone, one redone');
      // Every step back from there, one at a time, passes through the states recorded.
      for (let i = 4; i >= 0; i--) {
        await page.getByRole('button', { name: 'Undo' }).click();
        await settle(i, `undone to state ${i}`);
      }
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('undoes and redoes every step with the keys held down', async () => {
    await withDaemon(rowPackage, async (daemon, box) => {
      const { page, settle } = await sixDeletions(daemon, box);
      await holdKey(page, 'z');
      await settle(0, 'all undone');
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);
      await holdKey(page, 'Z', true);
      await settle(6, 'all redone');
      assert.equal(await page.getByRole('button', { name: 'Redo' }).isDisabled(), true);
      // And once more back, held again.
      await holdKey(page, 'z');
      await settle(0, 'all undone again');
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('records two deletions asked while the first is on its way as two changes, undone one at a time', async () => {
    await withDaemon(rowPackage, async (daemon, box) => {
      await tool(daemon, 'set_positions', { qac_id: 'row', canvas: 'default', positions: ROW_POSITIONS });
      const page = await openEditor(daemon, 'row', ROW.length - 1, { viewport: { width: 1400, height: 900 } });
      const manifest = () => fs.readFileSync(canvasFile(box, 'default', 'row'), 'utf8');
      const start = manifest();
      const held = await holdTool(page, 'remove_node');
      await deleteFromMenu(page, 'n_s6');
      await held.reached;
      // The first deletion is held at the daemon; the second is asked meanwhile.
      await deleteFromMenu(page, 'n_s5');
      held.release();
      await until(() => read(canvasFile(box, 'default', 'row')).graph.nodes.length === ROW.length - 2, 'both deleted');
      await idle(page);

      // One undo puts back the second alone, the next one the first.
      await page.getByRole('button', { name: 'Undo' }).click();
      await until(() => read(canvasFile(box, 'default', 'row')).graph.nodes.length === ROW.length - 1, 'one undone');
      await idle(page);
      assert.deepEqual(read(canvasFile(box, 'default', 'row')).graph.nodes.map((n) => n.id), ROW.slice(0, 6).map((n) => n.id));
      await page.getByRole('button', { name: 'Undo' }).click();
      await until(() => manifest() === start, 'both undone');
      await idle(page);
      assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true);
      assert.equal(await page.getByTestId('editor-message').count(), 0);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('imports an exported canvas into an empty one, empties it with «Новый», and refuses what the package cannot hold', async () => {
    await withDaemon(editingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      const dialogs = acceptDialogs(page, () => 'Third');
      const menu = (item) => canvasMenu(page, item);
      const importText = async (text) => {
        await page.getByRole('button', { name: 'Canvas' }).click();
        await page.getByTestId('import-file').setInputFiles({ name: 'graph.json', mimeType: 'application/json', buffer: Buffer.from(text) });
      };
      const downloaded = page.waitForEvent('download');
      await menu('Экспорт');
      const exported = fs.readFileSync(await (await downloaded).path(), 'utf8');
      assert.deepEqual(JSON.parse(exported).entryPoints, [{ port: 'in', type: 'text', description: 'Имя или сообщение' }]);

      await page.getByTitle('Новый канвас').click();
      await page.getByTestId('canvas-tab-third').waitFor();
      await until(async () => (await page.getByTestId('canvas-tab-third').getAttribute('aria-selected')) === 'true', 'third active');
      await until(async () => (await page.locator('.react-flow__node').count()) === 0, 'an empty graph');
      dialogs.length = 0;

      // The export into the empty canvas: the same graph and entry points on disk; the source untouched.
      const source = fs.readFileSync(canvasFile(box, 'default'), 'utf8');
      await importText(exported);
      await until(() => read(canvasFile(box, 'third')).entry_points.length === 1, 'the import done');
      const third = read(canvasFile(box, 'third'));
      const original = read(canvasFile(box, 'default'));
      assert.deepEqual(third.graph, original.graph);
      assert.deepEqual(third.entry_points, original.entry_points);
      assert.equal(fs.readFileSync(canvasFile(box, 'default'), 'utf8'), source);
      await until(async () => (await page.locator('.react-flow__node').count()) === 3, 'three nodes shown');
      await until(async () => (await edgeCount(page)) === 1, 'the edge shown');
      assert.deepEqual(dialogs, []);
      const run = await tool(daemon, 'run_canvas', { qac_id: 'ed', canvas: 'third', message: 'Мир' });
      assert.equal(run.result.find((r) => r.node_id === 'n_chat').outputs.out, 'Ответ: Привет, Мир');

      // «Новый» asks, then empties the canvas.
      await menu('Новый');
      await until(() => read(canvasFile(box, 'third')).graph.nodes.length === 0, 'the canvas emptied');
      assert.deepEqual(dialogs.splice(0), ['Создать новый пустой канвас? Текущий будет очищен.']);
      const emptied = read(canvasFile(box, 'third'));
      assert.deepEqual([emptied.graph, emptied.entry_points], [{ edges: [], nodes: [] }, []]);
      await until(async () => (await page.locator('.react-flow__node').count()) === 0, 'an empty graph again');

      // A graph naming a node type the package lacks changes nothing, and the editor says why.
      const emptyText = fs.readFileSync(canvasFile(box, 'third'), 'utf8');
      const foreign = JSON.parse(exported);
      foreign.nodes[1].type = 'n_missing';
      const calledBefore = page.tools.length;
      await importText(JSON.stringify(foreign));
      await until(() => dialogs.length === 1, 'the import refused');
      assert.deepEqual(dialogs.splice(0), ['Ошибка импорта канваса']);
      assert.equal(
        await said(page),
        'Ошибка импорта канваса: в пакете нет типа ноды: n_missing. Канвас не изменён.',
      );
      assert.deepEqual(page.tools.slice(calledBefore).map((t) => t.name), ['list_fund_nodes']);
      assert.equal(fs.readFileSync(canvasFile(box, 'third'), 'utf8'), emptyText);
      await screenshot(page, 'editor-import-refused');
      await page.getByTestId('editor-message').getByTitle('Закрыть').click();

      // A file that is no JSON: refused the same way.
      await importText('{ not json');
      await until(() => dialogs.length === 1, 'the file refused');
      assert.deepEqual(dialogs.splice(0), ['Ошибка импорта канваса']);
      assert.equal(await said(page), 'Ошибка импорта канваса: файл не JSON. Канвас не изменён.');

      // A failure part-way: the nodes are added, the daemon refuses the edge; the canvas is read again
      // and the editor says what was done and what failed.
      const broken = {
        nodes: [
          { id: 'n_greet', type: 'n_greet', position: { x: 0, y: 0 }, data: {} },
          { id: 'n_chat', type: 'n_chat', position: { x: 300, y: 0 }, data: {} },
        ],
        edges: [{ id: 'e0', sourceId: 'n_greet', sourcePort: 'nope', targetId: 'n_chat', targetPort: 'in' }],
      };
      await importText(JSON.stringify(broken));
      await until(() => dialogs.length === 1, 'the failure reported');
      const report = await said(page);
      assert.match(report, /^Ошибка импорта канваса\. Не удалось: связь n_greet\.nope → n_chat\.in — .+\. Уже сделано: добавление ноды n_greet, добавление ноды n_chat\.$/);
      assert.deepEqual(read(canvasFile(box, 'third')).graph, {
        edges: [],
        nodes: [
          { id: 'n_greet', path: 'nodes/n_greet', position: [0, 0] },
          { id: 'n_chat', path: 'nodes/n_chat', position: [300, 0] },
        ],
      });
      await until(async () => (await page.locator('.react-flow__node').count()) === 2, 'the canvas read again');
      await screenshot(page, 'editor-import-part-way');
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });

  it('keeps snapshots in the daemon: saved, listed in two browsers, opened and deleted', async () => {
    await withDaemon(editingPackage, async (daemon, box) => {
      const page = await openEditor(daemon);
      const dialogs = acceptDialogs(page, () => 'снимок');
      const menu = canvasMenu;
      const listed = (p) => p.locator('.qp-snapshot').evaluateAll((es) => es.map((e) => e.firstChild.textContent));
      const packageFiles = () => fs.readdirSync(path.join(box.catalog, 'ed'), { recursive: true }).sort();
      const filesBefore = packageFiles();
      const saved = read(canvasFile(box, 'default'));

      await menu(page, 'Сохранить');
      const stored = path.join(box.data, 'snapshots', 'ed', 'снимок.json');
      await until(() => fs.existsSync(stored), 'the snapshot stored');
      assert.deepEqual(dialogs.splice(0), ['Имя снапшота:']);
      assert.deepEqual(packageFiles(), filesBefore);
      assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(stored, 'utf8'))), ['data', 'name']);
      await menu(page, 'Открыть');
      await until(async () => (await listed(page)).length === 1, 'the snapshot listed');
      assert.deepEqual(await listed(page), ['снимок']);
      // Saved a moment ago, shown in the ru-RU date and time format.
      const when = await page.locator('.qp-snapshot .qp-muted').innerText();
      assert.match(when, /^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
      await screenshot(page, 'editor-snapshots');
      await page.mouse.click(700, 500);

      // Another browser sees the same list.
      const other = await openEditor(daemon);
      await menu(other, 'Открыть');
      await until(async () => (await listed(other)).length === 1, 'the snapshot listed in the other browser');
      assert.deepEqual(await listed(other), ['снимок']);
      await other.context().close();

      // A change, then the snapshot opened: the canvas is as it was saved.
      await drop(page, 'core', 'n_role', { x: 400, y: 300 });
      await until(() => read(canvasFile(box, 'default')).graph.nodes.length === 4, 'the drop saved');
      await menu(page, 'Открыть');
      await page.locator('.qp-snapshot').filter({ hasText: 'снимок' }).click();
      await until(() => read(canvasFile(box, 'default')).graph.nodes.length === 3, 'the snapshot opened');
      assert.deepEqual(read(canvasFile(box, 'default')), saved);
      await until(async () => (await node(page, 'n_role').count()) === 0, 'the graph read again');

      // Deleted from the red list: gone from the daemon, so a fresh browser lists none either.
      await menu(page, 'Удалить');
      assert.equal(await page.locator('.qp-snapshot-list.danger .qp-snapshot').count(), 1);
      await page.locator('.qp-snapshot-list.danger .qp-snapshot').click();
      await until(() => !fs.existsSync(stored), 'the snapshot deleted');
      await menu(page, 'Открыть');
      await page.getByText('Нет снапшотов').waitFor();
      await page.mouse.click(700, 500);
      const fresh = await openEditor(daemon);
      await menu(fresh, 'Открыть');
      await fresh.getByText('Нет снапшотов').waitFor();
      await fresh.context().close();

      // Renaming a tab has no daemon counterpart: refused, and the tab keeps its name.
      await page.getByTestId('canvas-tab-second').locator('.qp-canvas-tab-name').dblclick();
      await page.locator('.qp-canvas-tab-input').fill('другое имя');
      await page.keyboard.press('Enter');
      await until(() => dialogs.length === 1, 'the rename refusal');
      assert.deepEqual(dialogs.splice(0), ['Ошибка переименования канваса']);
      assert.equal(await page.getByTestId('canvas-tab-second').locator('.qp-canvas-tab-name').innerText(), 'second');
      assert.deepEqual(fs.readdirSync(path.join(box.catalog, 'ed/canvases')).sort(), ['default', 'second']);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  });
});
