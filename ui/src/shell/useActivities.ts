// The activity switches: which canvases of which packages are on, read at start and switched at once
// on screen while the daemon is told.
import { useCallback, useEffect, useRef, useState } from 'react';
import { UiApi } from '../api/uiApi';
import type { ActivityMap, CanvasEntry } from '../api/types';
import { errorText } from '../lib/errors';
import { isObj } from '../lib/objects';

export function useActivities(setNotice: (text: string) => void) {
  const [activities, setActivities] = useState<ActivityMap>({});
  // Read as it is now by callbacks started earlier.
  const activitiesRef = useRef<ActivityMap>({});
  activitiesRef.current = activities;

  useEffect(() => {
    let alive = true;
    UiApi.listActivities()
      .then((a) => {
        if (alive && isObj(a)) setActivities(a as ActivityMap);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const switchActivity = useCallback(
    async (qacId: string, canvas: string, on: boolean) => {
      setActivities((old) => ({ ...old, [qacId]: { ...(old[qacId] ?? {}), [canvas]: on } }));
      activitiesRef.current = { ...activitiesRef.current, [qacId]: { ...(activitiesRef.current[qacId] ?? {}), [canvas]: on } };
      try {
        await UiApi.setActivity(qacId, canvas, on);
      } catch (e) {
        setNotice(`Ошибка активности: ${errorText(e)}`);
      }
    },
    [setNotice],
  );

  const isOn = (qacId: string, canvas: string) => activitiesRef.current[qacId]?.[canvas] === true;
  const anyOn = (qacId: string) => Object.values(activitiesRef.current[qacId] ?? {}).some((v) => v === true);

  const canvasesOfActivities = (qacId: string) => {
    const names = Object.keys(activitiesRef.current[qacId] ?? {});
    return names.length > 0 ? names : ['default'];
  };

  const actions = {
    switchPackage: (p: CanvasEntry) => {
      const on = !anyOn(p.id);
      for (const c of canvasesOfActivities(p.id)) void switchActivity(p.id, c, on);
    },
    switchCanvas: (p: CanvasEntry, canvas: string) => switchActivity(p.id, canvas, !isOn(p.id, canvas)),
    allOff: (p: CanvasEntry) => {
      for (const c of canvasesOfActivities(p.id)) void switchActivity(p.id, c, false);
    },
  };

  return { activities, actions };
}
