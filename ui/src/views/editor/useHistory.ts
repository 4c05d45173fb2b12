// The editor's undo history: the stacks of graph forms of the canvas shown, the turns that changes,
// undo and redo take, and the changes recorded for undo. Undo and redo give a stored graph form back,
// the graph only, to the canvas it was taken on, through a whole-canvas replacement.
import { useCallback, useRef, useState } from 'react';
import type { SettingsOf } from './backend';
import type { GraphForm } from './graph';

export const HISTORY_LIMIT = 50;

/** A canvas of a package: where an undo entry was taken, and the only canvas it is ever given back to. */
export interface CanvasRef {
  qac: string;
  canvas: string;
}

const sameCanvas = (a: CanvasRef, b: CanvasRef) => a.qac === b.qac && a.canvas === b.canvas;

/**
 * Undo and redo stacks of graph forms of one canvas, at most 50 entries each (the oldest dropped). An
 * undo or redo moves entries only once the graph was really replaced.
 */
export class History {
  past: GraphForm[] = [];
  future: GraphForm[] = [];

  constructor(readonly target: CanvasRef) {}

  /** After a change: the form it started from goes on the past stack and the future is forgotten. */
  record(current: GraphForm): void {
    push(this.past, current);
    this.future = [];
  }

  /**
   * A change that starts from the form `current`, recorded only once `send` succeeded: a change the
   * daemon refuses leaves both stacks as they were (recording first would drop the oldest entry of a
   * full history and forget the future).
   */
  async change(current: GraphForm, send: () => Promise<unknown>): Promise<void> {
    await send();
    this.record(current);
  }

  undoTarget(): GraphForm | undefined {
    return this.past.at(-1);
  }

  redoTarget(): GraphForm | undefined {
    return this.future.at(-1);
  }

  undone(current: GraphForm): void {
    this.past.pop();
    push(this.future, current);
  }

  redone(current: GraphForm): void {
    this.future.pop();
    push(this.past, current);
  }
}

function push(stack: GraphForm[], form: GraphForm): void {
  stack.push(form);
  if (stack.length > HISTORY_LIMIT) stack.shift();
}

/** Runs the jobs given one after another, each once the one before has ended (failed or not). */
export function turnQueue() {
  let queue: Promise<unknown> = Promise.resolve();
  return <T,>(job: () => Promise<T>): Promise<T> => {
    const run = queue.then(job);
    queue = run.catch(() => {});
    return run;
  };
}

/**
 * Recorded changes, undo and redo (and the menu's whole-canvas changes) take turns: each one starts
 * from the canvas as the one before left it and read it again, so that its undo entry is the graph it
 * changed. `busy` while any waits or runs.
 */
export function useTurns() {
  const [queue] = useState(turnQueue);
  const [pending, setPending] = useState(0);
  const serial = useCallback(
    <T,>(job: () => Promise<T>): Promise<T> => {
      setPending((n) => n + 1);
      return queue(job).finally(() => setPending((n) => n - 1));
    },
    [queue],
  );
  return { serial, busy: pending > 0 };
}

export type Turns = ReturnType<typeof useTurns>;

/** How a whole-canvas replacement ended: the canvas took the whole graph, a part of it, or nothing. */
export type Replaced = 'done' | 'part' | 'none';

/** A whole-canvas replacement of the canvas `on`. */
export type Replace = (
  graph: unknown,
  on: CanvasRef,
  how: { title: string; log: string; settings: SettingsOf },
) => Promise<Replaced>;

export interface HistoryNeeds {
  serial: Turns['serial'];
  /** The graph form shown now when it is the canvas `on`; none while another canvas is shown or on its way. */
  form: (on: CanvasRef) => GraphForm | null;
  /** Reads the canvas shown again. */
  reload: () => Promise<void>;
  replace: Replace;
}

/**
 * The undo history of the canvas shown. Each canvas shown gets a History of its own, empty. A change,
 * undo or redo (or whole-canvas change of the menu) belongs to the History shown when it was asked for:
 * it starts only while that History is still the one shown and its canvas's graph is on screen, so
 * what waits when the canvas changes is dropped, and what already runs replaces only its own canvas and
 * moves entries only on its own History.
 */
export class EditorHistory {
  private shown: History;

  constructor(
    target: CanvasRef,
    private readonly needs: () => HistoryNeeds,
    private readonly changed: () => void,
  ) {
    this.shown = new History(target);
  }

  get canUndo(): boolean {
    return this.shown.past.length > 0;
  }

  get canRedo(): boolean {
    return this.shown.future.length > 0;
  }

  /** The canvas shown: another one than before starts with an empty history. */
  show(target: CanvasRef): void {
    if (sameCanvas(target, this.shown.target)) return;
    this.shown = new History(target);
    this.changed();
  }

  /** Empties the history of the canvas shown and drops what waits on it (its canvas is gone). */
  forget(): void {
    this.shown = new History(this.shown.target);
    this.changed();
  }

  /** A turn of the History shown now, given the graph form it starts from; nothing once dropped. */
  private turn<T>(job: (h: History, current: GraphForm) => Promise<T>): Promise<T | undefined> {
    const h = this.shown;
    return this.needs().serial(async () => {
      const current = h === this.shown ? this.needs().form(h.target) : null;
      return current ? job(h, current) : undefined;
    });
  }

  /**
   * A change of the canvas shown, recorded for undo and followed by reading the canvas again. A change
   * the daemon refused leaves no undo entry: undoing it would change nothing.
   */
  async change(failure: string, send: (on: CanvasRef) => Promise<unknown>): Promise<void> {
    await this.turn(async (h, current) => {
      try {
        await h.change(current, () => send(h.target));
        this.changed();
      } catch (e) {
        console.error(failure, e);
      }
      await this.needs().reload();
    });
  }

  // Undo and redo give back the graph alone: remove_node leaves a node's settings on disk, so writing
  // them back could only undo a setting saved since, in the inspector, another tab or by an agent.
  // The stacks move only when the canvas took the whole graph.
  private async travel(back: boolean): Promise<void> {
    await this.turn(async (h, current) => {
      const target = back ? h.undoTarget() : h.redoTarget();
      if (!target) return;
      const ended = await this.needs().replace(target, h.target, {
        title: back ? 'Отменить не удалось' : 'Повторить не удалось',
        log: back ? 'Undo failed:' : 'Redo failed:',
        settings: 'none',
      });
      if (ended !== 'done') return;
      if (back) h.undone(current);
      else h.redone(current);
      this.changed();
    });
  }

  undo = (): Promise<void> => this.travel(true);
  redo = (): Promise<void> => this.travel(false);

  /**
   * A whole-canvas change of the menu ("Новый", "Импорт", a snapshot), every node's settings given
   * back. Recorded as one entry once it changed the canvas, also part-way, so that undo gives back the
   * graph it replaced. Answers how it ended; nothing when it was dropped.
   */
  replaceAll(graph: unknown, failure: string): Promise<Replaced | undefined> {
    return this.turn(async (h, current) => {
      const ended = await this.needs().replace(graph, h.target, { title: failure, log: `${failure}:`, settings: 'every node' });
      if (ended !== 'none') {
        h.record(current);
        this.changed();
      }
      return ended;
    });
  }
}

/** The editor's undo history, showing `target` first; `needs` as of the last render. */
export function useHistory(target: CanvasRef, needs: HistoryNeeds): EditorHistory {
  const latest = useRef(needs);
  latest.current = needs;
  const [, setTick] = useState(0);
  const [history] = useState(() => new EditorHistory(target, () => latest.current, () => setTick((n) => n + 1)));
  return history;
}
