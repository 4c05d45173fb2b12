// The large package of the editor benchmarks: one canvas of many nodes in a grid, each with its own
// declaration (four TXT inputs, one TXT output), joined by a chain and then jumps of one row, each edge
// into an input nothing else feeds; and one more fund node, not in the canvas, to drop from the palette.
// Opening a canvas reads declarations only: no component is needed.
'use strict';

const path = require('node:path');

const COLUMNS = 25;
const INPUTS = 4;
const SPARE = 'n_spare';

/** The id of the canvas's node number `i`. */
const nodeId = (i) => `n_b${String(i).padStart(4, '0')}`;

/** Writes the package `big` into `catalog` with `write(dir, file, text)`; answers the canvas's edges. */
function bigPackage(catalog, nodeCount, edgeCount, write) {
  const dir = path.join(catalog, 'big');
  const declare = (id, label, n) => {
    const inputs = Array.from({ length: INPUTS }, (_, k) => ({ port: `in${k}`, type: 'TXT' }));
    write(dir, `nodes/${id}/node.json`, JSON.stringify({ id, label, kind: 'local', position: [0, 0], code: 'node.wasm', runtime: 'tarnel', inputs, outputs: [{ port: 'out', type: 'TXT' }], config: { n } }));
    write(dir, `nodes/${id}/node.wasm`, '');
  };
  declare(SPARE, 'Запасная', -1);
  const nodes = [];
  for (let i = 0; i < nodeCount; i++) {
    declare(nodeId(i), `Нода ${i}`, i);
    nodes.push({ id: nodeId(i), path: `nodes/${nodeId(i)}`, position: [(i % COLUMNS) * 260, Math.floor(i / COLUMNS) * 200] });
  }
  const edges = [];
  for (let step = 1, input = 0; edges.length < edgeCount && input < INPUTS; step = step === 1 ? COLUMNS : step + 1, input++)
    for (let i = 0; i + step < nodeCount && edges.length < edgeCount; i++)
      edges.push({ from: [nodeId(i), 'out'], to: [nodeId(i + step), `in${input}`] });
  if (edges.length < edgeCount) throw new Error(`only ${edges.length} edges fit`);
  write(dir, 'canvases/default/manifest.json', JSON.stringify({ format: 'quorvane-canvas/1', id: 'big', title: 'Большой', graph: { nodes, edges }, entry_points: [] }));
  write(dir, 'qac.json', JSON.stringify({ id: 'big', title: 'Большой канвас', version: '1.0.0' }));
  return edges;
}

module.exports = { SPARE, nodeId, bigPackage };
