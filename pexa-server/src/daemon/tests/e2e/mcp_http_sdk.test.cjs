// The official MCP TypeScript SDK talks to a running daemon over HTTP (StreamableHTTPClientTransport
// with the bearer token): it lists and calls tools; a wrong token is refused.
// Usage: node mcp_http_sdk.test.cjs <path of pexa-server>; the SDK is found through NODE_PATH.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const {
  argsOrUsage, scratch, removeAll, write, startDaemon, run,
} = require('../../../mcp/tests/e2e/support.cjs');

const [server] = argsOrUsage(1, 'node mcp_http_sdk.test.cjs <pexa-server>');

function sandbox() {
  const root = scratch('pexa-http-e2e-');
  const desk = path.join(root, 'desk');
  write(desk, 'sales/qac.json', JSON.stringify({ id: 'sales', title: 'Продажи', version: '1.2.0' }));
  write(desk, 'sales/docs/AGENT.md', '# Регламент агента\n');
  write(desk, 'sales/canvases/default/manifest.json', JSON.stringify({
    format: 'quorvane-canvas/1', id: 'sales_default', title: 'Main',
    graph: { nodes: [], edges: [] }, entry_points: [{ port: 'in', description: 'user message' }],
  }));
  write(root, 'data/config.json', '{"port":0}');
  fs.mkdirSync(path.join(root, 'home'));
  return root;
}

function clientFor(port, token, name) {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/api/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { transport, client: new Client({ name, version: '2.0.0' }) };
}

async function main() {
  const root = sandbox();
  const { child, port } = await startDaemon(server, root);
  try {
    const token = fs.readFileSync(path.join(root, 'data', 'mcp_token'), 'utf8');
    assert.match(token, /^[0-9a-f]{40}$/);

    const { transport, client } = clientFor(port, token, 'pexa-e2e-http');
    await client.connect(transport);
    assert.ok(transport.sessionId, 'a session id is handed out');
    assert.equal(client.getServerVersion().name, 'quorvane-pexa-core');

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const n of ['list_qacs', 'open_canvas', 'run_canvas', 'read_doc']) assert.ok(names.includes(n), n);

    const listed = await client.callTool({ name: 'list_qacs', arguments: {} });
    assert.ok(!listed.isError);
    const qacs = JSON.parse(listed.content[0].text);
    assert.deepEqual(qacs.map((q) => q.id), ['sales']);

    const doc = await client.callTool({ name: 'read_doc', arguments: { qac_id: 'sales', path: 'docs/AGENT.md' } });
    assert.ok(!doc.isError);
    assert.equal(JSON.parse(doc.content[0].text).content, '# Регламент агента\n');

    const missing = await client.callTool({ name: 'open_canvas', arguments: { qac_id: 'nope', canvas: 'default' } });
    assert.equal(missing.isError, true);
    await client.close();

    // The settings view reads the client list.
    const info = await (await fetch(`http://127.0.0.1:${port}/api/mcp-info`)).json();
    assert.equal(info.clients[0].name, 'pexa-e2e-http');
    assert.equal(info.clients[0].version, '2.0.0');
    assert.equal(info.auth.token, token);

    const wrong = clientFor(port, 'f'.repeat(40), 'intruder');
    await assert.rejects(wrong.client.connect(wrong.transport), /401|Missing or invalid MCP token/);
    console.log('mcp over http: ok');
  } finally {
    child.kill('SIGKILL');
    removeAll(root);
  }
}

run(main);
