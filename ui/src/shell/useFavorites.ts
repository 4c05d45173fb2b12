// The favourite packages, kept in the settings as `favorites`.
import { useCallback } from 'react';
import type { CanvasEntry, Settings } from '../api/types';
import { useSettingsMember } from './useSettings';

export function favoritesOf(settings: Record<string, unknown>): string[] {
  return Array.isArray(settings.favorites) ? settings.favorites.filter((x): x is string => typeof x === 'string') : [];
}

export function useFavorites(setNotice: (text: string) => void) {
  const member = useSettingsMember<string[]>('favorites', [], 'Избранное не сохранено', setNotice);
  const { setValue, now, change } = member;

  /** The favourites of the settings read at start, when they name any. */
  const takeFrom = useCallback(
    (stored: Settings) => {
      if (Array.isArray(stored.favorites)) setValue(favoritesOf(stored));
    },
    [setValue],
  );

  const toggleFavorite = (p: CanvasEntry) => {
    const old = now();
    change(old.includes(p.id) ? old.filter((x) => x !== p.id) : [...old, p.id]);
  };

  return { favorites: member.value, takeFrom, now, toggleFavorite };
}
