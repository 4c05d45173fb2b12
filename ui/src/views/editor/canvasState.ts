// A canvas as the daemon has it: its nodes in manifest order with their types, positions, settings and
// input ports, its edges and its entry points. Undo entries and replacements are worked out on it, never
// on what the screen shows: the graph library applies new nodes only at its next render.
import type { OpenedCanvas } from '../../api/types';
import { isObj, type Obj } from '../../lib/objects';
import { nodeTypeOf, plainEntryPoint } from './graph';

export interface Point {
  x: number;
  y: number;
}

export interface NodeNow {
  id: string;
  type: string;
  /** Where the node is drawn: its reference's own position, else its declaration's. */
  position: Point | null;
  /** The position the reference itself states, which a node put back gets again; none when it states none. */
  placed: Point | null;
  config: Obj;
  /** The input ports of the node's declaration, which decide the entry points it serves. */
  inputs: string[];
}

/** An edge by node ids, as the manifest holds it. */
export interface RawEdge {
  from: [string, string];
  to: [string, string];
}

export interface CanvasNow {
  nodes: NodeNow[];
  edges: RawEdge[];
  entryPoints: Obj[];
}

/**
 * An edge between node types. A canvas holds at most one node of each fund node type and names it by
 * that node's id, so a node is the same node on every reading of the canvas, before and after others
 * changed it, and nodes are matched by type.
 */
export interface TypedEdge {
  source: string;
  sourcePort: string;
  target: string;
  targetPort: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function pointOf(v: unknown): Point | null {
  if (Array.isArray(v) && v.length === 2 && finite(v[0]) && finite(v[1])) return { x: v[0], y: v[1] };
  if (isObj(v) && finite(v.x) && finite(v.y)) return { x: v.x, y: v.y };
  return null;
}

/** A point as the tools take it: [x, y]. */
export const xy = (p: Point): [number, number] => [p.x, p.y];

export const samePoint = (a: Point | null, b: Point | null): boolean =>
  a === b || (a !== null && b !== null && a.x === b.x && a.y === b.y);

/** The canvas of an answer of the open route. */
export function canvasNow(opened: OpenedCanvas): CanvasNow {
  const details = new Map<string, Obj>();
  for (const n of Array.isArray(opened?.nodes) ? opened.nodes : []) {
    const id = isObj(n?.decl) ? text(n.decl.id) : '';
    if (id && !details.has(id)) details.set(id, isObj(n.details) ? n.details : {});
  }
  const graph = isObj(opened?.package?.graph) ? opened.package.graph : {};
  const nodes = (Array.isArray(graph.nodes) ? graph.nodes : []).filter(isObj).map((ref) => {
    const id = text(ref.id);
    const d = details.get(id) ?? {};
    const placed = pointOf(ref.position);
    return {
      id,
      type: nodeTypeOf(ref.path, id),
      position: placed ?? pointOf(d.position),
      placed,
      config: isObj(d.config) ? d.config : {},
      inputs: (Array.isArray(d.inputs) ? d.inputs : []).filter(isObj).map((p) => text(p.port)),
    };
  });
  const edges = (Array.isArray(graph.edges) ? graph.edges : []).filter(isObj).map((e) => {
    const from = Array.isArray(e.from) ? e.from : [];
    const to = Array.isArray(e.to) ? e.to : [];
    return { from: [text(from[0]), text(from[1])] as [string, string], to: [text(to[0]), text(to[1])] as [string, string] };
  });
  const entryPoints = (Array.isArray(opened?.package?.entry_points) ? opened.package.entry_points : [])
    .filter(isObj)
    .map(plainEntryPoint);
  return { nodes, edges, entryPoints };
}

export const edgeKey = (e: TypedEdge): string => JSON.stringify([e.source, e.sourcePort, e.target, e.targetPort]);

/** An edge's ends as a text, for messages: "n_greet.out → n_chat.in". */
export const edgeText = (e: TypedEdge, idOf: (type: string) => string = (t) => t): string =>
  `${idOf(e.source)}.${e.sourcePort} → ${idOf(e.target)}.${e.targetPort}`;

/** The canvas's edges with the types of their nodes ('' for an end no node of the canvas has). */
export function typedEdges(canvas: CanvasNow): { raw: RawEdge; typed: TypedEdge }[] {
  const typeOf = new Map(canvas.nodes.map((n) => [n.id, n.type]));
  return canvas.edges.map((raw) => ({
    raw,
    typed: { source: typeOf.get(raw.from[0]) ?? '', sourcePort: raw.from[1], target: typeOf.get(raw.to[0]) ?? '', targetPort: raw.to[1] },
  }));
}

/** Deep equality of JSON values, object keys in any order; `undefined` stands for a member that is absent. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => sameJson(v, b[i]));
  }
  if (!isObj(a) || !isObj(b)) return false;
  const ka = Object.keys(a);
  return ka.length === Object.keys(b).length && ka.every((k) => k in b && sameJson(a[k], b[k]));
}
