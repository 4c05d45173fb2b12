// The help page as the daemon serves it, read once at start; a line saying so when it cannot be read.
import { useEffect, useState } from 'react';

export const HELP_UNAVAILABLE = '<p>Не удалось загрузить справку</p>';

export function useHelp(): string {
  const [helpHtml, setHelpHtml] = useState('');
  useEffect(() => {
    let alive = true;
    fetch('/api/ui/help')
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((v) => {
        if (alive) setHelpHtml(typeof v?.content === 'string' ? v.content : HELP_UNAVAILABLE);
      })
      .catch(() => {
        if (alive) setHelpHtml(HELP_UNAVAILABLE);
      });
    return () => {
      alive = false;
    };
  }, []);
  return helpHtml;
}
