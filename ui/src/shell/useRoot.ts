// The root's model: the hooks of each concern put together into the state and the actions that App
// and the library sidebar use. Each concern starts itself (its reads at start run in this order).
import { useCallback, useRef } from 'react';
import type { CanvasEntry } from '../api/types';
import { LAST_SELECTED_KEY, localSet } from '../lib/storage';
import { useAccount } from './useAccount';
import { useActivities } from './useActivities';
import { useDialogs } from './useDialogs';
import { useErrors } from './useErrors';
import { useFace } from './useFace';
import { useFavorites } from './useFavorites';
import { useHelp } from './useHelp';
import { useLabels } from './useLabels';
import { useLibrary } from './useLibrary';
import { useNotice } from './useNotice';
import { useSelection } from './useSelection';
import { useSettings } from './useSettings';
import { useVersion } from './useVersion';
import { useView, type Tab } from './useView';

export function useRoot() {
  const { notice, setNotice, clearNotice } = useNotice();
  const errors = useErrors();
  const dialogs = useDialogs();
  const face = useFace();
  // The library lets go of a canvas that the selection found gone; the library is made after it.
  const canvasGone = useRef<(p: CanvasEntry, canvas: string) => Promise<void>>(async () => {});
  const onCanvasGone = useCallback((p: CanvasEntry, canvas: string) => canvasGone.current(p, canvas), []);
  const selection = useSelection(face, errors.setPageError, onCanvasGone);
  const view = useView(selection.clear);
  const settings = useSettings(setNotice);
  const favorites = useFavorites(settings);
  const labels = useLabels(settings);
  const serverVersion = useVersion();
  const library = useLibrary({
    selection,
    setView: view.setView,
    userNavigated: view.userNavigated,
    favoritesNow: favorites.now,
    setNotice,
    setPageError: errors.setPageError,
  });
  canvasGone.current = library.actions.canvasGone;
  const activities = useActivities(setNotice);
  const helpHtml = useHelp();
  const account = useAccount(setNotice);

  const { selectPackage, selectCanvas, selectedNow, selectedCanvasNow } = selection;
  const actions = {
    selectPackage: (p: CanvasEntry) => {
      localSet(LAST_SELECTED_KEY, p.id);
      view.setView('agent');
      if (selectedNow()?.id !== p.id) void selectPackage(p);
    },
    selectCanvas: async (p: CanvasEntry, canvas: string) => {
      view.setView('agent');
      if (selectedNow()?.id !== p.id) await selectPackage(p);
      await selectCanvas(p, canvas);
    },
    ...activities.actions,
    ...library.actions,
    toggleFavorite: favorites.toggleFavorite,
    rename: labels.rename,
    openTab: async (p: CanvasEntry, canvas: string, t: Tab) => {
      view.setTab(t);
      if (selectedNow()?.id === p.id) {
        if (selectedCanvasNow() !== canvas) await selectCanvas(p, canvas);
      } else {
        await selectPackage(p);
        await selectCanvas(p, canvas);
      }
    },
    market: () => view.open('market'),
    settings: () => view.open('settings'),
    help: () => view.open('help'),
    add: dialogs.openAdd,
    closeAdd: dialogs.closeAdd,
    ...account.actions,
    /** After an import from the add-agent dialog: it closes, the library is read again. */
    imported: async (text: string) => {
      dialogs.closeAdd();
      await library.actions.imported(text);
    },
    clearNotice,
    setNotice,
    setTab: view.setTab,
    setPageError: errors.setPageError,
    setReportSent: errors.setReportSent,
    changeSettings: settings.changeSettings,
  };

  return {
    packages: library.packages,
    selected: selection.selected,
    canvases: selection.canvases,
    selectedCanvas: selection.selectedCanvas,
    view: view.view,
    tab: view.tab,
    favorites: favorites.favorites,
    labels: labels.labels,
    settings: settings.settings,
    activities: activities.activities,
    opened: selection.opened,
    openFailed: selection.openFailed,
    face: face.face,
    facePending: face.facePending,
    helpHtml,
    pageError: errors.pageError,
    reportSent: errors.reportSent,
    addOpen: dialogs.addOpen,
    notice,
    serverVersion,
    auth: account.auth,
    balance: account.balance,
    libraryLoaded: library.libraryLoaded,
    canvasChange: library.canvasChange,
    actions,
  };
}

export type RootModel = ReturnType<typeof useRoot>;
