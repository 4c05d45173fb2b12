// The official MCP TypeScript SDK runs a canvas of real signed nodes through `pexa-server mcp` over
// stdio, and a node calls a connected node with run_node_tool. Usage:
//   node mcp_signed_nodes.test.cjs <pexa-server> <pexa-sign> <fixture components folder>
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
    argsOrUsage(3, 'node mcp_signed_nodes.test.cjs <pexa-server> <pexa-sign> <components folder>');

// Package "lab": fund nodes signed by pexa-sign, and the canvas "flow" over them.
function fixtureCatalog() {
  const root = scratch('pexa-mcp-signed-');
  write(root, 'lab/qac.json', JSON.stringify({ id: 'lab', title: 'Lab', version: '1.0.0' }));
  const nodes = [
    ['n_a', 'step_node.wasm', { step: 'a' }],
    ['n_b', 'step_node.wasm', {}],
    ['n_c', 'step_node.wasm', {}],
    ['n_fail', 'step_node.wasm', { fail: true }],
    ['n_echo', 'echo.wasm', {}],
    ['n_lone', 'echo.wasm', {}],
  ];
  for (const [id, wasm, config] of nodes) {
    write(root, `lab/nodes/${id}/node.json`, JSON.stringify({
      id, label: id, kind: 'local', position: [0, 0], code: 'node.wasm',
      inputs: [{ port: 'in' }], outputs: [{ port: 'out' }], config,
    }));
    write(root, `lab/nodes/${id}/node.wasm`, '');
    signContainer(signer, path.join(components, wasm), id,
                  path.join(root, `lab/nodes/${id}/node.container.v1`));
  }
  const edge = (a, b) => ({ from: [a, 'out'], to: [b, 'in'] });
  write(root, 'lab/canvases/flow/manifest.json', JSON.stringify({
    format: 'quorvane-canvas/1', id: 'lab_flow', title: 'Flow', tools_from_edges: true,
    graph: {
      nodes: ['n_a', 'n_fail', 'n_b', 'n_c', 'n_echo', 'n_lone'].map((id) => ({ id, path: `nodes/${id}` })),
      edges: [edge('n_a', 'n_fail'), edge('n_a', 'n_b'), edge('n_b', 'n_c'), edge('n_c', 'n_echo')],
    },
    entry_points: [{ port: 'in', description: 'a number' }],
  }));
  return root;
}

// With the cache folder unusable (a file stands where it belongs) nodes still run, without a disk cache.
async function runWithoutDiskCache() {
  const root = fixtureCatalog();
  fs.writeFileSync(path.join(root, 'wasm-cache'), '');
  const log = { text: '' };
  const client = new Client({ name: 'pexa-signed-nodes-e2e', version: '1.0.0' });
  try {
    await client.connect(stdioServer(server, root, { log }));
    const r = await client.callTool({ name: 'run_canvas', arguments: { qac_id: 'lab', canvas: 'flow', message: 1 } });
    assert.notEqual(r.isError, true);
    assert.equal(JSON.parse(textOf(r)).find((n) => n.node_id === 'n_c').outputs.out, 4);
  } finally {
    await client.close();
    removeAll(root);
  }
  assert.match(log.text, /^\[tarnel\] disk cache disabled: .+$/m);
  assert.doesNotMatch(log.text, /ENABLED/);
}

async function main() {
  const root = fixtureCatalog();
  const log = { text: '' };
  const transport = stdioServer(server, root, { log });
  const client = new Client({ name: 'pexa-signed-nodes-e2e', version: '1.0.0' });
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.notEqual(r.isError, true, `${name}: ${textOf(r)}`);
    return JSON.parse(textOf(r));
  };
  const fails = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, true, name);
    return textOf(r);
  };
  try {
    await client.connect(transport);

    // Every node runs once in order; outputs travel along the edges; the failing node is recorded.
    const runs = await call('run_canvas', { qac_id: 'lab', canvas: 'flow', message: 40 });
    assert.deepEqual(runs.map((r) => r.node_id), ['n_a', 'n_lone', 'n_fail', 'n_b', 'n_c', 'n_echo']);
    const byId = Object.fromEntries(runs.map((r) => [r.node_id, r]));
    assert.equal(byId.n_a.outputs.out, 41);
    assert.equal(byId.n_b.outputs.out, 42);
    assert.equal(byId.n_c.outputs.out, 43);
    for (const id of ['n_a', 'n_b', 'n_c']) {
      assert.equal(byId[id].error, null);
      assert.equal(byId[id].outputs.wall_ok, true);
      assert.equal(byId[id].outputs.mono_ok, true);
      assert.match(byId[id].outputs.random, /^[0-9a-f]{16}$/);
    }
    assert.match(byId.n_fail.error, /^tarnel run: runtime: ./);
    assert.deepEqual(byId.n_fail.outputs, {});
    // echo answers its whole input: the routed port, its config and the run context.
    assert.deepEqual(byId.n_echo.outputs, {
      _ctx: { canvas: 'lab_flow', node: 'n_echo', qac_id: 'lab' }, config: {}, in: 43,
    });

    // The hidden node-tool call: n_c calls its neighbour n_echo; an unconnected node is refused.
    assert.deepEqual(await call('run_node_tool', {
      qac_id: 'lab', node_id: 'n_echo', payload: { _ctx: { canvas: 'flow', node: 'n_c' }, in: 'x' },
    }), { _ctx: { canvas: 'flow', node: 'n_c' }, config: {}, in: 'x' });
    const called = await call('run_node_tool', {
      qac_id: 'lab', node_id: 'n_b', payload: { _ctx: { canvas: 'flow', node: 'n_a' }, in: 1 },
    });
    assert.equal(called.out, 2);
    assert.match(called.random, /^[0-9a-f]{16}$/);
    assert.equal(await fails('run_node_tool', {
      qac_id: 'lab', node_id: 'n_lone', payload: { _ctx: { canvas: 'flow', node: 'n_a' }, in: 1 },
    }), 'run_node_tool: no edge between n_a and n_lone in canvas flow (tools_from_edges)');

    await client.ping();
    assert.equal(log.text.split('\n').filter((l) => l.startsWith('[tarnel] disk cache')).join('\n'),
                 `[tarnel] disk cache ENABLED at ${path.join(root, 'wasm-cache')}`);
    assert.ok(fs.readdirSync(path.join(root, 'wasm-cache')).length >= 2);
    await runWithoutDiskCache();
    console.log('mcp signed nodes e2e: ok');
  } finally {
    await client.close();
    removeAll(root);
  }
}

run(main);
