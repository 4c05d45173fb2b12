// The settings page (view "settings"). The shell hands it the settings, the daemon's version and a
// change callback that shows a change at once and writes the changed keys.
import type { Settings } from '../api/types';

export interface SettingsViewProps {
  settings: Settings;
  serverVersion: string | null;
  onChange: (changed: Settings) => void;
}

export function SettingsView(_props: SettingsViewProps) {
  return (
    <div className="qp-page" data-testid="settings-view">
      <h1 className="qp-page-title">Настройки</h1>
      <div className="qp-muted">Изменения сохраняются сразу</div>
    </div>
  );
}
