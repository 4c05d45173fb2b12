// The package and the canvas selected in the library, and the canvas opened for them. Each selection
// takes a number; answers that arrive for an earlier selection are dropped.
import { useCallback, useRef, useState } from 'react';
import { UiApi } from '../api/uiApi';
import type { CanvasEntry, OpenedCanvas } from '../api/types';
import { errorText } from '../lib/errors';
import type { Face } from './useFace';

/** The package to select: the last selected, else the first favourite, else the first one. */
export function preferredPackage(list: CanvasEntry[], preferred: (string | null)[], favorites: string[]) {
  for (const id of preferred) {
    const p = id !== null ? list.find((e) => e.id === id) : undefined;
    if (p) return p;
  }
  return list.find((e) => favorites.includes(e.id)) ?? list[0];
}

/** Whether the package's canvases, read again, no longer hold `canvas`; false when they cannot be read. */
async function canvasIsGone(id: string, canvas: string): Promise<boolean> {
  try {
    const names = await UiApi.readQacCanvases(id);
    return Array.isArray(names) && !names.includes(canvas);
  } catch {
    return false;
  }
}

/**
 * A selection clears and loads the face; a selection that fails shows the error page, except a canvas
 * that is no longer there (an agent or another window removed it), which goes to `canvasGone`.
 */
export function useSelection(
  face: Pick<Face, 'setFace' | 'setFacePending' | 'loadFace'>,
  setPageError: (e: string) => void,
  canvasGone: (p: CanvasEntry, canvas: string) => Promise<void>,
) {
  const { setFace, setFacePending, loadFace } = face;
  const [selected, setSelected] = useState<CanvasEntry | null>(null);
  const [canvases, setCanvases] = useState<string[]>([]);
  const [selectedCanvas, setSelectedCanvas] = useState<string | null>(null);
  const [opened, setOpened] = useState<OpenedCanvas | null>(null);
  // The selected canvas could not be opened: the chat then talks to the entry port "message".
  const [openFailed, setOpenFailed] = useState(false);

  // Refs mirror what callbacks started earlier must read as it is now.
  const selectedRef = useRef<CanvasEntry | null>(null);
  const selectedCanvasRef = useRef<string | null>(null);
  selectedRef.current = selected;
  selectedCanvasRef.current = selectedCanvas;

  // Each selection takes a number; answers that arrive for an earlier selection are dropped.
  const selection = useRef(0);

  /**
   * A new selection: the canvas opened for the one before and its face go. Answers `live`, which says
   * whether this selection still stands.
   */
  const begin = useCallback(() => {
    const mine = ++selection.current;
    setFace(null);
    setOpened(null);
    setOpenFailed(false);
    return () => selection.current === mine;
  }, [setFace]);

  const selectPackage = useCallback(
    async (p: CanvasEntry) => {
      // Another package's canvas is no longer the open one (the chat waits for this one's entry port).
      const live = begin();
      setSelected(p);
      selectedRef.current = p;
      try {
        const names = await UiApi.listQacCanvases(p.id);
        if (!live()) return;
        setCanvases(names);
        const openedNow = await UiApi.openCanvas(p.id);
        if (!live()) return;
        setOpened(openedNow);
        const keep = selectedCanvasRef.current;
        const next = keep !== null && names.includes(keep) ? keep : (names[0] ?? null);
        setSelectedCanvas(next);
        selectedCanvasRef.current = next;
        setFacePending(true);
        await loadFace(p, openedNow, live);
        if (live()) setFacePending(false);
      } catch (e) {
        if (live()) {
          setFacePending(false);
          setOpenFailed(true);
          setPageError(errorText(e));
        }
      }
    },
    [begin, loadFace, setFacePending, setPageError],
  );

  const selectCanvas = useCallback(
    async (p: CanvasEntry, canvas: string) => {
      const live = begin();
      setSelectedCanvas(canvas);
      selectedCanvasRef.current = canvas;
      setFacePending(false);
      try {
        const openedNow = await UiApi.openCanvas(p.id, canvas);
        if (!live()) return;
        setOpened(openedNow);
        await loadFace(p, openedNow, live);
      } catch (e) {
        if (!live()) return;
        // A canvas removed behind the library's back is no interface failure: its row is out of date.
        if (await canvasIsGone(p.id, canvas)) {
          if (live()) await canvasGone(p, canvas);
          return;
        }
        if (live()) {
          setOpenFailed(true);
          setPageError(errorText(e));
        }
      }
    },
    [begin, loadFace, setFacePending, setPageError, canvasGone],
  );

  /**
   * Selects `fresh` as the library now lists it and reads its canvases again, opening nothing: the
   * canvas opened and the face stay. It takes a number too, so an earlier selection's answers are dropped.
   * Answers the canvas names read.
   */
  const reselect = useCallback(async (fresh: CanvasEntry) => {
    setSelected(fresh);
    selectedRef.current = fresh;
    const mine = ++selection.current;
    const names = await UiApi.listQacCanvases(fresh.id);
    if (selection.current === mine) setCanvases(names);
    return names;
  }, []);

  /** Nothing selected: the market, the settings or help take the main area. */
  const clear = useCallback(() => setSelected(null), []);
  /** Whether anything was selected since the page opened. */
  const anySelected = useCallback(() => selection.current !== 0, []);
  const selectedNow = useCallback(() => selectedRef.current, []);
  const selectedCanvasNow = useCallback(() => selectedCanvasRef.current, []);

  return {
    selected,
    canvases,
    selectedCanvas,
    opened,
    openFailed,
    selectPackage,
    selectCanvas,
    reselect,
    clear,
    anySelected,
    selectedNow,
    selectedCanvasNow,
  };
}

export type Selection = ReturnType<typeof useSelection>;
