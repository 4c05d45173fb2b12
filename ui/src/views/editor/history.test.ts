import { describe, expect, it } from 'vitest';
import type { OpenedCanvas } from '../../api/types';
import type { CanvasNow } from './canvasState';
import { ReplaceFailed } from './canvasWriter';
import { applied, changeBetween, nodeScope, type CanvasChange } from './change';
import { EditorHistory, History, HISTORY_LIMIT, leftText, turnQueue, type CanvasRef } from './history';

const on = (canvas: string): CanvasRef => ({ qac: 'pkg', canvas });

/** A canvas of nodes of the types given, in that order, without edges. */
const canvasOf = (types: string[]): CanvasNow => ({
  nodes: types.map((t) => ({ id: t, type: t, position: { x: t.length, y: 0 }, placed: { x: t.length, y: 0 }, config: {}, inputs: [] })),
  edges: [],
  entryPoints: [],
});
const typesOf = (c: CanvasNow) => c.nodes.map((n) => n.type);

/** The open route's answer for a canvas. */
const opened = (c: CanvasNow): OpenedCanvas => ({
  install: null,
  nodes: c.nodes.map((n) => ({ decl: { id: n.id, path: `nodes/${n.type}` }, details: { config: n.config } })),
  package: { graph: { nodes: c.nodes.map((n) => ({ id: n.id, path: `nodes/${n.type}`, position: [n.position!.x, n.position!.y] })), edges: [] } },
});

const change = (i: number): CanvasChange => changeBetween(canvasOf([]), canvasOf([`n${i}`]), 'whole');

describe('undo history', () => {
  it('keeps the latest fifty changes; a new change forgets what was undone', () => {
    const h = new History(on('default'));
    for (let i = 0; i < 51; i++) h.record(change(i));
    expect(h.past.length).toBe(HISTORY_LIMIT);
    expect(h.past[0]).toEqual(change(1));
    expect(h.undoTarget()).toEqual(change(50));
    h.undone();
    expect(h.future).toEqual([change(50)]);
    expect(h.redoTarget()).toEqual(change(50));
    h.redone();
    expect([h.past.at(-1), h.future.length]).toEqual([change(50), 0]);
    h.undone();
    h.record(change(96));
    expect(h.future).toEqual([]);
  });
});

/**
 * An editor over canvases held in memory, as the daemon keeps them: `shown` is the canvas whose graph is
 * on screen, a change deletes a node of the canvas, undo and redo apply the entry to the canvas as it
 * then is, and the daemon's answers can be held while a turn waits on them.
 */
function editor(first = 'default') {
  const canvases: Record<string, CanvasNow> = { default: canvasOf(['a', 'b', 'c']), second: canvasOf(['x', 'y']) };
  const applies: { on: CanvasRef; change: CanvasChange }[] = [];
  const said: (string | null)[] = [];
  let hold: Promise<void> | null = null;
  let refuse: Error | null = null;
  let replaceEnds: 'done' | 'part' | 'none' = 'done';
  const serial = turnQueue();
  const e = {
    canvases,
    applies,
    said,
    shown: first,
    history: undefined as unknown as EditorHistory,
    /** The daemon's next answers wait for the function answered. */
    holdDaemon() {
      let release = () => {};
      hold = new Promise((r) => (release = r));
      return () => {
        hold = null;
        release();
      };
    },
    /** Undo and redo fail with `error` until it is null. */
    refuseApply(error: Error | null) {
      refuse = error;
    },
    /** The menu's next replacements end so: done, failed after emptying the canvas, or failed at once. */
    endReplace(ended: 'done' | 'part' | 'none') {
      replaceEnds = ended;
    },
    /** Shows another canvas: its graph on screen at once unless `graphLater`. */
    show(canvas: string, graphLater = false) {
      e.history.show(on(canvas));
      if (!graphLater) e.shown = canvas;
    },
    /** The node menu's delete of `id` on the canvas shown. */
    remove(id: string) {
      return e.history.change(
        'Failed to delete node:',
        async (target) => {
          await hold;
          const c = canvases[target.canvas];
          canvases[target.canvas] = { ...c, nodes: c.nodes.filter((n) => n.id !== id) };
        },
        () => nodeScope(id),
      );
    },
  };
  const written = (target: CanvasRef) => ({ before: canvases[target.canvas], after: opened(canvases[target.canvas]), written: [], notes: [] });
  e.history = new EditorHistory(
    on(first),
    () => ({
      serial,
      onScreen: (target) => target.canvas === e.shown,
      read: async (target) => opened(canvases[target.canvas]),
      show: async () => {},
      apply: async (target, c) => {
        await hold;
        if (refuse) throw refuse;
        applies.push({ on: target, change: c });
        const before = canvases[target.canvas];
        const wanted = applied(before, c).wanted;
        canvases[target.canvas] = canvasOf(wanted.nodes.map((n) => n.type));
        return { ...written(target), before, notes: applied(before, c).notes };
      },
      replace: async (target, graph) => {
        const before = canvases[target.canvas];
        if (replaceEnds === 'part') canvases[target.canvas] = canvasOf([]);
        if (replaceEnds !== 'done') {
          const done = replaceEnds === 'part' ? ['удаление нод'] : [];
          throw new ReplaceFailed(done, 'добавление ноды z', 'HTTP 500', before, []);
        }
        canvases[target.canvas] = canvasOf((graph as { nodes: { type: string }[] }).nodes.map((n) => n.type));
        return { ...written(target), before };
      },
      say: (text) => said.push(text),
    }),
    () => {},
  );
  return e;
}

