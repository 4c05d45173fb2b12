// The editor's keys: Ctrl (or Cmd) with Z undoes, with Shift+Z or Y redoes, anywhere in the page; the
// delete keys remove the selected edge only (nodes go through their menu or the inspector).
import { useCallback, useEffect, useRef } from 'react';
import type { OnBeforeDelete } from '@xyflow/react';
import type { EditorEdge, EditorNode } from './graph';

const DELETE_KEYS = ['Backspace', 'Delete'];

/** Listens for undo and redo while the editor is shown; answers the graph's props for the delete keys. */
export function useKeyboard(undo: () => unknown, redo: () => unknown, selEdge: string | null) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey)) return;
      const k = e.key.toLowerCase();
      if (k === 'z' && !e.shiftKey) {
        e.preventDefault();
        void undo();
      } else if (k === 'y' || (k === 'z' && e.shiftKey)) {
        e.preventDefault();
        void redo();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [undo, redo]);

  const selEdgeRef = useRef(selEdge);
  selEdgeRef.current = selEdge;
  const onBeforeDelete: OnBeforeDelete<EditorNode, EditorEdge> = useCallback(
    async ({ edges: gone }) => ({ nodes: [], edges: gone.filter((e) => e.id === selEdgeRef.current) }),
    [],
  );

  return { deleteKeyCode: DELETE_KEYS, onBeforeDelete };
}
