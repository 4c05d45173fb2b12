// The chat, canvas and statistics tabs of AgentView, each with the inputs the shell gives it.

function Pending({ what }: { what: string }) {
  return <div className="qp-centred qp-muted">Раздел «{what}» появится позже</div>;
}

export { ChatPanel, type ChatPanelProps } from './ChatPanel';

export interface CanvasEditorProps {
  qacId: string;
  canvas: string;
}

export function CanvasEditor(_props: CanvasEditorProps) {
  return <Pending what="Канвас" />;
}

export interface StatsPanelProps {
  qacId: string;
  canvas: string;
}

export function StatsPanel(_props: StatsPanelProps) {
  return <Pending what="Статистика" />;
}
