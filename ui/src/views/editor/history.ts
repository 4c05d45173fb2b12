// The editor's undo history: for the canvas shown, the stacks of the changes recorded on it, and the
// turns that changes, undo, redo and the menu's whole-canvas changes take. Each turn works on the canvas
// as the daemon has it when the turn starts, never on what the screen will show after its next render:
// an entry is the difference between two readings of the canvas, and undo and redo apply only that
// difference to the canvas as it then is.
import { useCallback, useRef, useState } from 'react';
import type { OpenedCanvas } from '../../api/types';
import { errorText } from '../../lib/errors';
import { canvasNow, type CanvasNow } from './canvasState';
import { ReplaceFailed, type Rewritten } from './canvasWriter';
import { changeBetween, inverted, isEmpty, type CanvasChange, type Scope, type SettingChange } from './change';
import { GraphRefused } from './replace';

export const HISTORY_LIMIT = 50;

/** A canvas of a package: where an undo entry was recorded, and the only canvas it is ever applied to. */
export interface CanvasRef {
  qac: string;
  canvas: string;
}

const sameCanvas = (a: CanvasRef, b: CanvasRef) => a.qac === b.qac && a.canvas === b.canvas;

/** Undo and redo stacks of the changes of one canvas, at most 50 entries each (the oldest dropped). */
export class History {
  past: CanvasChange[] = [];
  future: CanvasChange[] = [];

  constructor(readonly target: CanvasRef) {}

  /** A new change: on the past stack, and the future is forgotten. */
  record(change: CanvasChange): void {
    push(this.past, change);
    this.future = [];
  }

  undoTarget(): CanvasChange | undefined {
    return this.past.at(-1);
  }

  redoTarget(): CanvasChange | undefined {
    return this.future.at(-1);
  }

  undone(): void {
    const c = this.past.pop();
    if (c) push(this.future, c);
  }

  redone(): void {
    const c = this.future.pop();
    if (c) push(this.past, c);
  }
}

