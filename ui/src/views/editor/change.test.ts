import { describe, expect, it } from 'vitest';
import type { CanvasNow, NodeNow } from './canvasState';
import { applied, changeBetween, edgeScope, inverted, isEmpty, nodeScope, settingsPatch, type CanvasChange, type Scope } from './change';
import type { WantedGraph } from './replace';

type E = [string, string, string, string];

/** A canvas of nodes `types` (ids `id_{type}`, each at a place of its type unless `at` moves it) and edges between types. */
function canvas(types: string[], edges: E[] = [], entryPoints: string[] = [], at: Record<string, number> = {}): CanvasNow {
  return {
    nodes: types.map((t) => ({ id: `id_${t}`, type: t, position: { x: at[t] ?? (t.charCodeAt(0) - 97) * 100, y: 0 }, placed: { x: at[t] ?? (t.charCodeAt(0) - 97) * 100, y: 0 }, config: {}, inputs: ['in', `${t}_in`] })),
    edges: edges.map(([a, p, b, q]) => ({ from: [`id_${a}`, p], to: [`id_${b}`, q] })),
    entryPoints: entryPoints.map((port) => ({ port })),
  };
}

/** The canvas a wanted graph describes, as the daemon would then have it. */
function result(w: WantedGraph, known: CanvasNow[]): CanvasNow {
  const nodeOf = new Map<string, NodeNow>();
  for (const c of known) for (const n of c.nodes) nodeOf.set(n.type, n);
  return {
    nodes: w.nodes.map((n) => ({ ...nodeOf.get(n.type)!, position: n.position, placed: n.position })),
    edges: w.edges.map((e) => ({ from: [`id_${e.source}`, e.sourcePort], to: [`id_${e.target}`, e.targetPort] })),
    entryPoints: w.entryPoints ?? [],
  };
}

const apply = (now: CanvasNow, c: CanvasChange, ...known: CanvasNow[]) => {
  const a = applied(now, c);
  return { canvas: result(a.wanted, [now, ...known]), notes: a.notes };
};

describe('a change as recorded', () => {
  // Each change made on `before` by the editor, within its scope; undo on `after` gives `before` back
  // exactly, and redo on `before` gives `after`, with nothing to say.
  const A = canvas(['a', 'b', 'c'], [['a', 'out', 'b', 'in'], ['b', 'out', 'c', 'in']], ['in', 'a_in']);
  it.each<[string, CanvasNow, CanvasNow, Scope]>([
    ['a node deleted from the middle', A, canvas(['a', 'c'], [], ['in', 'a_in']), nodeScope('id_b')],
    ['the first node, alone serving an entry point', A, canvas(['b', 'c'], [['b', 'out', 'c', 'in']], ['in']), nodeScope('id_a')],
    ['a node dropped', A, canvas(['a', 'b', 'c', 'd'], [['a', 'out', 'b', 'in'], ['b', 'out', 'c', 'in']], ['in', 'a_in']), nodeScope('id_d')],
    ['an edge removed', A, canvas(['a', 'b', 'c'], [['b', 'out', 'c', 'in']], ['in', 'a_in']), edgeScope(['id_a', 'out'], ['id_b', 'in'])],
    ['an edge added', A, canvas(['a', 'b', 'c'], [['a', 'out', 'b', 'in'], ['b', 'out', 'c', 'in'], ['a', 'x', 'c', 'y']], ['in', 'a_in']), edgeScope(['id_a', 'x'], ['id_c', 'y'])],
    ['the whole canvas emptied', A, canvas([]), 'whole'],
    ['the whole canvas replaced and moved', A, canvas(['d', 'b'], [['d', 'out', 'b', 'in']], ['in'], { b: 7 }), 'whole'],
  ])('%s: undone and redone exactly', (_what, before, after, scope) => {
    const c = changeBetween(before, after, scope);
    expect(isEmpty(c)).toBe(false);
    expect(apply(after, inverted(c), before)).toEqual({ canvas: before, notes: [] });
    expect(apply(before, c, after)).toEqual({ canvas: after, notes: [] });
  });

  it('keeps out of the entry what the scope does not name: others changed it meanwhile', () => {
    const before = canvas(['a', 'b', 'c'], [['a', 'out', 'b', 'in']], [], { a: 0 });
    // Meanwhile an agent added x and moved a; the editor deleted b.
    const after = canvas(['a', 'c', 'x'], [], [], { a: 55 });
    const c = changeBetween(before, after, nodeScope('id_b'));
    expect(c.removed.map((n) => n.type)).toEqual(['b']);
    expect([c.added, c.moved, c.linked]).toEqual([[], [], []]);
    expect(c.unlinked.map((e) => e.edge)).toEqual([{ source: 'a', sourcePort: 'out', target: 'b', targetPort: 'in' }]);
    expect(isEmpty(changeBetween(before, before, nodeScope('id_b')))).toBe(true);
  });
});

