// Replacing a whole canvas (import, "Новый", a snapshot, and the canvas an undo or redo leads to) with
// the daemon's editing tools: the wanted graph is compared with the canvas as the daemon has it, and only
// the difference is sent, in an order that leaves the manifest as it was when the wanted graph was taken:
// nodes and edges in the same order, positions as they were. Nodes are matched by their type.
import { isObj, type Obj } from '../../lib/objects';
import { edgeKey, pointOf, samePoint, sameJson, typedEdges, xy, type CanvasNow, type Point, type TypedEdge } from './canvasState';
import { plainEntryPoint } from './graph';

export interface WantedNode {
  id: string;
  type: string;
  position: Point | null;
  config: Obj | null;
}

export interface WantedGraph {
  nodes: WantedNode[];
  edges: TypedEdge[];
  /** None when the graph does not say (the canvas keeps its own). */
  entryPoints: Obj[] | null;
}

/** A step of a replacement, in terms the daemon's tools take once node types are resolved to ids. */
export type Step =
  | { kind: 'remove'; nodeId: string }
  | { kind: 'disconnect'; from: [string, string]; to: [string, string] }
  | { kind: 'add'; type: string; position: Point | null }
  | { kind: 'connect'; edge: TypedEdge }
  | { kind: 'positions'; positions: Record<string, [number, number]> };

/** A replacement that cannot start: nothing was changed. */
export class GraphRefused extends Error {}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/**
 * A graph form (as exports and snapshots hold it) read for a replacement; refused with
 * the reason when it is none, or when the canvas could not hold it.
 */
export function wantedGraph(form: unknown): WantedGraph {
  if (!isObj(form) || !Array.isArray(form.nodes)) throw new GraphRefused('это не граф канваса: нет списка nodes');
  const nodes: WantedNode[] = [];
  const typeOfId = new Map<string, string>();
  const seen = new Set<string>();
  form.nodes.forEach((raw, i) => {
    const n = isObj(raw) ? raw : {};
    const type = text(n.type);
    if (!type) throw new GraphRefused(`у ноды №${i + 1} нет типа`);
    if (seen.has(type)) throw new GraphRefused(`нода типа «${type}» встречается дважды, а в канвасе может быть одна`);
    seen.add(type);
    const id = text(n.id) || type;
    typeOfId.set(id, type);
    const data = isObj(n.data) ? n.data : {};
    nodes.push({ id, type, position: pointOf(n.position), config: isObj(data.config) ? data.config : null });
  });
  const rawEdges = form.edges === undefined ? [] : form.edges;
  if (!Array.isArray(rawEdges)) throw new GraphRefused('это не граф канваса: edges не список');
  const inputs = new Set<string>();
  const edges = rawEdges.map((raw, i) => {
    const e = isObj(raw) ? raw : {};
    const end = (id: unknown) => {
      const type = typeOfId.get(text(id));
      if (type === undefined) throw new GraphRefused(`связь №${i + 1} ведёт к ноде «${text(id)}», которой нет в графе`);
      return type;
    };
    const edge = { source: end(e.sourceId), sourcePort: text(e.sourcePort), target: end(e.targetId), targetPort: text(e.targetPort) };
    const input = `${edge.target}.${edge.targetPort}`;
    if (inputs.has(input)) throw new GraphRefused(`во вход ${input} входят две связи, а вход принимает одну`);
    inputs.add(input);
    return edge;
  });
  const entryPoints = Array.isArray(form.entryPoints) ? form.entryPoints.filter(isObj).map(plainEntryPoint) : null;
  return { nodes, edges, entryPoints };
}

/**
 * How many tool calls more than needed for the graph alone a replacement may spend on giving nodes and
 * edges back their place in the manifest (whose order decides the order nodes run in where edges
 * leave it open). On a small canvas that is always done; on a large one, putting back a node deleted
 * from the middle would take every node and edge after it off and back, hundreds of calls: what is put
 * back then goes to the end of its list.
 */
export const ORDER_BUDGET = 24;

interface Plan {
  kept: Set<string>;
  steps: Step[];
}

/** The canvas's edges between nodes of `kept` types, with their types. */
function edgesBetween(now: CanvasNow, kept: ReadonlySet<string>) {
  return typedEdges(now).filter((e) => kept.has(e.typed.source) && kept.has(e.typed.target));
}

/**
 * Nodes past the longest start of the wanted order that the canvas already has in that order are
 * removed (with their edges) and added again in the wanted order, as add_node appends; edges likewise.
 */
