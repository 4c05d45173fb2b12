// Records the front end reads from the daemon and the desktop commands.

export interface CanvasEntry {
  id: string;
  title: string;
  version: string;
  dir: string;
  has_icon: boolean;
}

export interface NodeRun {
  node_id: string;
  outputs: Record<string, unknown>;
  error: string | null;
}

export interface OpenedNode {
  decl: Record<string, unknown>;
  details: Record<string, unknown> & { id?: string; config?: Record<string, unknown> };
}

export interface OpenedCanvas {
  install: unknown;
  nodes: OpenedNode[];
  package: {
    id?: string;
    title?: string;
    entry_points?: { port: string; type?: string; description?: string }[];
    graph?: { nodes?: unknown[]; edges?: unknown[] };
    [key: string]: unknown;
  };
}

/** Package id → canvas name → switched on. */
export type ActivityMap = Record<string, Record<string, boolean>>;

export interface ProgressEvent {
  package_id: string;
  node_id: string;
  node_label: string;
  index: number;
  total: number;
  phase: string;
  started_at?: number;
}

export interface ChatSummary {
  id: string;
  title?: string;
  pinned?: boolean;
}

export interface ChatSession extends ChatSummary {
  messages: { role: string; text: string; ts?: number }[];
}

export interface DownloadProgress {
  phase: string;
  bytes: number;
  total: number;
  qac_id: string | null;
  error: string | null;
  warm_completed: number;
  warm_total: number;
  current_node: string | null;
}

export interface SystemStatus {
  daemon_running: boolean;
  agents_active: number;
  agents_total: number;
  port: number;
}

export interface AccountStatus {
  logged_in: boolean;
  email: string | null;
}

/** A marketplace answer: the HTTP status and the body text. */
export type MarketAnswer = [number, string];

export type Settings = Record<string, unknown>;
