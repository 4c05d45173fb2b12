// What the main area shows (an agent, the settings, the market or help), the agent's tab, and the deep
// link to the agent-connection settings that opens the page on them.
import { useCallback, useEffect, useRef, useState } from 'react';

export type View = 'agent' | 'settings' | 'market' | 'help';
export type Tab = 'cover' | 'chat' | 'canvas' | 'stats';

/** Takes the deep link to the agent-connection settings out of the address; true when there was one. */
function takeDeepLink(): boolean {
  const url = new URL(window.location.href);
  if (url.searchParams.get('open') === 'agents') {
    url.searchParams.delete('open');
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
    return true;
  }
  if (url.hash === '#agents') {
    window.history.replaceState(window.history.state, '', url.pathname + url.search);
    return true;
  }
  return false;
}

let deepLinkSeen: boolean | null = null;

/** The deep link, taken once per page even when the start-up runs twice (strict mode in development). */
export function deepLinkOnce(): boolean {
  if (deepLinkSeen === null) deepLinkSeen = takeDeepLink();
  return deepLinkSeen;
}

/** `clearSelection` empties the library's selection when a view other than the agent's is opened. */
export function useView(clearSelection: () => void) {
  const [view, setView] = useState<View>('agent');
  const [tab, setTab] = useState<Tab>('cover');
  // Set once the user opens the market, the settings or help: start-up then leaves the view alone.
  const navigated = useRef(false);

  // At start, the deep link opens the settings.
  useEffect(() => {
    if (deepLinkOnce()) {
      setView('settings');
      clearSelection();
    }
  }, [clearSelection]);

  /** The user opens the market, the settings or help. */
  const open = (v: Exclude<View, 'agent'>) => {
    navigated.current = true;
    setView(v);
    clearSelection();
  };
  const userNavigated = useCallback(() => navigated.current, []);

  return { view, tab, setView, setTab, open, userNavigated };
}
