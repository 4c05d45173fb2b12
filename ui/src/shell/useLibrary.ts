// The library: the installed packages as the daemon lists them, read at start (which also picks what
// the page shows first), and what the library's menus do to them.
import { useCallback, useEffect, useState } from 'react';
import { UiApi } from '../api/uiApi';
import { readSettings } from '../api/http';
import type { CanvasEntry } from '../api/types';
import { resendCrashQueue } from '../lib/crash';
import { errorText } from '../lib/errors';
import { LAST_SELECTED_KEY, localGet } from '../lib/storage';
import { favoritesOf } from './useFavorites';
import { preferredPackage, type Selection } from './useSelection';
import { deepLinkOnce, type View } from './useView';

/** A canvas of `qac` made or removed (`removed`) by the library's menus; `n` counts the changes. */
export interface CanvasChange {
  qac: string;
  removed: string | null;
  n: number;
}

export interface LibraryNeeds {
  selection: Pick<Selection, 'selectPackage' | 'selectCanvas' | 'reselect' | 'anySelected' | 'selectedNow' | 'selectedCanvasNow'>;
  /** The view's stable setter and whether the user opened a view of their own. */
  setView: (v: View) => void;
  userNavigated: () => boolean;
  favoritesNow: () => string[];
  setNotice: (text: string) => void;
  setPageError: (e: string) => void;
}

export function useLibrary({ selection, setView, userNavigated, favoritesNow, setNotice, setPageError }: LibraryNeeds) {
  const { selectPackage, selectCanvas, reselect, anySelected, selectedNow, selectedCanvasNow } = selection;
  const [packages, setPackages] = useState<CanvasEntry[]>([]);
  const [libraryLoaded, setLibraryLoaded] = useState(false);
  // The last change the library's menus made to a package's canvases, for an editor showing them.
  const [canvasChange, setCanvasChange] = useState<CanvasChange | null>(null);
  const changedCanvases = (qac: string, removed: string | null) =>
    setCanvasChange((c) => ({ qac, removed, n: (c?.n ?? 0) + 1 }));

  const listPackages = useCallback(async (): Promise<CanvasEntry[]> => {
    try {
      const list = await UiApi.listCanvases();
      setPackages(list);
      return list;
    } catch (e) {
      setPageError(errorText(e));
      setPackages([]);
      return [];
    }
  }, [setPageError]);

  // Start-up: an empty library opens the market, else the preferred package is selected; then the
  // crash reports queued earlier are sent again.
  useEffect(() => {
    let alive = true;
    const deepLinked = deepLinkOnce();
    (async () => {
      const list = await listPackages();
      if (!alive) return;
      setLibraryLoaded(true);
      if (list.length === 0) {
        if (!deepLinked && !userNavigated()) setView('market');
      } else {
        const pick = preferredPackage(list, [localGet(LAST_SELECTED_KEY)], favoritesOf(await readSettings()));
        if (!alive) return;
        // A package the user picked, or a view the user opened, while the library loaded stays.
        if (!anySelected() && !userNavigated()) void selectPackage(pick);
        if (!deepLinked && !userNavigated()) setView('agent');
      }
      await resendCrashQueue();
    })();
    return () => {
      alive = false;
    };
  }, [listPackages, selectPackage, anySelected, userNavigated, setView]);

  // The package's canvases as they now are; in place of the canvas shown, when it is gone, the first one
  // left.
  const canvasesAgain = async (p: CanvasEntry, showing: string | null) => {
    const list = await listPackages();
    const fresh = list.find((e) => e.id === p.id) ?? p;
    const names = await reselect(fresh);
    if (showing !== null && !names.includes(showing) && names.length > 0) await selectCanvas(fresh, names[0]);
  };

  const actions = {
    deletePackage: async (p: CanvasEntry) => {
      if (!window.confirm('Удалить QAC? (попадёт в корзину .trash)')) return;
      try {
        await UiApi.deleteQac(p.id);
        await listPackages();
        setNotice('QAC удалён (в корзине .trash)');
      } catch (e) {
        setNotice(`Ошибка удаления: ${errorText(e)}`);
      }
    },
    duplicateCanvas: async (p: CanvasEntry, canvas: string) => {
      try {
        const copy = await UiApi.duplicateCanvas(p.id, canvas);
        changedCanvases(p.id, null);
        const list = await listPackages();
        await reselect(list.find((e) => e.id === p.id) ?? p);
        setNotice(`Копия канваса: ${copy}`);
      } catch (e) {
        setNotice(`Ошибка копирования: ${errorText(e)}`);
      }
    },
    deleteCanvas: async (p: CanvasEntry, canvas: string) => {
      if (!window.confirm(`Удалить канвас ${canvas}?`)) return;
      try {
        const shown = selectedNow()?.id === p.id ? selectedCanvasNow() : null;
        await UiApi.deleteCanvas(p.id, canvas);
        changedCanvases(p.id, canvas);
        await canvasesAgain(p, shown);
        setNotice('Канвас удалён (в корзине)');
      } catch (e) {
        setNotice(`Ошибка: ${errorText(e)}`);
      }
    },
    checkUpdate: async (p: CanvasEntry) => {
      try {
        const res = await fetch(`/api/ui/qacs/${encodeURIComponent(p.id)}/update/check`);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const v = await res.json();
        if (v.reachable === false) {
          const detail = v.error !== undefined && v.error !== null ? ` (${v.error})` : '';
          window.alert(`Проверить обновление QAC: сервер маркета недоступен${detail}`);
        } else if (v.update_available) {
          window.alert(`Для QAC доступно обновление: ${v.current} → ${v.latest}`);
        } else {
          window.alert(`QAC актуален (установлена ${v.current}, на маркете ${v.latest})`);
        }
      } catch (e) {
        window.alert(`Проверить обновление QAC: ${errorText(e)}`);
      }
    },
    /**
     * A canvas selected in the library that is no longer there (an agent or another window removed it):
     * it goes from the library and the editor as after a removal here, and the notice says why.
     */
    canvasGone: async (p: CanvasEntry, canvas: string) => {
      changedCanvases(p.id, canvas);
      setNotice(`Канвас «${canvas}» больше не существует: его удалили`);
      await canvasesAgain(p, canvas);
    },
    /**
     * After the editor made or removed a canvas of the selected package: its canvases listed again, so
     * that the library shows no canvas that is gone and every one that is there.
     */
    editorChangedCanvases: async (p: CanvasEntry) => {
      if (selectedNow()?.id !== p.id) return;
      await canvasesAgain(p, selectedCanvasNow());
    },
    /** After an import from the add-agent dialog: the list read again. */
    imported: async (text: string) => {
      await listPackages();
      setNotice(text);
    },
    /** After MarketView installed a package. */
    installed: async (id: string) => {
      const list = await listPackages();
      if (list.length === 0) {
        setView('market');
      } else {
        const pick = preferredPackage(list, [id, localGet(LAST_SELECTED_KEY)], favoritesNow());
        void selectPackage(pick);
        setView('agent');
      }
      setNotice(`Агент установлен в библиотеку: ${id}`);
    },
  };

  return { packages, libraryLoaded, canvasChange, actions };
}
