// A value from the JSON the daemon answers at a path of the page's origin, read when the component
// mounts (and again for a new path); an answer that comes after it unmounted is dropped.
import { useEffect, useState } from 'react';

/** `initial` until the answer; then what `pick` makes of it, or `failed` when there is none. */
export function useDaemonValue<T>(path: string, initial: T, pick: (answer: any) => T, failed: T = initial): T {
  const [value, setValue] = useState<T>(initial);
  useEffect(() => {
    let alive = true;
    fetch(path)
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((v) => {
        if (alive) setValue(pick(v));
      })
      .catch(() => {
        if (alive) setValue(failed);
      });
    return () => {
      alive = false;
    };
    // `pick` and `failed` are those of the render that asked: only a new path asks again.
  }, [path]);
  return value;
}
