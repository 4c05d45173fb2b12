// The main area while a package is selected: the tab header, the autostart switch and the start
// button, and the current tab's body for the selected package and canvas.
import type { ActivityMap, CanvasEntry, OpenedCanvas } from '../../api/types';
import type { CanvasChange } from '../../shell/useLibrary';
import { Switch } from '../../shell/Switch';
import type { Tab } from '../../shell/useView';
import { CoverPage } from './CoverPage';
import { CanvasEditor, ChatPanel, StatsPanel } from './tabs';

export interface AgentViewProps {
  qac: CanvasEntry;
  canvas: string | null;
  tab: Tab;
  activities: ActivityMap;
  opened: OpenedCanvas | null;
  face: string | null;
  facePending: boolean;
  /** The open canvas's entry port for the chat; null while the canvas is being opened. */
  entryPort: string | null;
  onTab: (tab: Tab) => void;
  onSwitch: (canvas: string) => void;
  /** The last change the library made to a package's canvases. */
  canvasChange: CanvasChange | null;
  /** The editor made or removed a canvas of the package. */
  onCanvasesChanged: () => void;
}

export const TABS: { id: Tab; label: string }[] = [
  { id: 'cover', label: 'Обложка' },
  { id: 'chat', label: 'Чат' },
  { id: 'canvas', label: 'Канвас' },
  { id: 'stats', label: 'Статистика' },
];

export function AgentView(props: AgentViewProps) {
  const canvas = props.canvas ?? 'default';
  const on = props.activities[props.qac.id]?.[canvas] === true;
  return (
    <div className="qp-agent" data-testid="agent-view">
      <div className="qp-agent-header">
        <div className="qp-tabs" role="tablist">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={props.tab === t.id}
              className={`qp-tab${props.tab === t.id ? ' active' : ''}`}
              onClick={() => props.onTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <div className="qp-agent-actions">
          <label className="qp-autostart">
            <Switch small on={on} title={on ? 'включен' : 'выключен'} onToggle={() => props.onSwitch(canvas)} />
            <span>запуск при старте</span>
          </label>
          <button type="button" className="qp-button green" onClick={() => props.onSwitch(canvas)}>
            ● Запуск
          </button>
        </div>
      </div>
      <div className="qp-agent-body">
        {props.tab === 'cover' && (
          <CoverPage qac={props.qac} canvas={canvas} face={props.face} facePending={props.facePending} />
        )}
        {/* The port names the conversation: a provisional one would drop what is sent before the canvas opens. */}
        {props.tab === 'chat' && props.entryPort !== null && (
          <ChatPanel qacId={props.qac.id} canvas={canvas} entryPort={props.entryPort} />
        )}
        {props.tab === 'canvas' && (
          <CanvasEditor
            qacId={props.qac.id}
            canvas={canvas}
            canvasChange={props.canvasChange}
            onCanvasesChanged={props.onCanvasesChanged}
          />
        )}
        {props.tab === 'stats' && <StatsPanel qacId={props.qac.id} canvas={canvas} />}
      </div>
    </div>
  );
}
