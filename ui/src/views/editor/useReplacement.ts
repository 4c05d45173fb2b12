// Whole-canvas changes in the editor (undo, redo, "Новый", import, a snapshot): the graph form given
// back through the adapter (which sends only the difference, see replace.ts), the canvas shown as it
// then is, and the message that says what did not happen.
import { useCallback, useState } from 'react';
import { errorText } from '../../lib/errors';
import { EditorBackend, PROJECT, ReplaceFailed } from './backend';
import type { LoadedGraph } from './graph';
import { GraphRefused } from './replace';
import type { Replace, Replaced } from './useHistory';

/**
 * What the editor says on screen when a whole-canvas change did not happen or stopped part-way: the
 * reason, and what was already done before the canvas was read again.
 */
function replaceFailureText(title: string, e: unknown): string {
  if (e instanceof GraphRefused) return `${title}: ${e.message}. Канвас не изменён.`;
  if (e instanceof ReplaceFailed) {
    const done = e.done.length > 0 ? ` Уже сделано: ${e.done.join(', ')}.` : ' Канвас не изменён.';
    return `${title}. Не удалось: ${e.failed} — ${e.reason}.${done}`;
  }
  return `${title}: ${errorText(e)}`;
}

/** Reads the canvas (the active one unless named); `read` is a canvas as a replacement just read it. */
type Load = (target?: string, fit?: boolean, read?: { canvas: string; graph: LoadedGraph }) => Promise<void>;

export function useReplacement(load: Load) {
  // What the last whole-canvas change that failed says, until the user closes it or the next one.
  const [message, setMessage] = useState<string | null>(null);

  // One at a time (callers take turns): each one reads the canvas first and sends the difference, to
  // the canvas it names whichever is shown by then.
  const replaceWithGraph: Replace = useCallback(
    async (graph, on, { title, log, settings }): Promise<Replaced> => {
      setMessage(null);
      let read: LoadedGraph | undefined;
      let ended: Replaced = 'none';
      try {
        read = (await EditorBackend.replaceCanvas(PROJECT, graph, on.canvas, { settings, qac: on.qac })).graph;
        ended = 'done';
      } catch (e) {
        console.error(log, e);
        setMessage(replaceFailureText(title, e));
        if (e instanceof ReplaceFailed && e.done.length > 0) ended = 'part';
      }
      await load(undefined, false, read && { canvas: on.canvas, graph: read });
      return ended;
    },
    [load],
  );

  return {
    message,
    closeMessage: () => setMessage(null),
    /** Says why a whole-canvas change (or a snapshot's save, read or removal) failed. */
    showFailure: (title: string, e: unknown) => setMessage(replaceFailureText(title, e)),
    replaceWithGraph,
  };
}
