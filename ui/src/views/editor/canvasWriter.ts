// Writes a canvas through the daemon's editing tools: from the canvas as just read to a wanted graph,
// only the steps that differ, then the settings and the entry points; the canvas is read once more at
// the end, so that the caller records and shows what really is on disk.
import { callTool } from '../../api/http';
import type { OpenedCanvas } from '../../api/types';
import { errorText } from '../../lib/errors';
import { isObj, type Obj } from '../../lib/objects';
import { canvasNow, sameJson, xy, type CanvasNow } from './canvasState';
import type { SettingChange } from './change';
import { describeStep, entryPointsAfter, planReplace, type WantedGraph } from './replace';

/** Where a canvas is: its package and its name. */
export interface Place {
  qac: string;
  canvas: string;
}

/** What a node's settings get, given them as they are now: a patch to merge, and what is left unwritten. */
export type SettingsRule = (current: Obj) => { patch: Obj | null; notes: string[] };

export interface Rewrite {
  wanted: WantedGraph;
  /** The settings to write, by node type. */
  settings: Map<string, SettingsRule>;
}

export interface Rewritten {
  /** The canvas the steps started from. */
  before: CanvasNow;
  /** The canvas read once every step was done. */
  after: OpenedCanvas;
  /** Every setting written, with its value before. */
  written: SettingChange[];
  /** What was left undone, and why. */
  notes: string[];
}

/** A rewrite that stopped part-way: what was done before the step that failed. */
export class ReplaceFailed extends Error {
  constructor(
    readonly done: string[],
    readonly failed: string,
    readonly reason: string,
    readonly before: CanvasNow,
    readonly written: SettingChange[],
  ) {
    super(`${failed}: ${reason}`);
    this.name = 'ReplaceFailed';
  }
}

/**
 * Makes the canvas `now` (as just read from `place`) the wanted graph. A graph the package cannot hold
 * (a node type its fund lacks) is refused before the first call (GraphRefused); a call that fails stops
 * the rest (ReplaceFailed). Settings of nodes already on the canvas are written first, so that a node
 * about to go still has its settings given back; those of nodes added are written once they are there.
 */
export async function rewriteCanvas(
  place: Place,
  now: CanvasNow,
  { wanted, settings }: Rewrite,
  readCanvas: (place: Place) => Promise<OpenedCanvas>,
): Promise<Rewritten> {
  const { qac, canvas } = place;
  // Node types to add are checked against the package's fund as it is now.
  const fund = async () => {
    const list = await callTool<unknown>('list_fund_nodes', { qac_id: qac });
    return new Set((Array.isArray(list) ? list : []).filter(isObj).map((e) => (typeof e.path === 'string' ? e.path : '')));
  };
  let steps = planReplace(now, wanted, null);
  if (steps.some((step) => step.kind === 'add')) steps = planReplace(now, wanted, await fund());

  const ids = new Map(now.nodes.map((n) => [n.type, n.id]));
  const idOf = (type: string) => ids.get(type) ?? type;
  const done: string[] = [];
  const written: SettingChange[] = [];
  const notes: string[] = [];
  const attempt = async <T>(what: string, call: () => Promise<T>): Promise<T> => {
    try {
      return await call();
    } catch (e) {
      throw new ReplaceFailed(done, what, errorText(e), now, written);
    }
  };
  const run = async <T>(what: string, call: () => Promise<T>): Promise<T> => {
    const answer = await attempt(what, call);
    done.push(what);
    return answer;
  };
  const on = { qac_id: qac, canvas };
  const writeSettings = async (type: string, id: string, current: Obj) => {
    const rule = settings.get(type);
    if (!rule) return;
    const { patch, notes: left } = rule(current);
    notes.push(...left);
    if (!patch) return;
    await run(`настройки ноды ${id}`, () => callTool('set_node_config', { ...on, node_id: id, patch }));
    for (const [key, to] of Object.entries(patch))
      written.push({ id, type, key, from: key in current ? current[key] : undefined, to });
  };

  for (const n of now.nodes) await writeSettings(n.type, n.id, n.config);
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

  // Nodes new to the canvas: their settings as the daemon has them once added.
  const newcomers = [...added].filter((type) => settings.has(type) && !now.nodes.some((n) => n.type === type));
  let entryPoints = entryPointsAfter(now, steps);
  if (newcomers.length > 0) {
    const read = canvasNow(await attempt('чтение канваса', () => readCanvas(place)));
    entryPoints = read.entryPoints;
    for (const type of newcomers) {
      const n = read.nodes.find((x) => x.type === type);
      if (n) await writeSettings(type, n.id, n.config);
    }
  }
  if (wanted.entryPoints !== null && !sameJson(entryPoints, wanted.entryPoints))
    await run('точки входа', () => callTool('set_entry_points', { ...on, entry_points: wanted.entryPoints }));
  const after = await attempt('чтение канваса', () => readCanvas(place));
  return { before: now, after, written, notes };
}
