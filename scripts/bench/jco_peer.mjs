// The peer of the node-run benchmarks: the same components transpiled by the pinned jco and run on
// Node.js, each iteration a new instance and one `run`, as bench_node_runtime_node_bench does with
// our runtime. Node world imports answer at once (as the benchmark's host does); WASI comes from jco's
// own preview2-shim.
//
//   node scripts/bench/jco_peer.mjs <fixture components folder> [seconds per component]
//
// Prints, per component, the median wall time of a run and the process CPU per run (all threads).
// The peer of a new process running the JavaScript node (bench_node_runtime_canvas_bench's warm cache
// figure): a new Node.js process that loads the transpiled component, compiles its core modules (Node.js
// keeps no compiled WebAssembly between processes), instantiates it and runs it once, from the spawn to
// the exit, `count` times:
//
//   node scripts/bench/jco_peer.mjs <fixture components folder> --fresh-process [count]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const npm = path.join(root, 'tools/npm/node_modules');
const [components, secondsArg, countArg] = process.argv.slice(2);
if (!components) {
  console.error('usage: node jco_peer.mjs <fixture components folder> [seconds per component | --fresh-process [count]]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 5);
const shim = await import(pathToFileURL(path.join(npm, '@bytecodealliance/preview2-shim/dist/nodejs/index.js')));

// "wasi:cli/terminal-input" -> shim.cli.terminalInput
function wasi(name) {
  const [pkg, iface] = name.slice('wasi:'.length).split('@')[0].split('/');
  const camel = iface.replace(/-(.)/g, (_, c) => c.toUpperCase());
  return shim[pkg]?.[camel];
}

const nodeWorld = {
  'quorvane:node/fs-host': {
    read: (p) => p,
    write: (_p, c) => c,
    listDir: (p) => [p],
    exists: () => true,
  },
  'quorvane:node/http-host': { request: (_m, u) => [200, u] },
  'quorvane:node/proc-host': {
    execRun: () => ({
      exitCode: 0, stdout: '', stderr: '', stdoutTruncated: false, stderrTruncated: false, durationMs: 0,
      killedOnTimeout: false,
    }),
  },
};
const imports = new Proxy(nodeWorld, {
  get: (target, name) => target[name] ?? (name.startsWith('wasi:') ? wasi(name) : undefined),
});

function transpile(name) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), `pexa-jco-${name}-`));
  execFileSync(path.join(npm, '.bin/jco'),
               ['transpile', path.join(components, `${name}.wasm`), '-o', out, '--instantiation', 'async',
                '--no-typescript', '-q']);
  return out;
}

// Loads the component transpiled into `out` and compiles its core modules; the function it answers
// makes a new instance and runs it once.
async function loader(out, name) {
  const generated = await import(pathToFileURL(path.join(out, `${name}.js`)));
  const cores = new Map();
  for (const f of fs.readdirSync(out).filter((f) => f.endsWith('.wasm'))) {
    cores.set(f, await WebAssembly.compile(fs.readFileSync(path.join(out, f))));
  }
  const getCoreModule = (f) => cores.get(f);
  const input = JSON.stringify({ message: 'hello from the benchmark' });
  return async () => {
    const instance = await generated.instantiate(getCoreModule, imports);
    const node = instance.node ?? instance['quorvane:node/node'];
    return node.run(input);
  };
}

async function measure(name) {
  const out = transpile(name);
  try {
    const once = await loader(out, name);
    for (let i = 0; i < 20; ++i) await once();  // warm-up: the engine's tiers settle
    const times = [];
    const cpu0 = process.cpuUsage();
    const until = performance.now() + seconds * 1000;
    while (performance.now() < until) {
      const t0 = process.hrtime.bigint();
      await once();
      times.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    const cpu = process.cpuUsage(cpu0);
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    const cpuPerRun = (cpu.user + cpu.system) / times.length;
    const wallPerRun = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(`jco ${name}: ${times.length} runs, median ${median.toFixed(1)} us, ` +
                `p10 ${times[Math.floor(times.length / 10)].toFixed(1)} us, ` +
                `p90 ${times[Math.floor(times.length * 9 / 10)].toFixed(1)} us, ` +
                `process CPU ${cpuPerRun.toFixed(1)} us per run (${(cpuPerRun / wallPerRun).toFixed(2)}x wall)`);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

if (components === '--child') {
  // A fresh process: load, compile, instantiate and run once (`secondsArg` is the transpiled folder).
  await (await loader(secondsArg, 'js_node'))();
} else if (secondsArg === '--fresh-process') {
  const out = transpile('js_node');
  try {
    const times = [];
    for (let i = 0; i < Number(countArg ?? 5); ++i) {
      const t0 = process.hrtime.bigint();
      const r = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', out], { stdio: 'inherit' });
      if (r.status !== 0) throw new Error(`child failed: ${r.status ?? r.signal}`);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const sorted = [...times].sort((a, b) => a - b);
    console.log(`jco js_node in a new process: ${times.map((t) => t.toFixed(0)).join(' ')} ms ` +
                `(min ${sorted[0].toFixed(0)}, median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)}, ` +
                `max ${sorted[sorted.length - 1].toFixed(0)})`);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
} else {
  for (const name of ['echo', 'js_node']) await measure(name);
}
