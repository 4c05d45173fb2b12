// The daemon's version, read once at start; null until it answers or when it does not.
import { useEffect, useState } from 'react';

export function useVersion(): string | null {
  const [serverVersion, setServerVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    fetch('/api/version')
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((v) => {
        if (alive) setServerVersion(typeof v?.server === 'string' ? v.server : null);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
  return serverVersion;
}
