// EditorBackend: the canvas editor's data adapter. Changes go to the daemon as agent tools over
// POST /api/tool/{name}; the canvas list and the opened canvas are read from the daemon's routes, the
// snapshots from the daemon's snapshot routes. Renaming a canvas has no daemon counterpart: it
// refuses, so that nothing the editor offers reports a change that did not happen.
import { apiDelete, apiGet, apiPost, callTool, seg } from '../../api/http';
import type { OpenedCanvas } from '../../api/types';
import { isObj } from '../../lib/objects';
import { applied, settingsPatch, type CanvasChange } from './change';
import { canvasNow, xy } from './canvasState';
import { rewriteCanvas, type Place, type Rewritten, type SettingsRule } from './canvasWriter';
import { loadedGraph, type GraphForm, type LoadedGraph } from './graph';
import { paletteEntry, type PaletteEntry } from './nodeCatalog';
import { configPatch, wantedGraph } from './replace';

export interface CanvasTab {
  id: string;
  name: string;
  enabled: boolean;
}

export const SYSTEM_CANVAS = 'routes';
/** The project id the editor passes along; the adapter does not use it. */
export const PROJECT = 'pexa-local';

// The current package and canvas, set by the agent view before the tab is shown.
let currentQac = 'cv_editor_base';
let currentCanvas = 'default';

/** Thrown by the operations the daemon cannot carry out. */
export class Unsupported extends Error {
  constructor(what: string) {
    super(`${what}: the daemon keeps no such operation`);
    this.name = 'Unsupported';
  }
}

export interface SnapshotEntry {
  id: string;
  name: string;
  updated_at?: string;
}

/** The daemon base address that an embedding host may set; empty when absent. */
async function pexaBase(): Promise<string> {
  const v = await window.__pexaBase;
  return typeof v === 'string' ? v : '';
}

async function getJson(path: string, failure: (status: number) => string): Promise<unknown> {
  const res = await fetch((await pexaBase()) + path);
  if (!res.ok) throw new Error(failure(res.status));
  return res.json();
}

const qacPath = (id: string) => `/api/ui/qacs/${seg(id)}`;

async function openCanvas(qac: string, canvas: string): Promise<OpenedCanvas> {
  return (await getJson(`${qacPath(qac)}/open?canvas=${seg(canvas)}`, (s) => `open HTTP ${s}`)) as OpenedCanvas;
}

const readPlace = ({ qac, canvas }: Place) => openCanvas(qac, canvas);

/** What a whole-canvas change or an undo did: the canvas before and after it, the settings it wrote. */
export type Replaced = Rewritten & { ok: true; nodeCount: number; edgeCount: number };

