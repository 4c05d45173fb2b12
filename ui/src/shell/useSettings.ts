// The daemon's settings: read once at start, changed at once on screen and given back when the daemon
// does not store the change.
import { useCallback, useEffect, useRef, useState } from 'react';
import { readSettings, writeSettings } from '../api/http';
import type { Settings } from '../api/types';
import { errorText } from '../lib/errors';

const DEFAULT_SETTINGS: Settings = { mcpAutostart: true, containersAutostart: true };

export function useSettings(setNotice: (text: string) => void) {
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);

  useEffect(() => {
    let alive = true;
    readSettings().then((s) => {
      if (!alive || Object.keys(s).length === 0) return;
      setSettings((old) => ({ ...old, ...s }));
    });
    return () => {
      alive = false;
    };
  }, []);

  // A settings change shows at once; when the daemon does not store it, the old values come back
  // (unless another change took their place meanwhile) and the notice says `failure` with the reason.
  const settingsRef = useRef<Settings>(settings);
  settingsRef.current = settings;
  const changeSettings = useCallback(
    (changed: Settings, failure = 'Настройки не сохранены') => {
      const before = settingsRef.current;
      const next = { ...before, ...changed };
      settingsRef.current = next;
      setSettings(next);
      writeSettings(changed).catch((e) => {
        const back = Object.fromEntries(Object.keys(changed).map((k) => [k, before[k]]));
        setSettings((now) => {
          const untouched = Object.keys(changed).every((k) => now[k] === changed[k]);
          return untouched ? { ...now, ...back } : now;
        });
        setNotice(`${failure}: ${errorText(e)}`);
      });
    },
    [setNotice],
  );

  /** The settings as they are now, for callbacks started earlier. */
  const settingsNow = useCallback(() => settingsRef.current, []);

  return { settings, changeSettings, settingsNow };
}

export type SettingsModel = ReturnType<typeof useSettings>;
