import { describe, expect, it } from 'vitest';
import type { GraphForm } from './graph';
import { EditorHistory, History, HISTORY_LIMIT, turnQueue, type CanvasRef, type Replaced } from './useHistory';

const form = (i: number): GraphForm => ({ nodes: [{ id: `n${i}`, type: 't', position: { x: i, y: 0 }, data: {} }], edges: [] });
const on = (canvas: string): CanvasRef => ({ qac: 'pkg', canvas });

describe('undo history', () => {
  it('keeps the latest fifty changes; a new change forgets what was undone', () => {
    const h = new History(on('default'));
    for (let i = 0; i < 51; i++) h.record(form(i));
    expect(h.past.length).toBe(HISTORY_LIMIT);
    expect(h.past[0]).toEqual(form(1));
    expect(h.undoTarget()).toEqual(form(50));
    h.undone(form(99));
    expect(h.future).toEqual([form(99)]);
    expect(h.redoTarget()).toEqual(form(99));
    h.redone(form(98));
    expect([h.past.at(-1), h.future.length]).toEqual([form(98), 0]);
    h.undone(form(97));
    h.record(form(96));
    expect(h.future).toEqual([]);
  });

  it('records a change once the daemon took it; a refused one leaves a full history as it was', async () => {
    const h = new History(on('default'));
    for (let i = 0; i < HISTORY_LIMIT; i++) h.record(form(i));
    const refuse = () => h.change(form(90), () => Promise.reject(new Error('input already connected')));
    const full = [...h.past];
    await expect(refuse()).rejects.toThrow('input already connected');
    expect(h.past).toEqual(full);
    expect(h.future).toEqual([]);

    // With something undone, a refused change keeps what redo gives back too.
    h.undone(form(91));
    await expect(refuse()).rejects.toThrow();
    expect([h.past, h.future]).toEqual([full.slice(0, -1), [form(91)]]);

    // A change the daemon took: recorded once done, the oldest dropped when full, the future forgotten.
    h.redone(form(92));
    await h.change(form(93), async () => {
      expect(h.past.at(-1)).toEqual(form(92)); // nothing recorded while the change is under way
    });
    expect(h.past).toEqual([...full.slice(1, -1), form(92), form(93)]);
    expect(h.future).toEqual([]);
  });
});

/**
 * An editor over canvases held in memory: `shown` is the canvas whose graph is on screen, each change
 * and replacement sets a canvas's graph, and a replacement can be held while it runs.
 */
function editor(first = 'default') {
  const graphs: Record<string, GraphForm> = { default: form(0), second: form(100) };
  const replaced: { graph: unknown; on: CanvasRef; settings: string }[] = [];
  let hold: Promise<void> | null = null;
  let ends: Replaced = 'done';
  const serial = turnQueue();
  const e = {
    graphs,
    replaced,
    shown: first,
    history: undefined as unknown as EditorHistory,
    /** The next replacements wait for the function answered; they end as `ended` says. */
    holdReplace() {
      let release = () => {};
      hold = new Promise((r) => (release = r));
      return release;
    },
    endReplace(ended: Replaced) {
      ends = ended;
    },
    /** Shows another canvas: its graph on screen at once unless `graphLater`. */
    show(canvas: string, graphLater = false) {
      e.history.show(on(canvas));
      if (!graphLater) e.shown = canvas;
    },
    /** A recorded change of the canvas shown, as the editor makes it: the graph becomes `next`. */
    change(next: GraphForm) {
      return e.history.change('failed', async (target) => {
        graphs[target.canvas] = next;
      });
    },
  };
  e.history = new EditorHistory(
    on(first),
    () => ({
      serial,
      form: (target) => (target.canvas === e.shown ? graphs[target.canvas] : null),
      reload: async () => {},
      replace: async (graph, target, how) => {
        await hold;
        replaced.push({ graph, on: target, settings: how.settings });
        if (ends !== 'none') graphs[target.canvas] = graph as GraphForm;
        return ends;
      },
    }),
    () => {},
  );
  return e;
}

describe('undo history of the canvas shown', () => {
  it('gives each canvas shown an empty history of its own, given back only to its own canvas, the graph alone', async () => {
    const e = editor();
    await e.change(form(1));
    expect([e.history.canUndo, e.history.canRedo]).toEqual([true, false]);

    // Another canvas: nothing to undo or redo there, and asking changes nothing.
    e.show('second');
    expect([e.history.canUndo, e.history.canRedo]).toEqual([false, false]);
    await e.history.undo();
    await e.history.redo();
    expect(e.replaced).toEqual([]);
    expect(e.graphs).toEqual({ default: form(1), second: form(100) });

    // Back on the first one: its history was emptied when it was left.
    e.show('default');
    expect(e.history.canUndo).toBe(false);

    // A change on the second canvas is undone and redone there, without settings.
    e.show('second');
    await e.change(form(101));
    await e.history.undo();
    await e.history.redo();
    expect(e.replaced).toEqual([
      { graph: form(100), on: on('second'), settings: 'none' },
      { graph: form(101), on: on('second'), settings: 'none' },
    ]);
    expect(e.graphs).toEqual({ default: form(1), second: form(101) });
    // The same canvas shown again (read again after a change) keeps its history.
    e.show('second');
    expect(e.history.canUndo).toBe(true);
  });

  it('drops what waits when the canvas changes; an undo under way ends on its own canvas and history', async () => {
    for (const leave of ['another canvas', 'the canvas deleted'] as const) {
      const e = editor();
      await e.change(form(1));
      await e.change(form(2));
      const release = e.holdReplace();
      const running = e.history.undo();
      // Let the first undo reach its replacement before the rest is asked for.
      await new Promise((r) => setTimeout(r, 0));
      const waiting = [e.history.undo(), e.change(form(3)), e.history.replaceAll({ nodes: [], edges: [] }, 'failed')];
      if (leave === 'another canvas') e.show('second');
      else e.history.forget();
      release();
      await Promise.all([running, ...waiting]);

      // One undo, on its own canvas; the second canvas untouched, and its history empty.
      expect(e.replaced).toEqual([{ graph: form(1), on: on('default'), settings: 'none' }]);
      expect(e.graphs).toEqual({ default: form(1), second: form(100) });
      expect([e.history.canUndo, e.history.canRedo]).toEqual([false, false]);
    }
  });

  it('sends no change made while the graph of the canvas left is still on screen', async () => {
    const e = editor();
    e.show('second', true);
    await e.change(form(9));
    expect(e.graphs).toEqual({ default: form(0), second: form(100) });
    expect(e.history.canUndo).toBe(false);
  });

  it.each<[Replaced, boolean]>([
    ['done', true],
    ['part', true],
    ['none', false],
  ])('records a whole-canvas change of the menu that ended %s as one entry: %s', async (ended, recorded) => {
    const e = editor();
    await e.change(form(1));
    e.endReplace(ended);
    expect(await e.history.replaceAll({ nodes: [], edges: [] }, 'failed')).toBe(ended);
    expect(e.replaced.at(-1)?.settings).toBe('every node');

    // Undo gives back the graph the menu replaced; when nothing changed, the change before it.
    e.endReplace('done');
    await e.history.undo();
    expect(e.replaced.at(-1)).toEqual({ graph: recorded ? form(1) : form(0), on: on('default'), settings: 'none' });
  });
});
