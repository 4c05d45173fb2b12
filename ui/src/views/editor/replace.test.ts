import { describe, expect, it } from 'vitest';
import type { OpenedCanvas } from '../../api/types';
import { canvasNow, sameJson, type CanvasNow } from './canvasState';
import { configPatch, entryPointsAfter, GraphRefused, ORDER_BUDGET, planReplace, wantedGraph, type Step } from './replace';

// A canvas of fund nodes whose ids differ from their folders (types), as the daemon names them.
const now = (types: string[], edges: [string, string, string, string][] = []): CanvasNow => ({
  nodes: types.map((t, i) => ({ id: `id_${t}`, type: t, position: { x: i, y: 0 }, placed: { x: i, y: 0 }, config: {}, inputs: ['in'] })),
  edges: edges.map(([a, p, b, q]) => ({ from: [`id_${a}`, p], to: [`id_${b}`, q] })),
  entryPoints: [],
});

// The graph form of the same shape, as the editor records it.
const form = (types: string[], edges: [string, string, string, string][] = [], moved: Record<string, number> = {}) => ({
  nodes: types.map((t, i) => ({ id: `id_${t}`, type: t, position: { x: moved[t] ?? i, y: 0 }, data: { config: {} } })),
  edges: edges.map(([a, p, b, q], i) => ({ id: `e${i}`, sourceId: `id_${a}`, targetId: `id_${b}`, sourcePort: p, targetPort: q })),
});

const FUND = new Set(['a', 'b', 'c', 'd']);
const plan = (c: CanvasNow, f: unknown, fund: ReadonlySet<string> = FUND): Step[] => planReplace(c, wantedGraph(f), fund);
const edge = (source: string, sourcePort: string, target: string, targetPort: string) => ({
  kind: 'connect',
  edge: { source, sourcePort, target, targetPort },
});

