// What the editor knows about node types: their categories, the table of known types with icon, colour
// and label, the port-type colours, and the palette entry built from one `list_fund_nodes` item.
import { isObj } from '../../lib/objects';

export interface Port {
  name: string;
  type?: string;
  label?: string;
}

export interface Ports {
  inputs: Port[];
  outputs: Port[];
}

export interface PaletteEntry {
  name: string;
  type: string;
  version: string;
  label: string;
  icon: string;
  color: string;
  description?: string;
  category: string;
  ports: Ports;
  contextMenu: { id: 'settings' | 'delete'; label: string }[];
}

export const FALLBACK_COLOUR = '#888888';

/** Categories in order of their prefixes: the first matching prefix wins. */
const CATEGORIES: { id: string; icon: string; prefixes: string[] }[] = [
  { id: 'core', icon: 'Bot', prefixes: ['n_chat', 'n_role', 'n_history', 'n_resonance', 'n_state', 'n_decision'] },
  { id: 'data', icon: 'Zap', prefixes: ['n_provider', 'n_rag', 'n_transcription'] },
  { id: 'cog', icon: 'BookOpen', prefixes: ['n_harmonics', 'n_cognitive'] },
  { id: 'tools', icon: 'Wrench', prefixes: ['n_files', 'n_compute', 'n_template', 'n_tool'] },
  { id: 'connect', icon: 'Radio', prefixes: ['n_channel', 'n_portal', 'n_relay', 'n_subagent'] },
  {
    id: 'infra',
    icon: 'Server',
    prefixes: ['n_mcp', 'n_security', 'n_quota', 'n_plugin', 'n_cloud', 'n_data_sink', 'n_http'],
  },
];
const OTHER = { id: 'other', icon: 'Puzzle' };

/** Known node types: icon text, colour and label. */
export const NODE_TYPES: Record<string, { icon: string; color: string; label: string }> = {
  n_channel: { icon: '📡', color: '#FF9800', label: 'Channel' },
  n_chat: { icon: 'MessageCircle', color: '#22C55E', label: 'Chat' },
  n_chat_history: { icon: '💾', color: '#FF9800', label: 'Chat History' },
  n_kelvatra: { icon: 'Telescope', color: '#A855F7', label: 'Kelvatra' },
  n_function: { icon: 'Puzzle', color: '#888888', label: 'function' },
  n_mcp: { icon: '🔌', color: '#607D8B', label: 'MCP' },
  n_minecraft: { icon: '⛏️', color: '#7cb342', label: 'Minecraft' },
  n_object: { icon: '🤖', color: '#5C6BC0', label: 'Субагент' },
  n_openwebui: { icon: '🌐', color: '#10A37F', label: 'Open WebUI фронт' },
  n_organization: { icon: '🏢', color: '#4A90D9', label: 'Организация' },
  n_portal: { icon: 'ArrowLeftRight', color: '#8B5CF6', label: 'Портал' },
  n_portal_in: { icon: 'ArrowDownToCircle', color: '#3B82F6', label: 'Portal In' },
  n_portal_out: { icon: 'ArrowUpFromCircle', color: '#3B82F6', label: 'Portal Out' },
  n_provider_embed: { icon: '🔬', color: '#40E0D0', label: 'Embedding Provider' },
  n_provider_llm: { icon: '🔌', color: '#4CAF50', label: 'LLM Provider' },
  n_relay: { icon: 'Route', color: '#5C6BC0', label: 'Мост к роли' },
  n_role: { icon: '🎭', color: '#2196F3', label: 'Role' },
  n_security: { icon: '🛡️', color: '#E67E22', label: 'Безопасность' },
  n_string: { icon: 'Microphone', color: '#7CFC00', label: 'Транскрипция' },
};

/** Handle and edge colours by port type. */
export const PORT_COLOURS: Record<string, string> = {
  TXT: '#22C55E',
  PROMPT: '#FF8C00',
  EMBED: '#40E0D0',
  AUDIO: '#7CFC00',
  HARMONICS: '#9370DB',
  TOOLS: '#888888',
  SECURITY: '#EAB308',
};

export function portColour(type: string | undefined): string {
  return (type !== undefined && Object.prototype.hasOwnProperty.call(PORT_COLOURS, type) && PORT_COLOURS[type]) || FALLBACK_COLOUR;
}

export function categoryOf(path: string): { id: string; icon: string } {
  return CATEGORIES.find((c) => c.prefixes.some((p) => path.startsWith(p))) ?? OTHER;
}

/** "tools" reads "Инструменты"; every other category its id with a capital first letter. */
export function categoryLabel(id: string): string {
  return id === 'tools' ? 'Инструменты' : id.charAt(0).toUpperCase() + id.slice(1);
}

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

/** Ports of a declaration or fund item: the name is the port's `port`, else its `name`. */
export function portsOf(list: unknown): Port[] {
  if (!Array.isArray(list)) return [];
  const out: Port[] = [];
  for (const p of list) {
    if (!isObj(p)) continue;
    const port: Port = { name: text(p.port) ?? text(p.name) ?? '' };
    if (text(p.type) !== undefined) port.type = text(p.type);
    if (text(p.label) !== undefined) port.label = text(p.label);
    out.push(port);
  }
  return out;
}

export const NODE_MENU = [
  { id: 'settings' as const, label: 'Настройки' },
  { id: 'delete' as const, label: 'Удалить' },
];

/** The palette entry of one node type as `list_fund_nodes` reports it. */
export function paletteEntry(item: unknown): PaletteEntry | null {
  if (!isObj(item) || typeof item.path !== 'string') return null;
  const path = item.path;
  const known = Object.prototype.hasOwnProperty.call(NODE_TYPES, path) ? NODE_TYPES[path] : undefined;
  const category = categoryOf(path);
  const entry: PaletteEntry = {
    name: path,
    type: path,
    version: '1.0',
    label: known?.label || text(item.label) || path,
    icon: known?.icon ?? category.icon ?? 'Puzzle',
    color: known?.color ?? FALLBACK_COLOUR,
    category: category.id,
    ports: { inputs: portsOf(item.inputs), outputs: portsOf(item.outputs) },
    contextMenu: NODE_MENU,
  };
  if (known) entry.description = known.label;
  return entry;
}

/** The palette's categories, sorted by id, each with its types sorted by label (Russian collation). */
export function paletteGroups(entries: PaletteEntry[]): { id: string; entries: PaletteEntry[] }[] {
  const byId = new Map<string, PaletteEntry[]>();
  for (const e of entries) {
    const list = byId.get(e.category) ?? [];
    list.push(e);
    byId.set(e.category, list);
  }
  const collator = new Intl.Collator('ru');
  return [...byId.keys()]
    .sort()
    .map((id) => ({ id, entries: [...byId.get(id)!].sort((a, b) => collator.compare(a.label, b.label)) }));
}

/** The groups whose types have labels containing the search text (trimmed, lower case). */
export function searchGroups(groups: ReturnType<typeof paletteGroups>, search: string) {
  const q = search.trim().toLowerCase();
  return groups
    .map((g) => ({ id: g.id, entries: g.entries.filter((e) => e.label.toLowerCase().includes(q)) }))
    .filter((g) => g.entries.length > 0);
}