describe('undo history of the canvas shown', () => {
  it('records each change as read from the daemon when its turn starts: quick changes are undone one at a time', async () => {
    const e = editor();
    // Two deletions asked at once, the first held at the daemon: the second starts from the canvas the
    // first left, not from what the screen showed when it was asked.
    const release = e.holdDaemon();
    const first = e.remove('a');
    const second = e.remove('b');
    release();
    await Promise.all([first, second]);
    expect(typesOf(e.canvases.default)).toEqual(['c']);
    // Undo twice at once, then redo once: the canvas passes through graphs it really had.
    await Promise.all([e.history.undo(), e.history.undo()]);
    expect(typesOf(e.canvases.default)).toEqual(['a', 'b', 'c']);
    await e.history.redo();
    expect(typesOf(e.canvases.default)).toEqual(['b', 'c']);
    expect([e.history.canUndo, e.history.canRedo]).toEqual([true, true]);
  });

  it('gives each canvas shown an empty history of its own, applied only to its own canvas', async () => {
    const e = editor();
    await e.remove('a');
    expect([e.history.canUndo, e.history.canRedo]).toEqual([true, false]);

    // Another canvas: nothing to undo or redo there, and asking changes nothing.
    e.show('second');
    expect([e.history.canUndo, e.history.canRedo]).toEqual([false, false]);
    await e.history.undo();
    await e.history.redo();
    expect(e.applies).toEqual([]);

    // Back on the first one: its history was emptied when it was left.
    e.show('default');
    expect(e.history.canUndo).toBe(false);

    // A change on the second canvas is undone and redone there.
    e.show('second');
    await e.remove('x');
    await e.history.undo();
    expect(typesOf(e.canvases.second)).toEqual(['x', 'y']);
    await e.history.redo();
    expect(e.applies.map((a) => a.on)).toEqual([on('second'), on('second')]);
    expect(e.canvases).toEqual({ default: canvasOf(['b', 'c']), second: canvasOf(['y']) });
    // The same canvas shown again (read again after a change) keeps its history.
    e.show('second');
    expect(e.history.canUndo).toBe(true);
  });

  it('drops what waits when the canvas changes; an undo under way ends on its own canvas and history', async () => {
    for (const leave of ['another canvas', 'the canvas deleted'] as const) {
      const e = editor();
      await e.remove('a');
      await e.remove('b');
      const release = e.holdDaemon();
      const running = e.history.undo();
      // Let the first undo reach the daemon before the rest is asked for.
      await new Promise((r) => setTimeout(r, 0));
      const waiting = [e.history.undo(), e.remove('c'), e.history.replaceAll({ nodes: [] }, 'failed')];
      if (leave === 'another canvas') e.show('second');
      else e.history.forget();
      release();
      await Promise.all([running, ...waiting]);

      // One undo, on its own canvas; the second canvas untouched, and its history empty.
      expect(e.applies.map((a) => a.on)).toEqual([on('default')]);
      expect(e.canvases).toEqual({ default: canvasOf(['b', 'c']), second: canvasOf(['x', 'y']) });
      expect([e.history.canUndo, e.history.canRedo]).toEqual([false, false]);
    }
  });

  it('sends no change made while the graph of the canvas left is still on screen', async () => {
    const e = editor();
    e.show('second', true);
    await e.remove('x');
    expect(typesOf(e.canvases.second)).toEqual(['x', 'y']);
    expect(e.history.canUndo).toBe(false);
  });

  it('keeps an undo that failed to be tried again; one that others left part of moves on and says what', async () => {
    const e = editor();
    await e.remove('b');
    e.refuseApply(new ReplaceFailed([], 'добавление ноды b', 'HTTP 500', canvasOf([]), []));
    await e.history.undo();
    expect([e.history.canUndo, e.history.canRedo]).toEqual([true, false]);
    expect(e.said.at(-1)).toBe('Отменить не удалось. Не удалось: добавление ноды b — HTTP 500. Канвас не изменён.');

    // Meanwhile someone else put b back elsewhere: the undo has nothing it can do, and says so.
    e.refuseApply(null);
    e.canvases.default = { ...canvasOf(['a', 'c', 'b']), nodes: [...canvasOf(['a', 'c']).nodes, { ...canvasOf(['b']).nodes[0], position: { x: 9, y: 9 }, placed: { x: 9, y: 9 } }] };
    await e.history.undo();
    expect([e.history.canUndo, e.history.canRedo]).toEqual([false, true]);
    expect(e.said.at(-1)).toBe('Отменено не всё: нода b уже на канвасе — её добавили после.');
  });

  it.each<[string, 'done' | 'part' | 'none', boolean]>([
    ['done', 'done', true],
    ['stopped part-way', 'part', true],
    ['refused', 'none', false],
  ])('records a whole-canvas change of the menu that %s as one entry', async (_what, ended, recorded) => {
    const e = editor();
    await e.remove('a');
    e.endReplace(ended);
    expect(await e.history.replaceAll({ nodes: [{ type: 'z' }] }, 'failed')).toBe(ended);
    const made = typesOf(e.canvases.default);

    // Undo gives back the canvas the menu replaced; when nothing changed, the change before it.
    await e.history.undo();
    expect(typesOf(e.canvases.default)).toEqual(recorded ? ['b', 'c'] : ['a', ...made]);
  });
});

describe('what an undo left', () => {
  it('names the first five things left and counts the rest', () => {
    const notes = Array.from({ length: 7 }, (_, i) => `нода n${i} уже на канвасе — её добавили после`);
    expect(leftText('Отменено не всё', notes.slice(0, 1))).toBe('Отменено не всё: нода n0 уже на канвасе — её добавили после.');
    expect(leftText('Отменено не всё', notes)).toBe(`Отменено не всё: ${notes.slice(0, 5).join('; ')}; и ещё 2.`);
  });
});