function inOrder(now: CanvasNow, wanted: WantedGraph): Plan {
  const nowIndex = new Map(now.nodes.map((n, i) => [n.type, i]));
  let k = 0;
  for (let last = -1; k < wanted.nodes.length; k++) {
    const at = nowIndex.get(wanted.nodes[k].type);
    if (at === undefined || at < last) break;
    last = at;
  }
  const kept = new Set(wanted.nodes.slice(0, k).map((n) => n.type));
  const steps: Step[] = [];
  for (const n of now.nodes) if (!kept.has(n.type)) steps.push({ kind: 'remove', nodeId: n.id });
  const left = edgesBetween(now, kept);
  const leftIndex = new Map(left.map((e, i) => [edgeKey(e.typed), i]));
  let m = 0;
  const keptEdges = new Set<number>();
  for (let last = -1; m < wanted.edges.length; m++) {
    const at = leftIndex.get(edgeKey(wanted.edges[m]));
    if (at === undefined || at < last) break;
    keptEdges.add(at);
    last = at;
  }
  left.forEach((e, i) => {
    if (!keptEdges.has(i)) steps.push({ kind: 'disconnect', from: e.raw.from, to: e.raw.to });
  });
  for (const n of wanted.nodes.slice(k)) steps.push({ kind: 'add', type: n.type, position: n.position });
  for (const e of wanted.edges.slice(m)) steps.push({ kind: 'connect', edge: e });
  return { kept, steps };
}

/** Only what differs: nodes and edges missing are appended, the others stay where they are. */
function appended(now: CanvasNow, wanted: WantedGraph): Plan {
  const wantedTypes = new Set(wanted.nodes.map((n) => n.type));
  const nowTypes = new Set(now.nodes.map((n) => n.type));
  const kept = new Set([...wantedTypes].filter((t) => nowTypes.has(t)));
  const steps: Step[] = [];
  for (const n of now.nodes) if (!kept.has(n.type)) steps.push({ kind: 'remove', nodeId: n.id });
  const wantedEdges = new Set(wanted.edges.map(edgeKey));
  const left = edgesBetween(now, kept);
  const leftKeys = new Set(left.map((e) => edgeKey(e.typed)));
  for (const e of left) if (!wantedEdges.has(edgeKey(e.typed))) steps.push({ kind: 'disconnect', from: e.raw.from, to: e.raw.to });
  for (const n of wanted.nodes) if (!kept.has(n.type)) steps.push({ kind: 'add', type: n.type, position: n.position });
  for (const e of wanted.edges) if (!leftKeys.has(edgeKey(e))) steps.push({ kind: 'connect', edge: e });
  return { kept, steps };
}

/**
 * The steps that turn the canvas into the wanted graph, in the manifest's order unless that costs more
 * than ORDER_BUDGET calls; then the positions of the nodes kept. With a fund, types that must be added
 * but the fund lacks are refused by name before any step.
 */
export function planReplace(now: CanvasNow, wanted: WantedGraph, fund: ReadonlySet<string> | null): Step[] {
  const exact = inOrder(now, wanted);
  const cheap = appended(now, wanted);
  const { kept, steps } = exact.steps.length - cheap.steps.length <= ORDER_BUDGET ? exact : cheap;
  if (fund) {
    const missing = steps.flatMap((s) => (s.kind === 'add' && !fund.has(s.type) ? [s.type] : []));
    if (missing.length > 0)
      throw new GraphRefused(`в пакете нет ${missing.length === 1 ? 'типа ноды' : 'типов нод'}: ${missing.join(', ')}`);
  }
  const positions: Record<string, [number, number]> = {};
  const nowByType = new Map(now.nodes.map((n) => [n.type, n]));
  for (const n of wanted.nodes) {
    const current = nowByType.get(n.type);
    if (!kept.has(n.type) || !current || !n.position) continue;
    if (!samePoint(current.position, n.position)) positions[current.id] = xy(n.position);
  }
  if (Object.keys(positions).length > 0) steps.push({ kind: 'positions', positions });
  return steps;
}

/**
 * The entry points the canvas keeps once `steps` ran: remove_node drops every entry point that no
 * remaining node serves (an input port of that name); adding nodes and edges changes none.
 */
export function entryPointsAfter(now: CanvasNow, steps: Step[]): Obj[] {
  const removed = new Set(steps.flatMap((s) => (s.kind === 'remove' ? [s.nodeId] : [])));
  if (removed.size === 0) return now.entryPoints;
  const served = new Set(now.nodes.filter((n) => !removed.has(n.id)).flatMap((n) => n.inputs));
  return now.entryPoints.filter((e) => typeof e.port === 'string' && served.has(e.port));
}

/**
 * The members of `wanted` that differ from `current`: the patch that set_node_config merges. Members
 * the wanted settings lack stay as they are (a merge cannot remove them).
 */
export function configPatch(current: Obj, wanted: Obj): Obj | null {
  const patch: Obj = {};
  for (const [k, v] of Object.entries(wanted)) if (!(k in current) || !sameJson(current[k], v)) patch[k] = v;
  return Object.keys(patch).length > 0 ? patch : null;
}

/** How a step reads in a report of what was done and what failed. */
export function describeStep(step: Step, ids: ReadonlyMap<string, string>): string {
  const id = (type: string) => ids.get(type) ?? type;
  switch (step.kind) {
    case 'remove':
      return `удаление ноды ${step.nodeId}`;
    case 'disconnect':
      return `удаление связи ${step.from.join('.')} → ${step.to.join('.')}`;
    case 'add':
      return `добавление ноды ${step.type}`;
    case 'connect':
      return `связь ${id(step.edge.source)}.${step.edge.sourcePort} → ${id(step.edge.target)}.${step.edge.targetPort}`;
    case 'positions':
      return `позиции нод (${Object.keys(step.positions).length})`;
  }
}
