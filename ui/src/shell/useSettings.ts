// The daemon's settings: read once at start, changed at once on screen and given back when the daemon
// does not store the change.
import { useCallback, useEffect, useRef, useState } from 'react';
import { readSettings, writeSettings } from '../api/http';
import type { Settings } from '../api/types';
import { errorText } from '../lib/errors';

const DEFAULT_SETTINGS: Settings = { mcpAutostart: true, containersAutostart: true };

/** `readAlso` gets the settings read at start too, for the members other hooks keep (favourites, labels). */
export function useSettings(readAlso: (stored: Settings) => void, setNotice: (text: string) => void) {
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);

  useEffect(() => {
    let alive = true;
    readSettings().then((s) => {
      if (!alive || Object.keys(s).length === 0) return;
      setSettings((old) => ({ ...old, ...s }));
      readAlso(s);
    });
    return () => {
      alive = false;
    };
  }, [readAlso]);

  // A settings change shows at once; when the daemon does not store it, the old values come back
  // (unless another change took their place meanwhile) and the notice says so.
  const settingsRef = useRef<Settings>(settings);
  settingsRef.current = settings;
  const changeSettings = useCallback(
    (changed: Settings) => {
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
        setNotice(`Настройки не сохранены: ${errorText(e)}`);
      });
    },
    [setNotice],
  );

  return { settings, changeSettings };
}

/**
 * A member of the settings that the page keeps on its own (favourites, labels): a change shows at once;
 * when the daemon does not store it, the old value comes back (unless another change took its place
 * meanwhile) and the notice says `failure` with the reason.
 */
export function useSettingsMember<T>(key: string, initial: T, failure: string, setNotice: (text: string) => void) {
  const [value, setValue] = useState<T>(initial);
  // Read as it is now by callbacks started earlier.
  const ref = useRef<T>(initial);
  ref.current = value;
  const now = useCallback(() => ref.current, []);
  const change = useCallback(
    (next: T) => {
      const old = ref.current;
      setValue(next);
      ref.current = next;
      writeSettings({ [key]: next }).catch((e) => {
        if (ref.current === next) {
          setValue(old);
          ref.current = old;
        }
        setNotice(`${failure}: ${errorText(e)}`);
      });
    },
    [key, failure, setNotice],
  );
  return { value, setValue, now, change };
}
