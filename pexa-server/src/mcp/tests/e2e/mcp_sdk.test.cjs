// The official MCP TypeScript SDK drives `pexa-server mcp` over stdio against a fixture catalog.
// Usage: node mcp_sdk.test.cjs <path of pexa-server>; the SDK is found through NODE_PATH.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { argsOrUsage, scratch, removeAll, write, textOf, stdioServer, run } = require('./support.cjs');

const [server] = argsOrUsage(1, 'node mcp_sdk.test.cjs <pexa-server>');

function fixtureCatalog() {
  const root = scratch('pexa-mcp-e2e-');
  write(root, 'sales/qac.json', JSON.stringify({ id: 'sales', title: 'Продажи', version: '1.2.0' }));
  write(root, 'sales/docs/AGENT.md', '# Регламент агента\n');
  write(root, 'sales/docs/n_chat.md', '# Chat node\n');
  write(root, 'sales/nodes/n_chat/node.json', JSON.stringify({
    id: 'chat', label: 'Chat', kind: 'local', position: [0, 0], code: 'code.wasm',
    inputs: [{ port: 'in' }], outputs: [{ port: 'reply' }],
  }));
  write(root, 'sales/nodes/n_chat/code.wasm', '');
  write(root, 'sales/nodes/n_chat/knowledge.json',
        JSON.stringify({ email: 'a@b.c', notes: ['Alpha Beta called'], topic: 'leads' }));
  write(root, 'sales/canvases/default/manifest.json', JSON.stringify({
    format: 'quorvane-canvas/1', id: 'sales_default', title: 'Main',
    graph: { nodes: [{ id: 'chat', path: 'nodes/n_chat' }], edges: [] },
    entry_points: [{ port: 'in', description: 'user message' }],
  }));
  return root;
}

async function main() {
  const root = fixtureCatalog();
  const transport = stdioServer(server, root);
  const client = new Client({ name: 'pexa-e2e', version: '1.0.0' });
  try {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'quorvane-pexa-core', version: '0.2.12' });
    const instructions = client.getInstructions();
    assert.match(instructions, /^PEXA — домашний агент-монтажёр\. Установленные QAC:\nsales — Продажи v1\.2\.0: 1 нод\.\n/);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 16);
    assert.equal(tools[0].name, 'list_qacs');
    assert.equal(tools[15].name, 'set_positions');
    assert.deepEqual(tools.filter((t) => t.annotations.destructiveHint).map((t) => t.name), ['delete_canvas']);

    const call = (name, args) => client.callTool({ name, arguments: args });

    let r = await call('list_qacs', {});
    assert.equal(r.isError, undefined);
    assert.deepEqual(JSON.parse(textOf(r)), [
      { canvases: ['default'], has_agent_doc: true, id: 'sales', title: 'Продажи', version: '1.2.0' },
    ]);
    assert.equal(r.structuredContent, undefined);

    r = await call('open_canvas', { qac_id: 'sales', canvas: 'default' });
    const canvas = JSON.parse(textOf(r));
    assert.equal(canvas.id, 'sales_default');
    assert.deepEqual(r.structuredContent, canvas);
    assert.equal(canvas.graph.nodes[0].id, 'chat');

    r = await call('create_canvas', { qac_id: 'sales', name: 'copy', from: 'default' });
    assert.deepEqual(r.structuredContent, { canvas: 'copy' });
    const copied = JSON.parse(fs.readFileSync(path.join(root, 'sales/canvases/copy/manifest.json'), 'utf8'));
    assert.equal(copied.title, 'Main (copy)');
    assert.equal(copied.id, 'sales_copy');
    r = await call('list_qacs', {});
    assert.deepEqual(JSON.parse(textOf(r))[0].canvases, ['copy', 'default']);

    r = await call('delete_canvas', { qac_id: 'sales', name: 'copy' });
    assert.deepEqual(r.structuredContent, { deleted: 'copy' });
    assert.equal(fs.existsSync(path.join(root, 'sales/canvases/copy')), false);

    r = await call('read_doc', { qac_id: 'sales', path: 'docs/AGENT.md' });
    assert.deepEqual(r.structuredContent, { content: '# Регламент агента\n', path: 'docs/AGENT.md' });

    r = await call('get_docs', { node_path: 'n_chat', doc: 'knowledge.json' });
    assert.deepEqual(r.structuredContent, {
      content: { email: '[scrubbed]', notes: ['[личное имя] called'], topic: 'leads' },
      node: 'n_chat',
      path: 'nodes/n_chat/knowledge.json',
    });
    r = await call('get_docs', { qac_id: 'sales', node_path: 'n_chat' });
    assert.equal(r.structuredContent.content, '# Chat node\n');

    r = await call('list_fund_nodes', { qac_id: 'sales' });
    const fund = JSON.parse(textOf(r));
    assert.equal(fund.length, 1);
    assert.deepEqual(Object.keys(fund[0]), ['config_schema', 'description', 'inputs', 'label', 'outputs', 'path']);
    assert.equal(fund[0].path, 'n_chat');
    assert.equal(fund[0].label, 'Chat');

    r = await call('open_canvas', { qac_id: 'nope', canvas: 'default' });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), 'qac not found: nope');
    r = await call('delete_canvas', { qac_id: 'sales' });
    assert.equal(r.isError, true);
    assert.equal(textOf(r), 'missing arg: name');

    // The server stays usable after the failures.
    await client.ping();
    console.log('mcp sdk e2e: ok');
  } finally {
    await client.close();
    removeAll(root);
  }
}

run(main);
