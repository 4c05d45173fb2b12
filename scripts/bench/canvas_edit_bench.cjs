// The daemon's canvas editing tools on a large canvas: the editor benchmark's package (500 nodes of
// four TXT inputs and one TXT output each, 600 edges, one more fund node), and over POST /api/tool/<name>
// the calls of the editor's undo of a node deletion (the fund listed, add_node, connect for each of the
// node's edges, the canvas read by the open route), then each other editing tool once per round. Every
// call's time from request to the whole answer, median, min and max over the rounds; the daemon's CPU
// time per round.
// Usage: node scripts/bench/canvas_edit_bench.cjs [build dir] [nodes] [edges] [rounds]; PEXA_SERVER names
// another daemon.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { root, browserBench } = require('./browser_bench.cjs');
const { nodeId, bigPackage } = require('./big_canvas.cjs');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const nodeCount = Number(process.argv[3] || 500);
const edgeCount = Number(process.argv[4] || 600);
const rounds = Number(process.argv[5] || 10);
const { sandbox, startDaemon, write } = browserBench(build);

/** The daemon's user and system CPU time in ms (Linux). */
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[s.length >> 1].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};

async function main() {
  const box = sandbox('pexa-canvas-edit-bench-');
  const edges = bigPackage(box.catalog, nodeCount, edgeCount, write);
  const daemon = await startDaemon(box);
  try {
    const times = new Map();
    const timed = async (name, send) => {
      const start = performance.now();
      const res = await send();
      const body = await res.text();
      if (res.status !== 200) throw new Error(`${name}: HTTP ${res.status} ${body.slice(0, 300)}`);
      if (!times.has(name)) times.set(name, []);
      times.get(name).push(performance.now() - start);
    };
    const tool = (name, args) =>
      timed(name, () =>
        fetch(`${daemon.url}/api/tool/${name}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args) }));
    const on = { qac_id: 'big', canvas: 'default' };
    const middle = nodeId(Math.floor(nodeCount / 2));
    const own = edges.filter((e) => e.from[0] === middle || e.to[0] === middle);
    const cpu = [];
    for (let r = 0; r < rounds; r++) {
      const before = cpuMs(daemon.child.pid);
      await tool('remove_node', { ...on, node_id: middle });
      // The undo of that deletion, as the editor sends it.
      await tool('list_fund_nodes', { qac_id: 'big' });
      await tool('add_node', { ...on, node_path: middle, position: [0, 0] });
      for (const e of own) await tool('connect', { ...on, from: e.from, to: e.to });
      await timed('open route', () => fetch(`${daemon.url}/api/ui/qacs/big/open?canvas=default`));
      // The other editing tools, each changing nothing in the end.
      await tool('disconnect', { ...on, from: own[0].from, to: own[0].to });
      await tool('connect', { ...on, from: own[0].from, to: own[0].to });
      await tool('set_positions', { ...on, positions: { [middle]: [r, r] } });
      await tool('set_entry_points', { ...on, entry_points: [] });
      await tool('get_node_config', { ...on, node_id: middle });
      await tool('set_node_config', { ...on, node_id: middle, patch: { n: Math.floor(nodeCount / 2) } });
      await tool('open_canvas', on);
      cpu.push(cpuMs(daemon.child.pid) - before);
    }
    console.log(`${nodeCount} nodes, ${edgeCount} edges, ${rounds} rounds (the node's ${own.length} edges connected each round):`);
    for (const [name, xs] of times) console.log(`  ${name}: ${stats(xs)} (${xs.length} calls)`);
    console.log(`  daemon CPU per round of ${[...times.values()].reduce((n, xs) => n + xs.length, 0) / rounds} calls: ${stats(cpu)}`);
  } finally {
    daemon.stop();
    box.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