describe('undo and redo beside other writers', () => {
  it("puts back only what the change took: an agent's node and edge added since stay", () => {
    const before = canvas(['a', 'b', 't'], [['a', 'out', 'b', 'in']]);
    const deleted = canvas(['a', 'b'], [['a', 'out', 'b', 'in']]);
    const c = changeBetween(before, deleted, nodeScope('id_t'));
    // An agent adds r and an edge into it before the undo.
    const now = canvas(['a', 'b', 'r'], [['a', 'out', 'b', 'in'], ['b', 'out', 'r', 'in']]);
    const undone = apply(now, inverted(c), before);
    expect(undone.canvas).toEqual(canvas(['a', 'b', 't', 'r'], [['a', 'out', 'b', 'in'], ['b', 'out', 'r', 'in']]));
    expect(undone.notes).toEqual([]);
  });

  it('puts a node back without a position where it had none, and lets one taken off for the order keep none', () => {
    const before = canvas(['a', 'b']);
    const c = changeBetween(before, canvas(['b']), nodeScope('id_a'));
    // An agent's node added without a position: drawn where its declaration says, stated nowhere.
    const agents = { ...canvas(['r']).nodes[0], placed: null };
    const now = { ...canvas(['b']), nodes: [...canvas(['b']).nodes, agents] };
    const wanted = applied(now, inverted(c)).wanted.nodes;
    expect(wanted.map((n) => [n.type, n.position])).toEqual([
      ['a', { x: 0, y: 0 }],
      ['b', { x: 100, y: 0 }],
      ['r', null],
    ]);
  });

  it('two tabs on one canvas: tab B undoes its own deletion, not the one tab A made before', () => {
    // Tab A deleted x; tab B, not reloaded, deletes y: its change is read from the canvas as it then is.
    const afterA = canvas(['a', 'y']);
    const afterB = canvas(['a']);
    const c = changeBetween(afterA, afterB, nodeScope('id_y'));
    expect(apply(afterB, inverted(c), afterA).canvas).toEqual(afterA);
  });

  it.each<[string, CanvasNow, string[]]>([
    [
      'the node to put back was added again by someone else, elsewhere',
      canvas(['a', 'b'], [], [], { b: 999 }),
      ['нода id_b уже на канвасе — её добавили после'],
    ],
    [
      "an edge's other node is gone",
      canvas(['c']),
      ['связь id_a.out → id_b.in не восстановлена — ноды id_a нет на канвасе'],
    ],
    [
      'the input the edge went into is taken',
      canvas(['a', 'c', 'b'], [['c', 'out', 'b', 'in']], [], { b: 100 }),
      ['связь id_a.out → id_b.in не восстановлена — вход id_b.in уже занят'],
    ],
  ])('says what it leaves when %s', (_what, now, notes) => {
    const before = canvas(['a', 'b', 'c'], [['a', 'out', 'b', 'in']]);
    const c = changeBetween(before, canvas(['a', 'c']), nodeScope('id_b'));
    expect(apply(now, inverted(c), before).notes).toEqual(notes);
  });

  it('moves back only a node still where the change put it', () => {
    const before = canvas(['a', 'b']);
    const c = changeBetween(before, canvas(['a', 'b'], [], [], { a: 40, b: 50 }), 'whole');
    const now = canvas(['a', 'b'], [], [], { a: 40, b: 77 });
    const undone = apply(now, inverted(c), before);
    expect(undone.canvas.nodes.map((n) => n.position?.x)).toEqual([0, 77]);
    expect(undone.notes).toEqual(['ноду id_b передвинули после — она осталась на месте']);
  });

  it('removes with a node the edges others made to it, and says so', () => {
    const before = canvas(['a']);
    const c = changeBetween(before, canvas(['a', 'd']), nodeScope('id_d'));
    const undone = apply(canvas(['a', 'd'], [['a', 'out', 'd', 'in']]), inverted(c), before);
    expect(undone.canvas).toEqual(before);
    expect(undone.notes).toEqual(['связь id_a.out → id_d.in удалена вместе с нодой id_d']);
  });
});

describe('settings a whole-canvas change wrote', () => {
  const change = (settings: CanvasChange['settings']): CanvasChange => ({ ...changeBetween(canvas(['a']), canvas(['a']), 'whole'), settings });
  const wrote = [
    { id: 'id_a', type: 'a', key: 'prefix', from: 'Было: ', to: 'Импорт: ' },
    { id: 'id_a', type: 'a', key: 'temperature', from: 0.2, to: 0.9 },
    { id: 'id_a', type: 'a', key: 'added', from: undefined, to: true },
  ];

  it('gives back what it replaced, but a setting changed since, or one it would have to remove', () => {
    const undo = applied(canvas(['a']), inverted(change(wrote))).settings.get('a')!;
    // An agent changed temperature after the import.
    expect(settingsPatch({ prefix: 'Импорт: ', temperature: 0.5, added: true }, undo)).toEqual({
      patch: { prefix: 'Было: ' },
      notes: ['настройку temperature ноды id_a изменили после — она осталась', 'настройка added ноды id_a осталась — удалить настройку нельзя'],
    });
    // Redo writes again what it wrote, where nothing changed since.
    expect(settingsPatch({ prefix: 'Было: ', temperature: 0.2 }, change(wrote).settings)).toEqual({
      patch: { prefix: 'Импорт: ', temperature: 0.9, added: true },
      notes: [],
    });
    expect(settingsPatch({ prefix: 'Импорт: ', temperature: 0.9, added: true }, change(wrote).settings)).toEqual({ patch: null, notes: [] });
  });

  it('leaves the settings of a node no longer on the canvas, and says so once', () => {
    const a = applied(canvas(['b']), inverted(change(wrote)));
    expect(a.settings.size).toBe(0);
    expect(a.notes).toEqual(['настройки ноды id_a не изменены — её нет на канвасе']);
  });
});
