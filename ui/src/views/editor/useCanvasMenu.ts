// The editor's "Canvas" menu: a new empty canvas, snapshots (saved, opened, removed), the export and the
// import. "Новый", "Импорт" and opening a snapshot replace the whole canvas as one undo entry.
import { useEffect, useState } from 'react';
import { EditorBackend, PROJECT } from './backend';
import type { Snapshot } from './EditorChrome';
import { exportFileName, graphForm } from './graph';
import { failureText, type EditorHistory } from './history';
import { GraphRefused } from './replace';
import type { CanvasView } from './useCanvasView';

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function useCanvasMenu(view: CanvasView, history: EditorHistory, say: (text: string | null) => void) {
  const [snapshots, setSnapshots] = useState<Snapshot[]>([]);
  const readSnapshots = () =>
    EditorBackend.listSnapshots(PROJECT).then(setSnapshots, (e) => console.error('Failed to list snapshots:', e));

  // The snapshot list, once when the editor starts.
  useEffect(() => {
    let alive = true;
    EditorBackend.listSnapshots(PROJECT).then(
      (s) => {
        if (alive) setSnapshots(s);
      },
      (e) => console.error('Failed to list snapshots:', e),
    );
    return () => {
      alive = false;
    };
  }, []);

  // Nodes as shown (a drag moves them before it is saved); edges as last read, which are drawn a frame later.
  const form = () => graphForm(view.flow.current.getNodes(), view.loadedRef.current.edges, view.loadedRef.current.entryPoints);

  /** A whole-canvas change, one undo entry; an alert when it did not happen. */
  const replaceWith = async (graph: unknown, failure: string) => {
    const ended = await history.replaceAll(graph, failure);
    if (ended !== undefined && ended !== 'done') window.alert(failure);
  };
  /** A snapshot action that failed: said under the header, logged and alerted. */
  const failed = (title: string, log: string, e: unknown) => {
    console.error(log, e);
    say(failureText(title, e));
    window.alert(title);
  };

  const actions = {
    newEmpty: () => {
      if (!window.confirm('Создать новый пустой канвас? Текущий будет очищен.')) return;
      void replaceWith({ nodes: [], edges: [] }, 'Ошибка создания нового канваса');
    },
    save: async () => {
      const name = window.prompt('Имя снапшота:');
      if (!name) return;
      // A message of an earlier failure goes: it would read as this save's.
      say(null);
      try {
        await EditorBackend.saveSnapshot(PROJECT, name, form());
      } catch (e) {
        failed('Ошибка сохранения снапшота', 'Failed to save snapshot:', e);
      }
      await readSnapshots();
    },
    open: async (s: Snapshot) => {
      let snap: { data?: unknown } | null;
      say(null);
      try {
        snap = await EditorBackend.getSnapshot(PROJECT, s.id);
      } catch (e) {
        failed('Ошибка загрузки снапшота', 'Ошибка загрузки снапшота:', e);
        return;
      }
      if (!snap?.data) {
        window.alert('Снапшот пуст');
        return;
      }
      await replaceWith(snap.data, 'Ошибка загрузки снапшота');
    },
    remove: async (s: Snapshot) => {
      say(null);
      try {
        await EditorBackend.deleteSnapshot(PROJECT, s.id);
      } catch (e) {
        failed('Ошибка удаления снапшота', 'Failed to delete snapshot:', e);
      }
      await readSnapshots();
    },
    exportJson: () => download(exportFileName(new Date()), JSON.stringify(form(), null, 2)),
    importJson: async (file: File) => {
      let parsed: unknown;
      say(null);
      try {
        parsed = JSON.parse(await file.text());
      } catch (e) {
        console.error('Ошибка импорта канваса:', e);
        say(failureText('Ошибка импорта канваса', new GraphRefused('файл не JSON')));
        window.alert('Ошибка импорта канваса');
        return;
      }
      await replaceWith(parsed, 'Ошибка импорта канваса');
    },
  };

  return { snapshots, actions };
}
