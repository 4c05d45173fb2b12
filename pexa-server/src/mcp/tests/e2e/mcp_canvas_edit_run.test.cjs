// The official MCP TypeScript SDK builds a canvas from nothing with the editing tools of
// `pexa-server mcp` over stdio, then runs it on real signed nodes. Usage:
//   node mcp_canvas_edit_run.test.cjs <pexa-server> <pexa-sign> <fixture components folder>
// The SDK is found through NODE_PATH.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const {
  argsOrUsage, scratch, removeAll, write, signContainer, textOf, stdioServer, run,
} = require('./support.cjs');

const [server, signer, components] =
    argsOrUsage(3, 'node mcp_canvas_edit_run.test.cjs <pexa-server> <pexa-sign> <components folder>');

// A package with two fund nodes and no canvas yet: n_greet and n_reply are signed containers of a
// C node with the WASI adapter ({"out": in + 1, ...}); n_bare has no container.
function fixtureCatalog() {
  const root = scratch('pexa-mcp-canvas-');
  write(root, 'shop/qac.json', JSON.stringify({ id: 'shop', title: 'Shop', version: '1.0.0' }));
  for (const [folder, id] of [['n_greet', 'greet'], ['n_reply', 'reply'], ['n_bare', 'bare']]) {
    write(root, `shop/nodes/${folder}/node.json`, JSON.stringify({
      id, label: id, kind: 'local', position: [0, 0], code: 'node.wasm',
      inputs: [{ port: 'in' }], outputs: [{ port: 'out' }],
    }));
    write(root, `shop/nodes/${folder}/node.wasm`, '');
    if (folder === 'n_bare') continue;
    signContainer(signer, path.join(components, 'step_node.wasm'), id,
                  path.join(root, `shop/nodes/${folder}/node.container.v1`));
  }
  return root;
}

// The error of a node whose folder has no signed container.
function noContainer(dir) {
  return `node ${dir}: нет подписанного контейнера ${path.join(dir, 'node.container.v1')}` +
    ' — ДЕСК исполняет только ноды Тарнела (RFC-DESK-003)';
}

