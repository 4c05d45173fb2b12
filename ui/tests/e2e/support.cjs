// Set-up shared by the web front end's browser tests: a real daemon serving the production build on a
// free port over a temporary catalog of signed packages, and Debian's chromium through playwright-core.
// Environment (set by CTest): PEXA_SERVER, PEXA_SIGN, PEXA_DEMO_CATALOG, PEXA_UI_DIST, PEXA_UI_ARTIFACTS,
// PEXA_FAKES, PEXA_FIXTURE_COMPONENTS, NODE_PATH (tools/npm/node_modules).
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the test through CTest)`);
  return v;
}

const artifacts = () => {
  const dir = env('PEXA_UI_ARTIFACTS');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

function write(root, rel, text) {
  const p = path.join(root, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

/**
 * A package made from the demo package (real signed node containers) under `catalog`/`id`, re-signed
 * after the changes: its own id, title and version, extra canvases (copies of "default" with their own
 * titles, or with the given `graphs[name]` {graph, entry_points}), extra fund nodes (`nodes`: node
 * declarations, each with a copy of the demo's signed container) and, when given, an agent face
 * (`ui/agent.html`), docs/AGENT.md and further `files` ({relative path: text}).
 */
function makePackage(
  catalog,
  { id, title, version = '1.0.0', canvases = ['default'], nodes = [], graphs = {}, face, doc, files = {}, sign = true },
) {
  const dir = path.join(catalog, id);
  fs.cpSync(path.join(env('PEXA_DEMO_CATALOG'), 'quorvane-demo'), dir, { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'canvases/default/manifest.json'), 'utf8'));
  fs.rmSync(path.join(dir, 'canvases'), { recursive: true, force: true });
  for (const name of canvases)
    write(dir, `canvases/${name}/manifest.json`, JSON.stringify({ ...manifest, id: name, title: `Канвас ${name}`, ...graphs[name] }, null, 2));
  for (const decl of nodes) {
    const from = path.join(dir, 'nodes/n_greet');
    const to = path.join(dir, 'nodes', decl.id);
    if (decl.id !== 'n_greet') fs.cpSync(from, to, { recursive: true });
    const base = { kind: 'local', position: [0, 0], code: 'node.wasm', runtime: 'tarnel', config: {} };
    write(to, 'node.json', JSON.stringify({ ...base, ...decl }, null, 2));
  }
  if (face !== undefined) write(dir, 'ui/agent.html', face);
  if (doc !== undefined) write(dir, 'docs/AGENT.md', doc);
  for (const [rel, text] of Object.entries(files)) write(dir, rel, text);
  write(dir, 'qac.json', JSON.stringify({ id, title, version }, null, 2));
  if (sign) execFileSync(env('PEXA_SIGN'), ['package', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  return dir;
}

/**
 * A package of the project's test components (build/fixtures/components) under `catalog`/`id`, signed:
 * one node per entry of `nodes` ({id, wasm, inputs = ["in"], label}) in canvas "default", joined by
 * `edges` ([[from node, port], [to node, port]] pairs), fed through the entry port `entry`.
 */
function componentPackage(catalog, { id, title = id, nodes, edges = [], entry = 'in' }) {
  const dir = path.join(catalog, id);
  for (const n of nodes) {
    const node = path.join(dir, 'nodes', n.id);
    const inputs = (n.inputs || ['in']).map((port) => ({ port }));
    write(node, 'node.json', JSON.stringify({
      id: n.id, label: n.label || `Узел ${n.id}`, kind: 'local', position: [0, 0], code: 'node.wasm',
      inputs, outputs: [{ port: 'out' }], config: {},
    }));
    write(node, 'node.wasm', '');
    execFileSync(env('PEXA_SIGN'), ['container', '--wasm', path.join(env('PEXA_FIXTURE_COMPONENTS'), n.wasm),
      '--node-id', n.id, '--out', path.join(node, 'node.container.v1')], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  write(dir, 'canvases/default/manifest.json', JSON.stringify({
    format: 'quorvane-canvas/1', id: `${id}_default`, title,
    graph: { nodes: nodes.map((n) => ({ id: n.id, path: `nodes/${n.id}` })), edges: edges.map(([from, to]) => ({ from, to })) },
    entry_points: [{ port: entry }],
  }));
  write(dir, 'qac.json', JSON.stringify({ id, title, version: '1.0.0' }, null, 2));
  execFileSync(env('PEXA_SIGN'), ['package', dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  return dir;
}

/** A qac file (ZIP) of a package folder. */
function qacFile(dir, file) {
  fs.rmSync(file, { force: true });
  execFileSync('zip', ['-qr', file, '.'], { cwd: dir });
  return file;
}

/** A temporary home: data folder, catalog root and HOME. */
function sandbox(prefix = 'pexa-ui-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const s = {
    root,
    data: path.join(root, 'data'),
    catalog: path.join(root, 'catalog'),
    home: path.join(root, 'home'),
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
  for (const d of [s.data, s.catalog, s.home]) fs.mkdirSync(d, { recursive: true });
  write(s.data, 'config.json', '{"port":0}');
  return s;
}

/** The real daemon on a free port, serving the production build; resolves once it listens. */
function startDaemon(box, extraEnv = {}) {
  const child = spawn(env('PEXA_SERVER'), [], {
    env: {
      PATH: process.env.PATH || '/usr/bin:/bin',
      HOME: box.home,
      PEXA_APP_DATA: box.data,
      QUORVANE_DESK_HOME: box.catalog,
      PEXA_UI_DIR: env('PEXA_UI_DIST'),
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // Its standard error goes on to the test's and is kept, for tests that look at what it logs.
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    process.stderr.write(d);
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`daemon did not start: ${out}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/pexa-server listening on http:\/\/127\.0\.0\.1:(\d+)\n/);
      if (m) {
        clearTimeout(timer);
        const port = Number(m[1]);
        resolve({ child, port, url: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGKILL'), stderr: () => err });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`daemon exited with ${code}: ${out}`));
    });
  });
}

