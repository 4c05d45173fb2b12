// The chat, canvas and statistics tabs of AgentView, each with the inputs the shell gives it.

function Pending({ what }: { what: string }) {
  return <div className="qp-centred qp-muted">Раздел «{what}» появится позже</div>;
}

export interface ChatPanelProps {
  qacId: string;
  canvas: string;
  entryPort: string;
}

export function ChatPanel(_props: ChatPanelProps) {
  return <Pending what="Чат" />;
}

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