export const EditorBackend = {
  current: () => ({ qac: currentQac, canvas: currentCanvas }),

  setModuleQac(id: string): void {
    currentQac = id;
  },

  setCanvas(name: string): void {
    currentCanvas = name;
  },

  async modules(): Promise<PaletteEntry[]> {
    const list = await callTool<unknown>('list_fund_nodes', { qac_id: currentQac });
    return (Array.isArray(list) ? list : []).map(paletteEntry).filter((e): e is PaletteEntry => e !== null);
  },

  async listCanvases(_project: string): Promise<CanvasTab[]> {
    try {
      const names = await getJson(`${qacPath(currentQac)}/canvases`, (s) => `HTTP ${s}`);
      if (!Array.isArray(names)) throw new Error('not a list');
      return names.filter((n): n is string => typeof n === 'string').map((n) => ({ id: n, name: n, enabled: true }));
    } catch {
      return [{ id: 'default', name: 'default', enabled: true }];
    }
  },

  async createCanvas(_project: string, name: string): Promise<CanvasTab> {
    const id = name.toLowerCase();
    await callTool('create_canvas', { qac_id: currentQac, name: id });
    return { id, name, enabled: false };
  },

  async renameCanvas(_project: string, _id: string, _name: string): Promise<void> {
    throw new Unsupported('rename canvas');
  },

  // The tool takes the canvas as `name`; `id` stays for callers that read it.
  async deleteCanvas(_project: string, id: string): Promise<void> {
    await callTool('delete_canvas', { qac_id: currentQac, id, name: id });
  },

  /** `ref` is "{package}/{canvas}" or a canvas of the current package; the package becomes current. */
  async batchLoad(_project: string, ref: string): Promise<LoadedGraph> {
    const slash = ref.indexOf('/');
    const canvas = slash >= 0 ? ref.slice(slash + 1) : ref;
    if (slash >= 0) currentQac = ref.slice(0, slash);
    return loadedGraph(await openCanvas(currentQac, canvas));
  },

  async createNode(
    _project: string,
    canvas: string,
    path: string,
    position: { x: number; y: number },
    _data: Record<string, unknown>,
  ): Promise<{ id: string }> {
    const answer = await callTool<{ added?: unknown }>('add_node', {
      qac_id: currentQac,
      canvas,
      node_path: path,
      position: xy(position),
    });
    return { id: typeof answer?.added === 'string' ? answer.added : '' };
  },

  async createEdge(
    _project: string,
    canvas: string,
    source: string,
    target: string,
    sourcePort?: string | null,
    targetPort?: string | null,
  ): Promise<{ id: string }> {
    await callTool('connect', {
      qac_id: currentQac,
      canvas,
      from: [source, sourcePort || ''],
      to: [target, targetPort || ''],
    });
    return { id: `e${Date.now()}` };
  },

  async deleteNode(_project: string, canvas: string, nodeId: string): Promise<void> {
    await callTool('remove_node', { qac_id: currentQac, canvas, node_id: nodeId });
  },

  async deleteEdge(
    _project: string,
    canvas: string,
    edge: { source: string; target: string; sourceHandle?: string | null; targetHandle?: string | null },
  ): Promise<void> {
    await callTool('disconnect', {
      qac_id: currentQac,
      canvas,
      from: [edge.source, edge.sourceHandle || ''],
      to: [edge.target, edge.targetHandle || ''],
    });
  },

  async updatePosition(nodeId: string, x: number, y: number): Promise<void> {
    const canvas = currentCanvas;
    await callTool('set_positions', { qac_id: currentQac, canvas, positions: { [nodeId]: [x, y] } });
  },

  getSchema(_type: string): null {
    return null;
  },

  async getData(_project: string, _canvas: string, nodeId: string): Promise<Record<string, unknown>> {
    const answer = await callTool<{ config?: unknown }>('get_node_config', {
      qac_id: currentQac,
      canvas: currentCanvas,
      node_id: nodeId,
    });
    const config = answer?.config;
    return isObj(config) ? config : {};
  },

  async saveData(_project: string, nodeId: string, values: Record<string, unknown>): Promise<void> {
    await callTool('set_node_config', { qac_id: currentQac, canvas: currentCanvas, node_id: nodeId, patch: values });
  },

  /** The canvas `canvas` of the package `qac` as the daemon has it now. */
  readCanvas(qac: string, canvas: string): Promise<OpenedCanvas> {
    return openCanvas(qac, canvas);
  },

  /**
   * Makes the canvas the wanted graph through the editing tools, sending only the difference from the
   * canvas as it is now (an agent or another tab may have changed it since the editor read it), every
   * node's settings with it. A graph the canvas cannot hold (a node type the package lacks, two nodes of
   * one type, two edges into one input) is refused before the first call (GraphRefused); a call that
   * fails stops the rest (ReplaceFailed, saying what was done). `qac` is the canvas's package, the
   * current one unless named.
   */
  async replaceCanvas(
    _project: string,
    graph: GraphForm | unknown,
    canvas: string,
    { qac = currentQac }: { qac?: string } = {},
  ): Promise<Replaced> {
    const wanted = wantedGraph(graph);
    const now = canvasNow(await openCanvas(qac, canvas));
    const settings = new Map<string, SettingsRule>();
    for (const n of wanted.nodes) {
      const config = n.config;
      if (config) settings.set(n.type, (current) => ({ patch: configPatch(current, config), notes: [] }));
    }
    const done = await rewriteCanvas({ qac, canvas }, now, { wanted, settings }, readPlace);
    return { ok: true, nodeCount: wanted.nodes.length, edgeCount: wanted.edges.length, ...done };
  },

  /**
   * Applies a recorded change (or, inverted, takes it back) to the canvas as it is now: only what the
   * change did is done again or undone, what others changed meanwhile stays, and `notes` say what could
   * not be done.
   */
  async applyChange(change: CanvasChange, { qac, canvas }: Place): Promise<Rewritten> {
    const now = canvasNow(await openCanvas(qac, canvas));
    const target = applied(now, change);
    const settings = new Map<string, SettingsRule>();
    for (const [type, changes] of target.settings) settings.set(type, (current) => settingsPatch(current, changes));
    const done = await rewriteCanvas({ qac, canvas }, now, { wanted: target.wanted, settings }, readPlace);
    return { ...done, notes: [...target.notes, ...done.notes] };
  },

  /** Creates the package's snapshot `name`, or replaces the one of that name. */
  async saveSnapshot(_project: string, name: string, graph: GraphForm): Promise<SnapshotEntry> {
    return apiPost<SnapshotEntry>(`${qacPath(currentQac)}/snapshots`, { name, data: graph });
  },

  async deleteSnapshot(_project: string, id: string): Promise<void> {
    await apiDelete(`${qacPath(currentQac)}/snapshots/${seg(id)}`);
  },

  async applyPattern(): Promise<never> {
    throw new Unsupported('apply pattern');
  },

  async applyAssembly(): Promise<never> {
    throw new Unsupported('apply assembly');
  },

  /** The package's snapshots, newest first. */
  async listSnapshots(_project: string): Promise<SnapshotEntry[]> {
    const answer = await apiGet<{ snapshots?: unknown }>(`${qacPath(currentQac)}/snapshots`);
    return (Array.isArray(answer?.snapshots) ? answer.snapshots : [])
      .filter(isObj)
      .filter((s) => typeof s.id === 'string')
      .map((s) => ({
        id: s.id as string,
        name: typeof s.name === 'string' ? s.name : (s.id as string),
        updated_at: typeof s.updated_at === 'string' ? s.updated_at : undefined,
      }));
  },

  async listAssemblies(_project: string): Promise<unknown[]> {
    return [];
  },

  async getSnapshot(_project: string, id: string): Promise<{ data?: unknown } | null> {
    const answer = await apiGet<unknown>(`${qacPath(currentQac)}/snapshots/${seg(id)}`);
    return isObj(answer) ? answer : null;
  },
};
