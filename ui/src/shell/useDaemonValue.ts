// A value from the JSON the daemon answers at a path of the page's origin, read once when the component
// mounts; an answer that comes after it unmounted is dropped.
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
    // `pick` and `failed` are taken at the first render, as the path is.
  }, [path]);
  return value;
}
