// The canvas tabs: switching, creating, renaming and deleting the package's canvases.
import { errorText } from '../../lib/errors';
import { EditorBackend, PROJECT, type CanvasTab } from './backend';
import type { EditorHistory } from './history';
import type { CanvasView } from './useCanvasView';

export function useCanvasTabs(view: CanvasView, history: EditorHistory, onCanvasesChanged: (() => void) | undefined) {
  const { load, setTabs, activeRef } = view;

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
