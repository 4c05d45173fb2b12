// Set-up shared by the end-to-end scripts that drive pexa-server with the official MCP SDK.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The script's `count` arguments; prints `usage` and exits with 2 when one is missing.
function argsOrUsage(count, usage) {
  const args = process.argv.slice(2, 2 + count);
  if (args.length < count || args.some((a) => !a)) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return args;
}

// A fresh folder under the system's temporary folder.
function scratch(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function removeAll(root) {
  fs.rmSync(root, { recursive: true, force: true });
}

// Writes `text` to `rel` under `root`, creating the folders on the way.
function write(root, rel, text) {
  const p = path.join(root, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

// A signed node container of the component `wasm` for node `id`, made by pexa-sign.
function signContainer(signer, wasm, id, out) {
  execFileSync(signer, ['container', '--wasm', wasm, '--node-id', id, '--out', out]);
}

// The one text block of a tool result.
function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// `pexa-server mcp` over stdio for an SDK client, with `root` as its catalog root (QUORVANE_DESK_HOME) and
// HOME. With `log` its standard error is collected into `log.text`, else passed through.
function stdioServer(server, root, { log } = {}) {
  const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
  const transport = new StdioClientTransport({
    command: server,
    args: ['mcp'],
    env: { QUORVANE_DESK_HOME: root, PATH: process.env.PATH || '', HOME: root },
    stderr: log ? 'pipe' : 'inherit',
  });
  if (log) transport.stderr.on('data', (chunk) => { log.text += chunk.toString(); });
  return transport;
}

// The daemon `server` serving with `root`'s home, data (PEXA_APP_DATA) and desk (QUORVANE_DESK_HOME)
// folders and `env` added; resolves with {child, port} once it listens.
function startDaemon(server, root, env = {}) {
  const child = spawn(server, [], {
    env: {
      PATH: process.env.PATH || '/usr/bin:/bin',
      HOME: path.join(root, 'home'),
      PEXA_APP_DATA: path.join(root, 'data'),
      QUORVANE_DESK_HOME: path.join(root, 'desk'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^pexa-server listening on http:\/\/127\.0\.0\.1:(\d+)\n/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`daemon exited with ${code}: ${out}`)));
    setTimeout(() => reject(new Error('daemon did not start')), 20000).unref();
  });
}

// Runs the script's async main; any failure is printed and the process exits with 1.
function run(main) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = {
  argsOrUsage, scratch, removeAll, write, signContainer, textOf, stdioServer, startDaemon, run,
};