function push(stack: CanvasChange[], change: CanvasChange): void {
  stack.push(change);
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
 * Changes, undo and redo (and the menu's whole-canvas changes) take turns: each one starts once the one
 * before has read the canvas again. `busy` while any waits or runs.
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

/** How a whole-canvas change ended: the canvas took the whole graph, a part of it, or nothing. */
export type Ended = 'done' | 'part' | 'none';

/** What the line under the header says when a whole-canvas change, undo or redo did not happen or stopped. */
export function failureText(title: string, e: unknown): string {
  if (e instanceof GraphRefused) return `${title}: ${e.message}. Канвас не изменён.`;
  if (e instanceof ReplaceFailed) {
    const done = e.done.length > 0 ? ` Уже сделано: ${e.done.join(', ')}.` : ' Канвас не изменён.';
    return `${title}. Не удалось: ${e.failed} — ${e.reason}.${done}`;
  }
  return `${title}: ${errorText(e)}`;
}

/** How many of the things left an undo or redo names; the rest are counted. */
const NOTES_SHOWN = 5;

/** What it says when an undo or redo was done but for what others changed meanwhile. */
export function leftText(title: string, notes: string[]): string {
  const more = notes.length > NOTES_SHOWN ? `; и ещё ${notes.length - NOTES_SHOWN}` : '';
  return `${title}: ${notes.slice(0, NOTES_SHOWN).join('; ')}${more}.`;
}

export interface HistoryNeeds {
  serial: Turns['serial'];
  /** Whether the graph of the canvas `on` is the one on screen. */
  onScreen: (on: CanvasRef) => boolean;
  /** The canvas as the daemon has it now. */
  read: (on: CanvasRef) => Promise<OpenedCanvas>;
  /** Shows the canvas again: as just read, or read anew when null. */
  show: (on: CanvasRef, read: OpenedCanvas | null) => Promise<void>;
  /** Applies a change (or its inverse) to the canvas as it is now. */
  apply: (on: CanvasRef, change: CanvasChange) => Promise<Rewritten>;
  /** Makes the canvas the whole graph given, every node's settings with it. */
  replace: (on: CanvasRef, graph: unknown) => Promise<Rewritten>;
  /** The line under the header; null clears it. */
  say: (text: string | null) => void;
}

/**
 * The undo history of the canvas shown. Each canvas shown gets a History of its own, empty. A change,
 * undo or redo (or whole-canvas change of the menu) belongs to the History shown when it was asked for:
 * it starts only while that History is still the one shown and its canvas's graph is on screen, so
 * what waits when the canvas changes is dropped, and what already runs changes only its own canvas and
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

  /** A turn of the History shown now; nothing once dropped. */
  private turn<T>(job: (h: History, needs: HistoryNeeds) => Promise<T>): Promise<T | undefined> {
    const h = this.shown;
    return this.needs().serial(async () => {
      const needs = this.needs();
      return h === this.shown && needs.onScreen(h.target) ? job(h, needs) : undefined;
    });
  }

  private record(h: History, before: CanvasNow, after: OpenedCanvas, scope: Scope, settings: SettingChange[] = []): void {
    const change = { ...changeBetween(before, canvasNow(after), scope), settings };
    if (isEmpty(change)) return;
    h.record(change);
    this.changed();
  }

  /**
   * A change of the canvas shown (`send`), recorded as what it did within `scope` (given its answer),
   * between the canvas read just before it and just after it. A change the daemon refused leaves no
   * entry: undoing it would change nothing.
   */
  async change(failure: string, send: (on: CanvasRef) => Promise<unknown>, scope: (answer: unknown) => Scope): Promise<void> {
    await this.turn(async (h, needs) => {
      let after: OpenedCanvas | null = null;
      try {
        const before = canvasNow(await needs.read(h.target));
        const answer = await send(h.target);
        after = await needs.read(h.target);
        this.record(h, before, after, scope(answer));
      } catch (e) {
        console.error(failure, e);
      }
      await needs.show(h.target, after);
    });
  }

  // Undo applies the inverse of the entry to the canvas as it is now, redo the entry itself. The entry
  // moves to the other stack once that was done, also where others' changes left a part undone (which
  // the line under the header names); a call that failed leaves it, to be tried again.
  private async travel(back: boolean): Promise<void> {
    await this.turn(async (h, needs) => {
      const entry = back ? h.undoTarget() : h.redoTarget();
      if (!entry) return;
      needs.say(null);
      let after: OpenedCanvas | null = null;
      try {
        const done = await needs.apply(h.target, back ? inverted(entry) : entry);
        after = done.after;
        if (back) h.undone();
        else h.redone();
        this.changed();
        if (done.notes.length > 0) needs.say(leftText(back ? 'Отменено не всё' : 'Повторено не всё', done.notes));
      } catch (e) {
        console.error(back ? 'Undo failed:' : 'Redo failed:', e);
        needs.say(failureText(back ? 'Отменить не удалось' : 'Повторить не удалось', e));
      }
      await needs.show(h.target, after);
    });
  }

  undo = (): Promise<void> => this.travel(true);
  redo = (): Promise<void> => this.travel(false);

  /**
   * A whole-canvas change of the menu ("Новый", "Импорт", a snapshot), every node's settings given
   * back. Recorded as one entry once it changed the canvas, also part-way, with the settings it wrote,
   * so that undo gives back the graph and the settings it replaced. Answers how it ended; nothing when
   * it was dropped.
   */
  replaceAll(graph: unknown, failure: string): Promise<Ended | undefined> {
    return this.turn(async (h, needs) => {
      needs.say(null);
      let ended: Ended = 'none';
      let after: OpenedCanvas | null = null;
      try {
        const done = await needs.replace(h.target, graph);
        ended = 'done';
        after = done.after;
        this.record(h, done.before, after, 'whole', done.written);
      } catch (e) {
        console.error(`${failure}:`, e);
        needs.say(failureText(failure, e));
        if (e instanceof ReplaceFailed && e.done.length > 0) {
          ended = 'part';
          after = await needs.read(h.target).catch(() => null);
          if (after) this.record(h, e.before, after, 'whole', e.written);
        }
      }
      await needs.show(h.target, after);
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
