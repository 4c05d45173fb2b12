// The canvas tabs: switching, creating, renaming and deleting the package's canvases, and following
// the library's copies and removals.
import { useEffect, useRef } from 'react';
import { errorText } from '../../lib/errors';
import type { CanvasChange as LibraryChange } from '../../shell/useLibrary';
import { EditorBackend, PROJECT, type CanvasTab } from './backend';
import type { EditorHistory } from './history';
import type { CanvasView } from './useCanvasView';

export interface TabsNeeds {
  qacId: string;
  /** The last change the library made to a package's canvases. */
  canvasChange?: LibraryChange | null;
  /** Called once the editor made or removed a canvas, for the library to list the canvases again. */
  onCanvasesChanged?: () => void;
}

export function useCanvasTabs(view: CanvasView, history: EditorHistory, { qacId, canvasChange, onCanvasesChanged }: TabsNeeds) {
  const { load, setTabs, activeRef } = view;

  // A canvas of this package copied or removed in the library: the tabs are read again. When the one
  // removed is the canvas shown, its history goes with it (a canvas of that name made later is another
  // canvas).
  const seenChange = useRef(canvasChange?.n ?? 0);
  useEffect(() => {
    if (!canvasChange || canvasChange.n === seenChange.current) return;
    seenChange.current = canvasChange.n;
    if (canvasChange.qac !== qacId) return;
    if (canvasChange.removed === activeRef.current) history.forget();
    void load();
  }, [canvasChange, qacId, history, load, activeRef]);

  const select = (id: string) => void load(id, true);

  const create = async () => {
    const name = window.prompt('Название нового канваса:')?.trim();
    if (!name) return;
    try {
      const created = await EditorBackend.createCanvas(PROJECT, name);
      onCanvasesChanged?.();
      await load(created.id, true);
    } catch (e) {
      console.error('Failed to create canvas:', e);
      window.alert(errorText(e) || 'Ошибка создания канваса');
    }
  };

  const rename = async (tab: CanvasTab, name: string) => {
    try {
      await EditorBackend.renameCanvas(PROJECT, tab.id, name);
      setTabs((old) => old.map((t) => (t.id === tab.id ? { ...t, name } : t)));
    } catch (e) {
      console.error('Failed to rename canvas:', e);
      window.alert('Ошибка переименования канваса');
    }
  };

  const remove = async (tab: CanvasTab) => {
    try {
      const graph = await EditorBackend.batchLoad(PROJECT, tab.id);
      const question =
        graph.nodes.length > 0
          ? `Удалить канвас «${tab.name}» вместе со всеми нодами и связями?`
          : `Удалить канвас «${tab.name}»?`;
      if (!window.confirm(question)) return;
      await EditorBackend.deleteCanvas(PROJECT, tab.id);
      onCanvasesChanged?.();
      if (tab.id === activeRef.current) {
        history.forget();
        await load(undefined, true);
      } else setTabs((old) => old.filter((t) => t.id !== tab.id));
    } catch (e) {
      console.error('Failed to delete canvas:', e);
      window.alert('Ошибка удаления канваса');
    }
  };

  return { select, create, rename, remove };
}
