// The names the user gave packages, kept in the settings as `qac_labels`.
import type { CanvasEntry } from '../api/types';
import { isObj } from '../lib/objects';
import type { SettingsModel } from './useSettings';

const NO_LABELS: Record<string, string> = {};
const labelsOf = (settings: Record<string, unknown>) =>
  isObj(settings.qac_labels) ? (settings.qac_labels as Record<string, string>) : NO_LABELS;

export function useLabels({ settings, settingsNow, changeSettings }: SettingsModel) {
  const rename = (p: CanvasEntry) => {
    const now = labelsOf(settingsNow());
    const answer = window.prompt('Новое имя QAC', now[p.id] ?? p.title);
    const name = answer?.trim();
    if (!name) return;
    changeSettings({ qac_labels: { ...now, [p.id]: name } }, 'Имя не сохранено');
  };

  return { labels: labelsOf(settings), rename };
}
