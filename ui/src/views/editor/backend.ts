// EditorBackend: the canvas editor's data adapter. Changes go to the daemon as agent tools over
// POST /api/tool/{name}; the canvas list and the opened canvas are read from the daemon's routes, the
// snapshots from the daemon's snapshot routes. Renaming a canvas has no daemon counterpart: it
// refuses, so that nothing the editor offers reports a change that did not happen.
import { apiDelete, apiGet, apiPost, callTool, seg } from '../../api/http';
import type { OpenedCanvas } from '../../api/types';
import { errorText } from '../../lib/errors';
import { isObj, type Obj } from '../../lib/objects';
import { loadedGraph, type GraphForm, type LoadedGraph } from './graph';
import { paletteEntry, type PaletteEntry } from './nodeCatalog';
import {
  canvasNow,
  configPatch,
  describeStep,
  entryPointsAfter,
  planReplace,
  sameJson,
  wantedGraph,
  type CanvasNow,
} from './replace';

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

/** A replacement that stopped part-way: what was done before the step that failed. */
export class ReplaceFailed extends Error {
  constructor(
    readonly done: string[],
    readonly failed: string,
    readonly reason: string,
  ) {
    super(`${failed}: ${reason}`);
    this.name = 'ReplaceFailed';
  }
}

/** Whose settings a replacement gives back: every node's, or none (the graph alone). */
export type SettingsOf = 'every node' | 'none';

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
const xy = (p: { x: number; y: number }) => [p.x, p.y];

async function openCanvas(qac: string, canvas: string): Promise<OpenedCanvas> {
  return (await getJson(`${qacPath(qac)}/open?canvas=${seg(canvas)}`, (s) => `open HTTP ${s}`)) as OpenedCanvas;
}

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

  /**
   * Makes the canvas the wanted graph through the editing tools, sending only the difference. A graph
   * the canvas cannot hold (a node type the package lacks, two nodes of one type, two edges into one
   * input) is refused before the first call (GraphRefused); a call that fails stops the rest
   * (ReplaceFailed, saying what was done). `graph` is the canvas when its last step was to read it.
   * `settings` says whose settings the graph's give back: every node's (an import, a snapshot), or none
   * (undo and redo: a node's settings stay on disk while it is off the canvas, and may have been saved
   * since). `qac` is the canvas's package, the current one unless named.
   */
  async replaceCanvas(
    _project: string,
    graph: GraphForm | unknown,
    canvas: string,
    { settings = 'every node', qac = currentQac }: { settings?: SettingsOf; qac?: string } = {},
  ): Promise<{ ok: true; nodeCount: number; edgeCount: number; graph?: LoadedGraph }> {
    const wanted = wantedGraph(graph);
    // The canvas as it is now, not as the editor last showed it: an agent or another tab may have
    // changed it since, and the difference sent must make it exactly the wanted graph.
    const now = canvasNow(await openCanvas(qac, canvas));
    // Node types to add are checked against the package's fund as it is now.
    const fund = async () => {
      const list = await callTool<unknown>('list_fund_nodes', { qac_id: qac });
      return new Set((Array.isArray(list) ? list : []).filter(isObj).map((e) => (typeof e.path === 'string' ? e.path : '')));
    };
    let steps = planReplace(now, wanted, null);
    if (steps.some((step) => step.kind === 'add')) steps = planReplace(now, wanted, await fund());
    const ids = new Map(now.nodes.map((n) => [n.type, n.id]));
    const done: string[] = [];
    // The canvas read after the steps, while no call has changed it since.
    let readLast: OpenedCanvas | null = null;
    const run = async <T>(what: string, call: () => Promise<T>): Promise<T> => {
      readLast = null;
      let answer: T;
      try {
        answer = await call();
      } catch (e) {
        throw new ReplaceFailed(done, what, errorText(e));
      }
      done.push(what);
      return answer;
    };
    const on = { qac_id: qac, canvas };
    const idOf = (type: string) => ids.get(type) ?? type;
    const added = new Set<string>();
    for (const step of steps) {
      const what = describeStep(step, ids);
      switch (step.kind) {
        case 'remove':
          await run(what, () => callTool('remove_node', { ...on, node_id: step.nodeId }));
          break;
        case 'disconnect':
          await run(what, () => callTool('disconnect', { ...on, from: step.from, to: step.to }));
          break;
        case 'add': {
          const args: Obj = { ...on, node_path: step.type };
          if (step.position) args.position = xy(step.position);
          const answer = await run(what, () => callTool<{ added?: unknown }>('add_node', args));
          if (typeof answer?.added === 'string') ids.set(step.type, answer.added);
          added.add(step.type);
          break;
        }
        case 'connect': {
          const e = step.edge;
          await run(what, () =>
            callTool('connect', { ...on, from: [idOf(e.source), e.sourcePort], to: [idOf(e.target), e.targetPort] }),
          );
          break;
        }
        case 'positions':
          await run(what, () => callTool('set_positions', { ...on, positions: step.positions }));
          break;
      }
    }
    // Settings and entry points: the settings of added nodes are read back; those of the others and the
    // entry points follow from the canvas as read and the steps.
    const settled = settings === 'every node' ? wanted.nodes.filter((n) => n.config !== null) : [];
    let after: CanvasNow = { ...now, entryPoints: entryPointsAfter(now, steps) };
    if (settled.some((n) => added.has(n.type))) {
      try {
        readLast = await openCanvas(qac, canvas);
        after = canvasNow(readLast);
      } catch (e) {
        throw new ReplaceFailed(done, 'чтение канваса', errorText(e));
      }
    }
    for (const n of settled) {
      const current = after.nodes.find((c) => c.type === n.type);
      const patch = current && n.config ? configPatch(current.config, n.config) : null;
      if (current && patch)
        await run(`настройки ноды ${current.id}`, () => callTool('set_node_config', { ...on, node_id: current.id, patch }));
    }
    if (wanted.entryPoints !== null && !sameJson(after.entryPoints, wanted.entryPoints))
      await run('точки входа', () => callTool('set_entry_points', { ...on, entry_points: wanted.entryPoints }));
    // A read that no call followed is the canvas as it now is: the editor shows it without reading again.
    const last: OpenedCanvas | null = readLast;
    const result = { ok: true as const, nodeCount: wanted.nodes.length, edgeCount: wanted.edges.length };
    return last ? { ...result, graph: loadedGraph(last) } : result;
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
