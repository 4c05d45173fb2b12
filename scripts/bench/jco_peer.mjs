// The peer of the node-run benchmarks: the same components transpiled by the pinned jco and run on
// Node.js, each iteration a new instance and one `run`, as bench_node_runtime_node_bench does with
// our runtime. Node world imports answer at once (as the benchmark's host does); WASI comes from jco's
// own preview2-shim.
//
//   node scripts/bench/jco_peer.mjs <fixture components folder> [seconds per component]
//
// Prints, per component, the median wall time of a run and the process CPU per run (all threads).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const npm = path.join(root, 'tools/npm/node_modules');
const [components, secondsArg] = process.argv.slice(2);
if (!components) {
  console.error('usage: node jco_peer.mjs <fixture components folder> [seconds per component]');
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

async function measure(name) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), `pexa-jco-${name}-`));
  try {
    execFileSync(path.join(npm, '.bin/jco'),
                 ['transpile', path.join(components, `${name}.wasm`), '-o', out, '--instantiation', 'async',
                  '--no-typescript', '-q']);
    const generated = await import(pathToFileURL(path.join(out, `${name}.js`)));
    const cores = new Map();
    for (const f of fs.readdirSync(out).filter((f) => f.endsWith('.wasm'))) {
      cores.set(f, await WebAssembly.compile(fs.readFileSync(path.join(out, f))));
    }
    const getCoreModule = (f) => cores.get(f);
    const input = JSON.stringify({ message: 'hello from the benchmark' });
    const once = async () => {
      const instance = await generated.instantiate(getCoreModule, imports);
      const node = instance.node ?? instance['quorvane:node/node'];
      return node.run(input);
    };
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

for (const name of ['echo', 'js_node']) await measure(name);