/**
 * Runs `fn(daemon, box)` against a daemon over a sandbox of its own, both gone afterwards; `fill(box)`
 * lays out the catalog first, `onFailure(error)` may keep evidence (screenshots) before the daemon stops.
 */
async function withDaemon(fill, fn, extraEnv = {}, onFailure = null) {
  const box = sandbox();
  try {
    if (fill) fill(box);
    const daemon = await startDaemon(box, extraEnv);
    try {
      return await fn(daemon, box);
    } catch (e) {
      if (onFailure) await onFailure(e);
      throw e;
    } finally {
      daemon.stop();
    }
  } finally {
    box.remove();
  }
}

/** Debian's chromium; `extraArgs` adds switches (for instance a fake microphone). */
async function launchBrowser(extraArgs = []) {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

/**
 * One chromium for the whole file, launched before its first test and closed after its last: the
 * answer's `browser` is that browser while the tests run.
 */
function suiteBrowser() {
  const { after, before } = require('node:test');
  const suite = { browser: undefined };
  before(async () => {
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
  });
  return suite;
}

/** A page of a fresh context at 1280 x 800 that collects uncaught page errors in `page.errors`. */
async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU', ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  return page;
}

async function screenshot(page, name) {
  const file = path.join(artifacts(), `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/**
 * Checks that each control of `controls` ({name: locator}) is drawn whole inside the page's window and
 * is what a click at its centre reaches (nothing covers or clips it); answers their boxes by name.
 */
async function usableControls(page, controls) {
  const assert = require('node:assert/strict');
  const { width, height } = page.viewportSize();
  const boxes = {};
  for (const [name, control] of Object.entries(controls)) {
    const b = await control.boundingBox();
    assert.ok(b && b.width > 0 && b.height > 0, `${name} is drawn`);
    const inside = b.x >= -0.5 && b.y >= -0.5 && b.x + b.width <= width + 0.5 && b.y + b.height <= height + 0.5;
    assert.ok(inside, `${name} inside the ${width} x ${height} window: ${JSON.stringify(b)}`);
    const reached = await control.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== null && (hit === e || e.contains(hit));
    });
    assert.ok(reached, `${name} is what a click at its centre reaches`);
    boxes[name] = b;
  }
  return boxes;
}

/** Waits until `fn` answers a true value (polled, no fixed sleep); fails after `timeoutMs`. */
async function until(fn, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** The text of the element with this test id once it contains `text`. */
async function textOf(page, testId, text, timeout = 20000) {
  const loc = page.getByTestId(testId).filter({ hasText: text });
  await loc.first().waitFor({ timeout });
  return loc.first().innerText();
}

/**
 * Every text that the element with this test id shows in the pages of `context`, in order, also the
 * ones a page shows only for a moment before it moves on (recorded in the page as each change lands).
 */
async function shownTexts(context, testId) {
  const shown = [];
  const binding = `pexaShown_${testId.replace(/\W/g, '_')}`;
  await context.exposeBinding(binding, (_source, text) => {
    if (shown.at(-1) !== text) shown.push(text);
  });
  await context.addInitScript(
    ({ binding, testId }) => {
      const report = () => {
        const el = document.querySelector(`[data-testid="${testId}"]`);
        if (el) window[binding](el.textContent);
      };
      new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
    },
    { binding, testId },
  );
  return shown;
}

/** A fake model provider of tests/fakes: "openai" (OpenAiServer) or "ollama" (OllamaServer), started. */
async function modelProvider(kind, options) {
  const file = path.join(env('PEXA_FAKES'), `${kind}-server.cjs`);
  const { OpenAiServer, OllamaServer } = require(file);
  const srv = kind === 'openai' ? new OpenAiServer(options) : new OllamaServer(options);
  return srv.start();
}

/** The fake account server of tests/fakes, not started yet. */
function accountServer(options) {
  const file = path.join(env('PEXA_FAKES'), 'account-server.cjs');
  const { AccountServer } = require(file);
  return new AccountServer(options);
}

/**
 * The fake account server and a daemon that uses it. The fake's `state` (see its defaultState()) signs
 * in at once on its sign-in page unless told otherwise.
 */
async function withSignIn(fn, state = { autoLogin: 'user@example.com' }) {
  const fake = accountServer({ state });
  await fake.start();
  try {
    return await withDaemon(null, (daemon, box) => fn(daemon, fake, box), { PEXA_ACCOUNT_BASE: fake.url });
  } finally {
    await fake.stop();
  }
}

/** Holds the page's requests to `url` until the function answered lets them through. */
async function holdRoute(page, url) {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route(url, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

module.exports = {
  accountServer,
  artifacts,
  componentPackage,
  holdRoute,
  launchBrowser,
  makePackage,
  modelProvider,
  newPage,
  qacFile,
  sandbox,
  screenshot,
  shownTexts,
  startDaemon,
  suiteBrowser,
  textOf,
  until,
  usableControls,
  withDaemon,
  withSignIn,
  write,
};