describe('replacing a canvas', () => {
  it.each<[string, CanvasNow, unknown, unknown[]]>([
    ['the same graph needs no call', now(['a', 'b'], [['a', 'out', 'b', 'in']]), form(['a', 'b'], [['a', 'out', 'b', 'in']]), []],
    ['undo of a drop removes the node', now(['a', 'b', 'c']), form(['a', 'b']), [{ kind: 'remove', nodeId: 'id_c' }]],
    [
      'undo of a connection disconnects it',
      now(['a', 'b'], [['a', 'out', 'b', 'in']]),
      form(['a', 'b']),
      [{ kind: 'disconnect', from: ['id_a', 'out'], to: ['id_b', 'in'] }],
    ],
    [
      'undo of an edge removal connects it again',
      now(['a', 'b']),
      form(['a', 'b'], [['a', 'out', 'b', 'in']]),
      [edge('a', 'out', 'b', 'in')],
    ],
    [
      'undo of the last node deleted adds it back with its edges',
      now(['a', 'b'], [['a', 'out', 'b', 'in']]),
      form(['a', 'b', 'c'], [['a', 'out', 'b', 'in'], ['b', 'out', 'c', 'in']]),
      [{ kind: 'add', type: 'c', position: { x: 2, y: 0 } }, edge('b', 'out', 'c', 'in')],
    ],
    [
      // add_node appends: the nodes after the gap go and come back in order, their edges with them.
      'undo of a middle node deleted restores the order',
      now(['a', 'c'], [['a', 'out', 'c', 'in']]),
      form(['a', 'b', 'c'], [['a', 'out', 'b', 'in'], ['a', 'out', 'c', 'in']]),
      [
        { kind: 'remove', nodeId: 'id_c' },
        { kind: 'add', type: 'b', position: { x: 1, y: 0 } },
        { kind: 'add', type: 'c', position: { x: 2, y: 0 } },
        edge('a', 'out', 'b', 'in'),
        edge('a', 'out', 'c', 'in'),
      ],
    ],
    [
      'edges out of order are taken off from the first misplaced one',
      now(['a', 'b', 'c'], [['a', 'out', 'c', 'in'], ['a', 'out', 'b', 'in']]),
      form(['a', 'b', 'c'], [['a', 'out', 'b', 'in'], ['a', 'out', 'c', 'in']]),
      [{ kind: 'disconnect', from: ['id_a', 'out'], to: ['id_c', 'in'] }, edge('a', 'out', 'c', 'in')],
    ],
    [
      'moved nodes go back in one call; added ones take their place when added',
      now(['a', 'b']),
      form(['a', 'b', 'c'], [], { a: 40, c: 7 }),
      [{ kind: 'add', type: 'c', position: { x: 7, y: 0 } }, { kind: 'positions', positions: { id_a: [40, 0] } }],
    ],
    [
      '"Новый" removes every node in order',
      now(['a', 'b'], [['a', 'out', 'b', 'in']]),
      { nodes: [], edges: [] },
      [
        { kind: 'remove', nodeId: 'id_a' },
        { kind: 'remove', nodeId: 'id_b' },
      ],
    ],
    [
      'an import into an empty canvas adds everything in order',
      now([]),
      form(['b', 'a'], [['b', 'out', 'a', 'in']]),
      [
        { kind: 'add', type: 'b', position: { x: 0, y: 0 } },
        { kind: 'add', type: 'a', position: { x: 1, y: 0 } },
        edge('b', 'out', 'a', 'in'),
      ],
    ],
  ])('%s', (_what, c, f, steps) => {
    expect(plan(c, f)).toEqual(steps);
  });

  it('on a large canvas puts a node back at the end rather than taking off everything after its place', () => {
    const types = Array.from({ length: 60 }, (_, i) => `t${String(i).padStart(2, '0')}`);
    const chain = types.slice(1).map((t, i): [string, string, string, string] => [types[i], 'out', t, 'in']);
    const fund = new Set(types);
    // The 30th node deleted with its two edges: putting it back in its place would take 60 calls more.
    const c = now(types.filter((t) => t !== 't30'), chain.filter((e) => e[0] !== 't30' && e[2] !== 't30'));
    expect(plan(c, form(types, chain), fund)).toEqual([
      { kind: 'add', type: 't30', position: { x: 30, y: 0 } },
      edge('t29', 'out', 't30', 'in'),
      edge('t30', 'out', 't31', 'in'),
      // Its neighbours kept their places; only the positions of those after it, read one lower, move.
      { kind: 'positions', positions: Object.fromEntries(types.slice(31).map((t, i) => [`id_${t}`, [31 + i, 0]])) },
    ]);
    // The last node deleted: in order costs nothing more.
    const last = now(types.slice(0, -1), chain.slice(0, -1));
    expect(plan(last, form(types, chain), fund)).toEqual([{ kind: 'add', type: 't59', position: { x: 59, y: 0 } }, edge('t58', 'out', 't59', 'in')]);
    expect(ORDER_BUDGET).toBeGreaterThan(0);
  });

  it('tells the entry points remove_node leaves: those a remaining node serves', () => {
    const c: CanvasNow = {
      ...now(['a', 'b']),
      entryPoints: [{ port: 'in' }, { port: 'ask' }, { port: 'ghost' }],
    };
    c.nodes[0].inputs = ['ask'];
    expect(entryPointsAfter(c, [])).toEqual(c.entryPoints);
    expect(entryPointsAfter(c, [{ kind: 'remove', nodeId: 'id_a' }])).toEqual([{ port: 'in' }]);
    expect(entryPointsAfter(c, [{ kind: 'remove', nodeId: 'id_b' }])).toEqual([{ port: 'ask' }]);
  });

  it('matches nodes by type, so a graph naming other ids keeps the canvas as it is', () => {
    const c = now(['a', 'b'], [['a', 'out', 'b', 'in']]);
    const f = {
      nodes: [
        { id: 'x', type: 'a', position: { x: 0, y: 0 } },
        { id: 'y', type: 'b', position: [1, 0] },
      ],
      edges: [{ sourceId: 'x', sourcePort: 'out', targetId: 'y', targetPort: 'in' }],
    };
    expect(plan(c, f)).toEqual([]);
  });

  it('keeps nodes of types outside the fund that need no adding', () => {
    // An assembled agent's nodes live under canvases/…: never added, they may stay.
    const c = now(['canvases/default/nodes/n_chat', 'a']);
    expect(plan(c, form(['canvases/default/nodes/n_chat']))).toEqual([{ kind: 'remove', nodeId: 'id_a' }]);
  });

  it.each<[string, CanvasNow, unknown, string]>([
    ['a node type the package lacks', now(['a']), form(['a', 'zz']), 'в пакете нет типа ноды: zz'],
    ['two such types', now([]), form(['a', 'zz', 'yy']), 'в пакете нет типов нод: zz, yy'],
    // Removing it would need adding it again after the new first node.
    ['a node of a type outside the fund that must come back', now(['q', 'a']), form(['a', 'q']), 'в пакете нет типа ноды: q'],
    ['no node list', now([]), { edges: [] }, 'это не граф канваса: нет списка nodes'],
    ['not an object', now([]), [1, 2], 'это не граф канваса: нет списка nodes'],
    ['edges that are no list', now([]), { nodes: [], edges: {} }, 'это не граф канваса: edges не список'],
    ['a node without a type', now([]), { nodes: [{ id: 'x' }] }, 'у ноды №1 нет типа'],
    ['two nodes of one type', now([]), { nodes: [{ type: 'a' }, { id: 'b', type: 'a' }] }, 'нода типа «a» встречается дважды, а в канвасе может быть одна'],
    [
      'an edge to a node not in the graph',
      now([]),
      { nodes: [{ id: 'x', type: 'a' }], edges: [{ sourceId: 'x', sourcePort: 'out', targetId: 'ghost', targetPort: 'in' }] },
      'связь №1 ведёт к ноде «ghost», которой нет в графе',
    ],
    [
      'two edges into one input',
      now([]),
      form(['a', 'b', 'c'], [['a', 'out', 'c', 'in'], ['b', 'out', 'c', 'in']]),
      'во вход c.in входят две связи, а вход принимает одну',
    ],
  ])('refuses %s before any call', (_what, c, f, reason) => {
    const fund = new Set(['a', 'b', 'c']);
    expect(() => plan(c, f, fund)).toThrow(new GraphRefused(reason));
  });

  it('reads the canvas of the open route in manifest order, with the entry points as a manifest states them', () => {
    const opened = {
      install: null,
      nodes: [
        { decl: { id: 'n2', path: 'nodes/b' }, details: { position: [5, 6], config: { k: 1 }, inputs: [{ port: 'in' }, { port: 'x' }] } },
        { decl: { id: 'n1', path: 'nodes/a/' }, details: { position: [0, 0] } },
      ],
      package: {
        graph: {
          nodes: [{ id: 'n1', path: 'nodes/a/' }, { id: 'n2', path: 'nodes/b', position: [5, 6] }],
          edges: [{ from: ['n1', 'out'], to: ['n2', 'in'] }],
        },
        entry_points: [
          { port: 'in', type: 'any', description: '' },
          { port: 'x', type: 'TXT', description: 'текст' },
        ],
      },
    } as unknown as OpenedCanvas;
    expect(canvasNow(opened)).toEqual({
      nodes: [
        // n1's reference states no position: it is drawn where its declaration says.
        { id: 'n1', type: 'a', position: { x: 0, y: 0 }, placed: null, config: {}, inputs: [] },
        { id: 'n2', type: 'b', position: { x: 5, y: 6 }, placed: { x: 5, y: 6 }, config: { k: 1 }, inputs: ['in', 'x'] },
      ],
      edges: [{ from: ['n1', 'out'], to: ['n2', 'in'] }],
      entryPoints: [{ port: 'in' }, { port: 'x', type: 'TXT', description: 'текст' }],
    });
  });

  it('patches only the settings that differ, and compares JSON whatever its key order', () => {
    expect(configPatch({ a: 1, b: { x: [1, { y: 2 }] } }, { b: { x: [1, { y: 2 }] }, a: 1 })).toBeNull();
    expect(configPatch({ a: 1, keep: true }, { a: 2, n: null })).toEqual({ a: 2, n: null });
    expect(sameJson({ a: [1, 2] }, { a: [2, 1] })).toBe(false);
    expect(sameJson(null, {})).toBe(false);
    expect(sameJson([{}], [{}])).toBe(true);
  });
});
