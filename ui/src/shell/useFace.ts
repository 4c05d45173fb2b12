// The agent's face on the cover: the package's own page filled from the canvas opened, and whether it
// is still being read.
import { useCallback, useState } from 'react';
import { UiApi } from '../api/uiApi';
import type { CanvasEntry, OpenedCanvas } from '../api/types';
import { fillFace } from '../lib/face';

export function useFace() {
  const [face, setFace] = useState<string | null>(null);
  const [facePending, setFacePending] = useState(false);

  /**
   * Reads the face of `p` filled from `openedNow`; it is shown only while `live()` says that the
   * selection it was read for still stands (the selection's own check: an earlier one's face is dropped).
   */
  const loadFace = useCallback(async (p: CanvasEntry, openedNow: OpenedCanvas | null, live: () => boolean) => {
    try {
      const html = await UiApi.readAgentFace(p.id, p.dir);
      if (live()) setFace(fillFace(html, openedNow));
    } catch {
      // no face: the cover shows the icon or nothing
    }
  }, []);

  return { face, facePending, setFace, setFacePending, loadFace };
}

export type Face = ReturnType<typeof useFace>;
