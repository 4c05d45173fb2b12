// The chat, canvas and statistics tabs of AgentView, each with the inputs the shell gives it.
export { ChatPanel, type ChatPanelProps } from './ChatPanel';
export { CanvasEditor, type CanvasEditorProps } from '../editor/CanvasEditor';
export { StatsPanel, type StatsPanelProps } from './StatsPanel';
