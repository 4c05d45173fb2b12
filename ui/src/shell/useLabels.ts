// The names the user gave packages, kept in the settings as `qac_labels`.
import { useCallback } from 'react';
import type { CanvasEntry, Settings } from '../api/types';
import { isObj } from '../lib/objects';
import { useSettingsMember } from './useSettings';

export function useLabels(setNotice: (text: string) => void) {
  const member = useSettingsMember<Record<string, string>>('qac_labels', {}, 'Имя не сохранено', setNotice);
  const { setValue, now, change } = member;

  /** The labels of the settings read at start, when they hold any. */
  const takeFrom = useCallback(
    (stored: Settings) => {
      if (isObj(stored.qac_labels)) setValue(stored.qac_labels as Record<string, string>);
    },
    [setValue],
  );

  const rename = (p: CanvasEntry) => {
    const answer = window.prompt('Новое имя QAC', now()[p.id] ?? p.title);
    const name = answer?.trim();
    if (!name) return;
    change({ ...now(), [p.id]: name });
  };

  return { labels: member.value, takeFrom, rename };
}
