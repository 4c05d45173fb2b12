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

export { CanvasEditor, type CanvasEditorProps } from '../editor/CanvasEditor';
export { StatsPanel, type StatsPanelProps } from './StatsPanel';
