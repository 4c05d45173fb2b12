// The editor's undo history: the stacks of graph forms, the turns that changes, undo and redo take,
// and the changes recorded for undo. Undo and redo give a stored graph form back through a
// whole-canvas replacement.
import { useCallback, useRef, useState } from 'react';
import type { SettingsOf } from './backend';
import type { GraphForm } from './graph';

export const HISTORY_LIMIT = 50;

/**
 * Undo and redo stacks of graph forms, at most 50 entries each (the oldest dropped). An undo or redo
 * moves entries only once the graph was really replaced.
 */
export class History {
  past: GraphForm[] = [];
  future: GraphForm[] = [];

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

/**
 * Recorded changes, undo and redo (and the menu's whole-canvas changes) take turns: each one starts
 * from the canvas as the one before left it and read it again, so that its undo entry is the graph it
 * changed. `busy` while any waits or runs.
 */
export function useTurns() {
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const [pending, setPending] = useState(0);
  const serial = useCallback(<T,>(job: () => Promise<T>): Promise<T> => {
    setPending((n) => n + 1);
    const run = queue.current.then(job);
    queue.current = run.catch(() => {});
    return run.finally(() => setPending((n) => n - 1));
  }, []);
  return { serial, busy: pending > 0 };
}

export type Turns = ReturnType<typeof useTurns>;

/** A whole-canvas replacement: true when the canvas took the graph. */
export type Replace = (graph: unknown, title: string, log: string, settings: SettingsOf) => Promise<boolean>;

export interface HistoryNeeds {
  turns: Turns;
  /** The graph form of the canvas as shown now. */
  form: () => GraphForm;
  /** Reads the canvas again. */
  reload: () => Promise<void>;
  replace: Replace;
}

export function useHistory({ turns, form, reload, replace }: HistoryNeeds) {
  const { serial, busy } = turns;
  const history = useRef(new History());
  const [, setHistoryTick] = useState(0);

  // Changes, each recorded for undo (but moves and settings) and followed by reading the canvas again.
  // A change the daemon refused leaves no undo entry: undoing it would change nothing.
  const change = useCallback(
    (failure: string, send: () => Promise<unknown>) =>
      serial(async () => {
        try {
          await history.current.change(form(), send);
          setHistoryTick((n) => n + 1);
        } catch (e) {
          console.error(failure, e);
        }
        await reload();
      }),
    [form, reload, serial],
  );

  // Undo and redo give a stored graph form back to the adapter; the stacks move only when it took it.
  // Settings saved in the inspector record no entry: undo and redo give back only the settings of the
  // nodes they put back, never those of nodes that stay.
  const travel = useCallback(
    (back: boolean) =>
      serial(async () => {
        const h = history.current;
        const target = back ? h.undoTarget() : h.redoTarget();
        if (!target) return;
        const current = form();
        const ok = await replace(
          target,
          back ? 'Отменить не удалось' : 'Повторить не удалось',
          back ? 'Undo failed:' : 'Redo failed:',
          'nodes put back',
        );
        if (!ok) return;
        if (back) h.undone(current);
        else h.redone(current);
        setHistoryTick((n) => n + 1);
      }),
    [form, replace, serial],
  );
  const undo = useCallback(() => travel(true), [travel]);
  const redo = useCallback(() => travel(false), [travel]);

  return {
    change,
    undo,
    redo,
    canUndo: !busy && history.current.past.length > 0,
    canRedo: !busy && history.current.future.length > 0,
  };
}
