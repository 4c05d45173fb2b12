// The root's state, its start-up, package and canvas selection, activity switches and library actions.
import { useCallback, useEffect, useRef, useState } from 'react';
import { UiApi } from '../api/uiApi';
import { readSettings, writeSettings } from '../api/http';
import { desktopFace } from '../api/native';
import { openSignIn, signInStatus, signOut } from '../api/auth';
import type { AccountStatus, ActivityMap, CanvasEntry, OpenedCanvas, Settings } from '../api/types';
import { resendCrashQueue } from '../lib/crash';
import { errorText } from '../lib/errors';
import { isObj } from '../lib/objects';
import { fillFace } from '../lib/face';
import { LAST_SELECTED_KEY, localGet, localSet } from '../lib/storage';
import { FINANCE_URL, openInNewTab } from '../lib/hosts';

export type View = 'agent' | 'settings' | 'market' | 'help';
export type Tab = 'cover' | 'chat' | 'canvas' | 'stats';

export const AUTH_POLL_MS = 15_000;
export const HELP_UNAVAILABLE = '<p>Не удалось загрузить справку</p>';
const DEFAULT_SETTINGS: Settings = { mcpAutostart: true, containersAutostart: true };

/** Takes the deep link to the agent-connection settings out of the address; true when there was one. */
export function takeDeepLink(): boolean {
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
function deepLinkOnce(): boolean {
  if (deepLinkSeen === null) deepLinkSeen = takeDeepLink();
  return deepLinkSeen;
}

/** The package to select: the last selected, else the first favourite, else the first one. */
export function preferredPackage(list: CanvasEntry[], preferred: (string | null)[], favorites: string[]) {
  for (const id of preferred) {
    const p = id !== null ? list.find((e) => e.id === id) : undefined;
    if (p) return p;
  }
  return list.find((e) => favorites.includes(e.id)) ?? list[0];
}

function favoritesOf(settings: Record<string, unknown>): string[] {
  return Array.isArray(settings.favorites) ? settings.favorites.filter((x): x is string => typeof x === 'string') : [];
}

export function useRoot() {
  const [packages, setPackages] = useState<CanvasEntry[]>([]);
  const [selected, setSelected] = useState<CanvasEntry | null>(null);
  const [canvases, setCanvases] = useState<string[]>([]);
  const [selectedCanvas, setSelectedCanvas] = useState<string | null>(null);
  const [view, setView] = useState<View>('agent');
  const [tab, setTab] = useState<Tab>('cover');
  const [favorites, setFavorites] = useState<string[]>([]);
  const [labels, setLabels] = useState<Record<string, string>>({});
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [activities, setActivities] = useState<ActivityMap>({});
  const [opened, setOpened] = useState<OpenedCanvas | null>(null);
  // The selected canvas could not be opened: the chat then talks to the entry port "message".
  const [openFailed, setOpenFailed] = useState(false);
  const [face, setFace] = useState<string | null>(null);
  const [facePending, setFacePending] = useState(false);
  const [helpHtml, setHelpHtml] = useState('');
  const [pageError, setPageError] = useState<string | null>(null);
  const [reportSent, setReportSent] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [serverVersion, setServerVersion] = useState<string | null>(null);
  const [auth, setAuth] = useState<AccountStatus>({ logged_in: false, email: null });
  const [balance, setBalance] = useState<number | null>(null);
  const [libraryLoaded, setLibraryLoaded] = useState(false);

  // Refs mirror what callbacks started earlier must read as it is now.
  const selectedRef = useRef<CanvasEntry | null>(null);
  const selectedCanvasRef = useRef<string | null>(null);
  const activitiesRef = useRef<ActivityMap>({});
  const favoritesRef = useRef<string[]>([]);
  const labelsRef = useRef<Record<string, string>>({});
  selectedRef.current = selected;
  selectedCanvasRef.current = selectedCanvas;
  activitiesRef.current = activities;
  favoritesRef.current = favorites;
  labelsRef.current = labels;

  // Each selection takes a number; answers that arrive for an earlier selection are dropped.
  const selection = useRef(0);
  // Set once the user opens the market, the settings or help: start-up then leaves the view alone.
  const navigated = useRef(false);

  const loadFace = useCallback(async (p: CanvasEntry, openedNow: OpenedCanvas | null, live: () => boolean) => {
    try {
      const html = await UiApi.readAgentFace(p.id, p.dir);
      if (live()) setFace(fillFace(html, openedNow));
    } catch {
      // no face: the cover shows the icon or nothing
    }
  }, []);

  const selectPackage = useCallback(
    async (p: CanvasEntry) => {
      const mine = ++selection.current;
      const live = () => selection.current === mine;
      setSelected(p);
      selectedRef.current = p;
      setFace(null);
      // Another package's canvas is no longer the open one (the chat waits for this one's entry port).
      setOpened(null);
      setOpenFailed(false);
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
    [loadFace],
  );

  const selectCanvas = useCallback(
    async (p: CanvasEntry, canvas: string) => {
      const mine = ++selection.current;
      const live = () => selection.current === mine;
      setSelectedCanvas(canvas);
      selectedCanvasRef.current = canvas;
      setFace(null);
      setFacePending(false);
      setOpened(null);
      setOpenFailed(false);
      try {
        const openedNow = await UiApi.openCanvas(p.id, canvas);
        if (!live()) return;
        setOpened(openedNow);
        await loadFace(p, openedNow, live);
      } catch (e) {
        if (live()) {
          setOpenFailed(true);
          setPageError(errorText(e));
        }
      }
    },
    [loadFace],
  );

  const listPackages = useCallback(async (): Promise<CanvasEntry[]> => {
    try {
      const list = await UiApi.listCanvases();
      setPackages(list);
      return list;
    } catch (e) {
      setPageError(errorText(e));
      setPackages([]);
      return [];
    }
  }, []);

  // Start-up: the groups run side by side.
  useEffect(() => {
    let alive = true;
    const deepLinked = deepLinkOnce();
    if (deepLinked) {
      setView('settings');
      setSelected(null);
    }

    readSettings().then((s) => {
      if (!alive || Object.keys(s).length === 0) return;
      setSettings((old) => ({ ...old, ...s }));
      if (Array.isArray(s.favorites)) setFavorites(favoritesOf(s));
      if (isObj(s.qac_labels)) setLabels(s.qac_labels as Record<string, string>);
    });

    fetch('/api/version')
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then((v) => {
        if (alive) setServerVersion(typeof v?.server === 'string' ? v.server : null);
      })
      .catch(() => {});

    (async () => {
      const list = await listPackages();
      if (!alive) return;
      setLibraryLoaded(true);
      if (list.length === 0) {
        if (!deepLinked && !navigated.current) setView('market');
      } else {
        const pick = preferredPackage(list, [localGet(LAST_SELECTED_KEY)], favoritesOf(await readSettings()));
        if (!alive) return;
        // A package the user picked, or a view the user opened, while the library loaded stays.
        if (selection.current === 0 && !navigated.current) void selectPackage(pick);
        if (!deepLinked && !navigated.current) setView('agent');
      }
      await resendCrashQueue();
    })();

    UiApi.listActivities()
      .then((a) => {
        if (alive && isObj(a)) setActivities(a as ActivityMap);
      })
      .catch(() => {});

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
  }, [listPackages, selectPackage]);

  // The sign-in status, at once and every 15 seconds, for the life of the page; failures keep the state.
  useEffect(() => {
    let alive = true;
    const poll = () =>
      signInStatus()
        .then((s) => {
          if (alive) setAuth((old) => (old.logged_in === s.logged_in && old.email === s.email ? old : s));
        })
        .catch(() => {});
    poll();
    const timer = setInterval(poll, AUTH_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  // The balance follows the sign-in state (browser face); an answer for an earlier state is dropped.
  useEffect(() => {
    if (!auth.logged_in) {
      setBalance(null);
      return;
    }
    if (desktopFace) return;
    let alive = true;
    UiApi.marketGet('/market/entitlements')
      .then(([status, body]) => {
        if (!alive || status !== 200) return;
        const v = JSON.parse(body);
        setBalance(typeof v?.balanceMinor === 'number' ? v.balanceMinor : null);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [auth.logged_in]);

  const switchActivity = useCallback(async (qacId: string, canvas: string, on: boolean) => {
    setActivities((old) => ({ ...old, [qacId]: { ...(old[qacId] ?? {}), [canvas]: on } }));
    activitiesRef.current = { ...activitiesRef.current, [qacId]: { ...(activitiesRef.current[qacId] ?? {}), [canvas]: on } };
    try {
      await UiApi.setActivity(qacId, canvas, on);
    } catch (e) {
      setNotice(`Ошибка активности: ${errorText(e)}`);
    }
  }, []);

  const isOn = (qacId: string, canvas: string) => activitiesRef.current[qacId]?.[canvas] === true;
  const anyOn = (qacId: string) => Object.values(activitiesRef.current[qacId] ?? {}).some((v) => v === true);

  const canvasesOfActivities = (qacId: string) => {
    const names = Object.keys(activitiesRef.current[qacId] ?? {});
    return names.length > 0 ? names : ['default'];
  };

  // A settings change shows at once; when the daemon does not store it, the old values come back
  // (unless another change took their place meanwhile) and the notice says so.
  const settingsRef = useRef<Settings>(settings);
  settingsRef.current = settings;
  const changeSettings = useCallback((changed: Settings) => {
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
  }, []);

  const actions = {
    selectPackage: (p: CanvasEntry) => {
      localSet(LAST_SELECTED_KEY, p.id);
      setView('agent');
      if (selectedRef.current?.id !== p.id) void selectPackage(p);
    },
    selectCanvas: async (p: CanvasEntry, canvas: string) => {
      setView('agent');
      if (selectedRef.current?.id !== p.id) await selectPackage(p);
      await selectCanvas(p, canvas);
    },
    switchPackage: (p: CanvasEntry) => {
      const on = !anyOn(p.id);
      for (const c of canvasesOfActivities(p.id)) void switchActivity(p.id, c, on);
    },
    switchCanvas: (p: CanvasEntry, canvas: string) => switchActivity(p.id, canvas, !isOn(p.id, canvas)),
    allOff: (p: CanvasEntry) => {
      for (const c of canvasesOfActivities(p.id)) void switchActivity(p.id, c, false);
    },
    toggleFavorite: (p: CanvasEntry) => {
      const old = favoritesRef.current;
      const next = old.includes(p.id) ? old.filter((x) => x !== p.id) : [...old, p.id];
      setFavorites(next);
      favoritesRef.current = next;
      writeSettings({ favorites: next }).catch((e) => {
        if (favoritesRef.current === next) {
          setFavorites(old);
          favoritesRef.current = old;
        }
        setNotice(`Избранное не сохранено: ${errorText(e)}`);
      });
    },
    rename: (p: CanvasEntry) => {
      const answer = window.prompt('Новое имя QAC', labelsRef.current[p.id] ?? p.title);
      const name = answer?.trim();
      if (!name) return;
      const old = labelsRef.current;
      const next = { ...old, [p.id]: name };
      setLabels(next);
      labelsRef.current = next;
      writeSettings({ qac_labels: next }).catch((e) => {
        if (labelsRef.current === next) {
          setLabels(old);
          labelsRef.current = old;
        }
        setNotice(`Имя не сохранено: ${errorText(e)}`);
      });
    },
    deletePackage: async (p: CanvasEntry) => {
      if (!window.confirm('Удалить QAC? (попадёт в корзину .trash)')) return;
      try {
        await UiApi.deleteQac(p.id);
        await listPackages();
        setNotice('QAC удалён (в корзине .trash)');
      } catch (e) {
        setNotice(`Ошибка удаления: ${errorText(e)}`);
      }
    },
    duplicateCanvas: async (p: CanvasEntry, canvas: string) => {
      try {
        const copy = await UiApi.duplicateCanvas(p.id, canvas);
        const list = await listPackages();
        const fresh = list.find((e) => e.id === p.id) ?? p;
        setSelected(fresh);
        selectedRef.current = fresh;
        const mine = ++selection.current;
        const names = await UiApi.listQacCanvases(p.id);
        if (selection.current === mine) setCanvases(names);
        setNotice(`Копия канваса: ${copy}`);
      } catch (e) {
        setNotice(`Ошибка копирования: ${errorText(e)}`);
      }
    },
    deleteCanvas: async (p: CanvasEntry, canvas: string) => {
      if (!window.confirm(`Удалить канвас ${canvas}?`)) return;
      try {
        await UiApi.deleteCanvas(p.id, canvas);
        await listPackages();
        setNotice('Канвас удалён (в корзине)');
      } catch (e) {
        setNotice(`Ошибка: ${errorText(e)}`);
      }
    },
    openTab: async (p: CanvasEntry, canvas: string, t: Tab) => {
      setTab(t);
      if (selectedRef.current?.id === p.id) {
        if (selectedCanvasRef.current !== canvas) await selectCanvas(p, canvas);
      } else {
        await selectPackage(p);
        await selectCanvas(p, canvas);
      }
    },
    checkUpdate: async (p: CanvasEntry) => {
      try {
        const res = await fetch(`/api/ui/qacs/${encodeURIComponent(p.id)}/update/check`);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const v = await res.json();
        if (v.reachable === false) {
          const detail = v.error !== undefined && v.error !== null ? ` (${v.error})` : '';
          window.alert(`Проверить обновление QAC: сервер маркета недоступен${detail}`);
        } else if (v.update_available) {
          window.alert(`Для QAC доступно обновление: ${v.current} → ${v.latest}`);
        } else {
          window.alert(`QAC актуален (установлена ${v.current}, на маркете ${v.latest})`);
        }
      } catch (e) {
        window.alert(`Проверить обновление QAC: ${errorText(e)}`);
      }
    },
    market: () => {
      navigated.current = true;
      setView('market');
      setSelected(null);
    },
    settings: () => {
      navigated.current = true;
      setView('settings');
      setSelected(null);
    },
    help: () => {
      navigated.current = true;
      setView('help');
      setSelected(null);
    },
    add: () => setAddOpen(true),
    closeAdd: () => setAddOpen(false),
    topUp: () => openInNewTab(FINANCE_URL),
    signIn: async () => {
      try {
        await openSignIn();
      } catch (e) {
        setNotice(`Ошибка входа: ${errorText(e)}`);
      }
    },
    signOut: async () => {
      try {
        await signOut();
        setNotice('Вы вышли из аккаунта');
      } catch (e) {
        setNotice(`Ошибка выхода: ${errorText(e)}`);
      }
    },
    /** After an import from the add-agent dialog. */
    imported: async (text: string) => {
      setAddOpen(false);
      await listPackages();
      setNotice(text);
    },
    /** After MarketView installed a package. */
    installed: async (id: string) => {
      const list = await listPackages();
      if (list.length === 0) {
        setView('market');
      } else {
        const pick = preferredPackage(list, [id, localGet(LAST_SELECTED_KEY)], favoritesRef.current);
        void selectPackage(pick);
        setView('agent');
      }
      setNotice(`Агент установлен в библиотеку: ${id}`);
    },
    clearNotice: () => setNotice(null),
    setNotice,
    setTab,
    setPageError,
    setReportSent,
    changeSettings,
  };

  return {
    packages,
    selected,
    canvases,
    selectedCanvas,
    view,
    tab,
    favorites,
    labels,
    settings,
    activities,
    opened,
    openFailed,
    face,
    facePending,
    helpHtml,
    pageError,
    reportSent,
    addOpen,
    notice,
    serverVersion,
    auth,
    balance,
    libraryLoaded,
    actions,
  };
}

export type RootModel = ReturnType<typeof useRoot>;
