// The favourite packages, kept in the settings as `favorites`.
import { useMemo } from 'react';
import type { CanvasEntry } from '../api/types';
import type { SettingsModel } from './useSettings';

export function favoritesOf(settings: Record<string, unknown>): string[] {
  return Array.isArray(settings.favorites) ? settings.favorites.filter((x): x is string => typeof x === 'string') : [];
}

export function useFavorites({ settings, settingsNow, changeSettings }: SettingsModel) {
  const stored = settings.favorites;
  const favorites = useMemo(() => favoritesOf({ favorites: stored }), [stored]);
  const now = () => favoritesOf(settingsNow());

  const toggleFavorite = (p: CanvasEntry) => {
    const old = now();
    changeSettings({ favorites: old.includes(p.id) ? old.filter((x) => x !== p.id) : [...old, p.id] }, 'Избранное не сохранено');
  };

  return { favorites, now, toggleFavorite };
}
