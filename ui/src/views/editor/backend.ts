// EditorBackend: the canvas editor's data adapter. Changes go to the daemon as agent tools over
// POST /api/tool/{name}; the canvas list and the opened canvas are read from the daemon's routes.
// Operations without a daemon counterpart refuse, so that nothing the editor offers reports a change
// that did not happen.
import { callTool, seg } from '../../api/http';
import type { OpenedCanvas } from '../../api/types';
import { isObj } from '../../lib/objects';
import { loadedGraph, type GraphForm, type LoadedGraph } from './graph';
import { paletteEntry, type PaletteEntry } from './nodeCatalog';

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
const xy = (p: { x: number; y: number }) => [p.x, p.y];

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
    const opened = await getJson(`${qacPath(currentQac)}/open?canvas=${seg(canvas)}`, (s) => `open HTTP ${s}`);
    return loadedGraph(opened as OpenedCanvas);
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
    await callTool('set_positions', { qac_id: currentQac, canvas: currentCanvas, positions: { [nodeId]: [x, y] } });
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

  async replaceCanvas(_project: string, _graph: GraphForm | unknown, _canvas: string): Promise<never> {
    throw new Unsupported('replace canvas');
  },

  async saveSnapshot(_project: string, _name: string, _graph: GraphForm): Promise<never> {
    throw new Unsupported('save snapshot');
  },

  async deleteSnapshot(_project: string, _id: string): Promise<never> {
    throw new Unsupported('delete snapshot');
  },

  async applyPattern(): Promise<never> {
    throw new Unsupported('apply pattern');
  },

  async applyAssembly(): Promise<never> {
    throw new Unsupported('apply assembly');
  },

  async listSnapshots(_project: string): Promise<{ id: string; name: string; updated_at?: string }[]> {
    return [];
  },

  async listAssemblies(_project: string): Promise<unknown[]> {
    return [];
  },

  async getSnapshot(_project: string, _id: string): Promise<{ data?: unknown } | null> {
    return null;
  },
};