async function main() {
  const root = fixtureCatalog();
  const transport = stdioServer(server, root);
  const client = new Client({ name: 'pexa-canvas-e2e', version: '1.0.0' });
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, undefined, `${name}: ${r.isError ? textOf(r) : ''}`);
    return JSON.parse(textOf(r));
  };
  const fails = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, true, name);
    return textOf(r);
  };
  const canvas = { qac_id: 'shop', canvas: 'flow' };
  try {
    await client.connect(transport);

    assert.deepEqual(await call('create_canvas', { qac_id: 'shop', name: 'flow' }), { canvas: 'flow' });
    assert.deepEqual(await call('add_node', { ...canvas, node_path: 'n_greet', position: [10, 20] }),
                     { added: 'greet' });
    assert.deepEqual(await call('add_node', { ...canvas, node_path: '/n_reply/' }), { added: 'reply' });
    assert.equal(await fails('add_node', { ...canvas, node_path: 'n_reply' }), 'node already in canvas: reply');
    assert.deepEqual(await call('connect', { ...canvas, from: ['greet', 'out'], to: ['reply', 'in'] }),
                     { connected: 'greet.out→reply.in' });
    assert.equal(await fails('connect', { ...canvas, from: ['reply', 'out'], to: ['reply', 'in'] }),
                 'input already connected: reply.in (v1: one edge per input)');
    assert.equal(await fails('connect', { ...canvas, from: ['greet', 'nope'], to: ['greet', 'in'] }),
                 'node greet: no output port nope');
    const entry = [{ port: 'in', description: 'user message' }];
    assert.deepEqual(await call('set_entry_points', { ...canvas, entry_points: entry }), { entry_points: entry });
    assert.deepEqual(await call('set_positions', { ...canvas, positions: { reply: [300, 20], ghost: [1, 1] } }),
                     { updated: 1 });
    assert.deepEqual(await call('set_node_config', { ...canvas, node_id: 'greet', patch: { greeting: 'Привет' } }),
                     { config: { greeting: 'Привет' }, node_id: 'greet' });
    assert.deepEqual(await call('get_node_config', { ...canvas, node_id: 'greet' }),
                     { config: { greeting: 'Привет' }, node_id: 'greet' });

    // The canvas as the engine loads it, and as it stands on disk.
    const opened = await call('open_canvas', canvas);
    assert.deepEqual(opened.graph, {
      edges: [{ from: ['greet', 'out'], to: ['reply', 'in'] }],
      nodes: [
        { id: 'greet', path: 'nodes/n_greet', position: [10, 20] },
        { id: 'reply', path: 'nodes/n_reply', position: [300, 20] },
      ],
    });
    assert.deepEqual(opened.entry_points, [{ description: 'user message', port: 'in', type: 'any' }]);
    const stored = fs.readFileSync(path.join(root, 'shop/canvases/flow/manifest.json'), 'utf8');
    assert.deepEqual(JSON.parse(stored).entry_points, entry);
    assert.match(stored, /^\{\n  "entry_points": \[\n/);

    // The run on the signed nodes: greet gets the message, reply gets greet's "out" along the edge.
    const runs = await call('run_canvas', { ...canvas, message: 5, session_id: 's1' });
    assert.deepEqual(runs.map((r) => r.node_id), ['greet', 'reply']);
    for (const [i, want] of [6, 7].entries()) {
      assert.deepEqual(Object.keys(runs[i]), ['error', 'node_id', 'outputs']);
      assert.equal(runs[i].error, null);
      assert.equal(runs[i].outputs.out, want);
      assert.equal(runs[i].outputs.wall_ok, true);
      assert.match(runs[i].outputs.random, /^[0-9a-f]{16}$/);
    }
    assert.equal(await fails('run_canvas', { qac_id: 'shop', canvas: 'nope' }), 'canvas not found: shop/nope');

    // The hidden node-tool call: a node of the canvas calls its neighbour, or an agent tool by name.
    const called = await call('run_node_tool', {
      qac_id: 'shop', node_id: 'n_reply', payload: { _ctx: { canvas: 'flow', node: 'greet' }, in: 41 },
    });
    assert.equal(called.out, 42);
    assert.equal(await fails('run_node_tool', { qac_id: 'shop', node_id: 'n_bare', payload: {} }),
                 noContainer(path.join(root, 'shop/nodes/n_bare')));
    assert.deepEqual(await call('run_node_tool', {
      qac_id: 'shop', node_id: 'get_node_config', payload: { canvas: 'flow', node_id: 'greet' },
    }), { config: { greeting: 'Привет' }, node_id: 'greet' });
    assert.deepEqual(await call('run_node_tool', {
      qac_id: 'shop', node_id: 'set_node_config',
      payload: { canvas: 'flow', node_id: 'greet', patch: { greeting: 'Привет' } },
    }), { config: { greeting: 'Привет' }, node_id: 'greet' });
    assert.equal(await fails('run_node_tool', { node_id: 'run_node_tool' }), 'run_node_tool: recursion guard');

    // Taking the canvas apart again.
    assert.deepEqual(await call('disconnect', { ...canvas, from: ['greet', 'out'], to: ['reply', 'in'] }),
                     { disconnected: 'greet.out→reply.in' });
    assert.equal(await fails('disconnect', { ...canvas, from: ['greet', 'out'], to: ['reply', 'in'] }),
                 'edge not found');
    assert.deepEqual(await call('remove_node', { ...canvas, node_id: 'greet' }), { removed: 'greet' });
    assert.deepEqual(await call('remove_node', { ...canvas, node_id: 'reply' }), { removed: 'reply' });
    const emptied = await call('open_canvas', canvas);
    assert.deepEqual(emptied.graph, { edges: [], nodes: [] });
    assert.deepEqual(emptied.entry_points, []);
    assert.deepEqual(await call('run_canvas', { ...canvas, entry_port: 'in' }), []);

    await client.ping();
    console.log('mcp canvas edit and run e2e: ok');
  } finally {
    await client.close();
    removeAll(root);
  }
}

run(main);
