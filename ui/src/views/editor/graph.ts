// The editor's graph: nodes and edges built from an opened canvas and dressed from the palette, the
// connection rule, and the graph form of undo entries and exports.
import { MarkerType, type Edge, type Node } from '@xyflow/react';
import type { OpenedCanvas } from '../../api/types';
import { isObj, type Obj } from '../../lib/objects';
import { FALLBACK_COLOUR, portColour, portsOf, type PaletteEntry, type Port, type Ports } from './nodeCatalog';

export interface NodeData extends Record<string, unknown> {
  nodeType: string;
  label: string;
  description?: string;
  icon: string;
  color: string;
  ports: Ports;
  config: Record<string, unknown>;
  configSchema?: unknown;
  name?: string;
  orgId?: string;
}

export const CARD = 'card';
export type EditorNode = Node<NodeData, typeof CARD>;
export type EditorEdge = Edge;

/** An edge of the canvas as the adapter reads it. */
export interface LoadedEdge {
  id: string;
  sourceId: string;
  targetId: string;
  sourcePort: string;
  targetPort: string;
  sourceType: string;
  targetType: string;
}

export interface LoadedGraph {
  nodes: EditorNode[];
  edges: LoadedEdge[];
  /** The canvas's entry points as its manifest states them. */
  entryPoints: Obj[];
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The node type of a node reference: its folder without a leading "nodes/" and a trailing "/". */
export function nodeTypeOf(path: unknown, id: string): string {
  if (typeof path !== 'string' || path === '') return id;
  let t = path.startsWith('nodes/') ? path.slice('nodes/'.length) : path;
  if (t.endsWith('/')) t = t.slice(0, -1);
  return t;
}

/** An entry point as a manifest states it: the defaults of its type and description left out. */
export function plainEntryPoint(e: Obj): Obj {
  const out: Obj = { ...e };
  if (out.type === 'any' || out.type === undefined) delete out.type;
  if (out.description === '' || out.description === undefined) delete out.description;
  return out;
}

/** Nodes and edges of an answer of the open route. */
export function loadedGraph(opened: OpenedCanvas): LoadedGraph {
  const nodes: EditorNode[] = [];
  for (const item of Array.isArray(opened?.nodes) ? opened.nodes : []) {
    const decl = isObj(item?.decl) ? item.decl : {};
    const details: Obj = isObj(item?.details) ? item.details : {};
    const id = text(decl.id);
    const nodeType = nodeTypeOf(decl.path, id);
    const pos = Array.isArray(details.position) ? details.position : [];
    const data: NodeData = {
      nodeType,
      label: text(details.label) || id,
      description: text(details.description),
      icon: 'Bot',
      color: FALLBACK_COLOUR,
      ports: { inputs: portsOf(details.inputs), outputs: portsOf(details.outputs) },
      config: isObj(details.config) ? details.config : {},
      configSchema: details.config_schema,
    };
    nodes.push({ id, type: CARD, position: { x: num(pos[0]), y: num(pos[1]) }, data });
  }
  const edges: LoadedEdge[] = [];
  const list = opened?.package?.graph?.edges;
  (Array.isArray(list) ? list : []).forEach((e, i) => {
    const from = isObj(e) && Array.isArray(e.from) ? e.from : [];
    const to = isObj(e) && Array.isArray(e.to) ? e.to : [];
    edges.push({
      id: `e${i}`,
      sourceId: text(from[0]),
      targetId: text(to[0]),
      sourcePort: text(from[1]),
      targetPort: text(to[1]),
      sourceType: '',
      targetType: '',
    });
  });
  const entryPoints = (Array.isArray(opened?.package?.entry_points) ? opened.package.entry_points : [])
    .filter(isObj)
    .map(plainEntryPoint);
  return { nodes, edges, entryPoints };
}

/** Dresses the loaded nodes from the palette entries of their types. */
export function withPalette(nodes: EditorNode[], palette: Map<string, PaletteEntry>): EditorNode[] {
  return nodes.map((n) => {
    const entry = palette.get(n.data.nodeType);
    const data: NodeData = {
      ...n.data,
      icon: entry?.icon || 'Bot',
      color: entry?.color || '#888',
      label: entry?.label || n.data.nodeType,
      description: entry ? entry.description : n.data.description,
      ports: entry ? entry.ports : n.data.ports,
    };
    return { ...n, type: CARD, data };
  });
}

/**
 * Nodes read again keep the size the graph library measured for the same node with the same ports: a
 * node without it is hidden and its edges dropped until measured anew, so every change would make the
 * whole graph blink. A node read again as it was stays the very object shown, so that neither the
 * library nor its card draws it again: after a change to one node of hundreds, only that one is drawn.
 */
export function keepMeasured(next: EditorNode[], shown: EditorNode[]): EditorNode[] {
  const before = new Map(shown.map((n) => [n.id, n]));
  return next.map((n) => {
    const old = before.get(n.id);
    if (!old) return n;
    // The mark of the selected node stays with it, as the inspector does.
    const kept = old.selected ? { ...n, selected: true } : n;
    if (!old.measured || JSON.stringify(old.data.ports) !== JSON.stringify(n.data.ports)) return kept;
    if (old.position.x === n.position.x && old.position.y === n.position.y && sameData(old.data, n.data)) return old;
    return { ...kept, measured: old.measured };
  });
}

function sameData(a: NodeData, b: NodeData): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => a[k] === b[k] || JSON.stringify(a[k]) === JSON.stringify(b[k]));
}

/** Edges read again as they were stay the very objects drawn, for the same reason as nodes. */
export function keepEdges(next: EditorEdge[], shown: EditorEdge[]): EditorEdge[] {
  const before = new Map(shown.map((e) => [e.id, e]));
  return next.map((e) => {
    const old = before.get(e.id);
    const same =
      old &&
      old.source === e.source &&
      old.target === e.target &&
      old.sourceHandle === e.sourceHandle &&
      old.targetHandle === e.targetHandle &&
      old.style?.stroke === e.style?.stroke &&
      JSON.stringify(old.data) === JSON.stringify(e.data);
    return same ? old : e;
  });
}

/** The graph library's edges, coloured by the type of their source port. */
export function drawnEdges(edges: LoadedEdge[], palette: Map<string, PaletteEntry>, nodes: EditorNode[]): EditorEdge[] {
  const typeOf = new Map(nodes.map((n) => [n.id, n.data.nodeType]));
  return edges.map((e) => {
    const entry = palette.get(typeOf.get(e.sourceId) ?? '');
    const port = entry?.ports.outputs.find((p) => p.name === e.sourcePort);
    const colour = port ? portColour(port.type) : '#888';
    return {
      id: e.id,
      source: e.sourceId,
      target: e.targetId,
      sourceHandle: e.sourcePort,
      targetHandle: e.targetPort,
      markerEnd: { type: MarkerType.ArrowClosed, color: colour },
      style: { stroke: colour },
      data: { sourceType: typeOf.get(e.sourceId) ?? '', targetType: typeOf.get(e.targetId) ?? '' },
    };
  });
}

export interface Connection {
  source: string | null;
  target: string | null;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

const ANY = '*';

// "any" is what a port declaration without a type means to the engine, which connects it to anything.
function endType(ports: Port[], handle: string | null | undefined): string {
  let port: Port | undefined;
  if (handle) port = ports.find((p) => p.name === handle);
  else if (ports.length === 1) port = ports[0];
  const t = port?.type;
  return t === undefined || t === '' || t === 'any' ? ANY : t;
}

/** The connection rule: both ends exist, and either end is untyped or both types are equal. */
export function connectionAllowed(c: Connection, nodes: EditorNode[]): boolean {
  const source = nodes.find((n) => n.id === c.source);
  const target = nodes.find((n) => n.id === c.target);
  if (!source || !target) return false;
  const a = endType(source.data.ports.outputs, c.sourceHandle);
  const b = endType(target.data.ports.inputs, c.targetHandle);
  return a === ANY || b === ANY || a === b;
}

export interface GraphForm {
  /** The canvas's entry points, so that a replacement can give them back (remove_node drops those no node serves). */
  entryPoints?: Obj[];
  nodes: { id: string; type: string; position: { x: number; y: number }; data: Record<string, unknown> }[];
  edges: {
    id: string;
    sourceId: string;
    sourceType: string;
    targetId: string;
    targetType: string;
    sourcePort: string;
    targetPort: string;
  }[];
}

const NOT_IN_FORM = new Set(['nodeType', 'orgId', 'icon', 'color', 'label', 'ports']);

/** The graph form of what the editor shows, for undo entries, snapshots and the export. */
export function graphForm(nodes: EditorNode[], edges: EditorEdge[], entryPoints: Obj[]): GraphForm {
  const typeOf = new Map(nodes.map((n) => [n.id, n.data.nodeType]));
  return {
    entryPoints,
    nodes: nodes.map((n) => ({
      id: n.id,
      type: n.data.nodeType,
      position: { x: n.position.x, y: n.position.y },
      data: Object.fromEntries(Object.entries(n.data).filter(([k]) => !NOT_IN_FORM.has(k))),
    })),
    edges: edges.map((e) => ({
      id: e.id,
      sourceId: e.source,
      sourceType: typeOf.get(e.source) ?? '',
      targetId: e.target,
      targetType: typeOf.get(e.target) ?? '',
      sourcePort: e.sourceHandle ?? '',
      targetPort: e.targetHandle ?? '',
    })),
  };
}

/** The export's file name, dated in UTC. */
export function exportFileName(now: Date): string {
  return `quorvane-canvas-${now.toISOString().slice(0, 10)}.json`;
}

/** The card's minimum height: 24 px per port on the longer side plus 40, at least 50. */
export const cardMinHeight = (ports: Ports) =>
  Math.max(50, 24 * Math.max(ports.inputs.length, ports.outputs.length) + 40);

/**
 * The height a card is drawn with: its minimum, or more so that the first handle (at 1 / (n + 1) of the
 * height) sits below the 40 px header and its label never runs over the title.
 */
export const cardHeight = (ports: Ports) =>
  Math.max(cardMinHeight(ports), 40 * (Math.max(ports.inputs.length, ports.outputs.length) + 1));

/** A rectangle on the screen. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const overlaps = (a: Box, b: Box, margin: number) =>
  a.left < b.right + margin && b.left < a.right + margin && a.top < b.bottom + margin && b.top < a.bottom + margin;

/** The shift that brings [low, high] inside [from, to]: its start when it is longer. */
function shiftInto(low: number, high: number, from: number, to: number): number {
  if (high - low > to - from || low < from) return from - low;
  return high > to ? to - high : 0;
}

/**
 * How far to move the graph so that the box of a node lies inside `free`, `margin` from its edges and
 * clear of the boxes that cover part of it (the minimap, the zoom controls); {x: 0, y: 0} when it does.
 * A covered node moves the shortest way past the cover that keeps it inside.
 */
export function panIntoView(node: Box, free: Box, covers: Box[], margin = 12): { x: number; y: number } {
  const area = { left: free.left + margin, top: free.top + margin, right: free.right - margin, bottom: free.bottom - margin };
  let x = shiftInto(node.left, node.right, area.left, area.right);
  let y = shiftInto(node.top, node.bottom, area.top, area.bottom);
  const at = (dx: number, dy: number): Box => ({ left: node.left + dx, top: node.top + dy, right: node.right + dx, bottom: node.bottom + dy });
  const inside = (b: Box) => b.left >= area.left - 0.5 && b.right <= area.right + 0.5 && b.top >= area.top - 0.5 && b.bottom <= area.bottom + 0.5;
  for (const cover of covers) {
    const moved = at(x, y);
    if (!overlaps(moved, cover, margin)) continue;
    const ways = [
      { x: x + cover.left - margin - moved.right, y },
      { x: x + cover.right + margin - moved.left, y },
      { x, y: y + cover.top - margin - moved.bottom },
      { x, y: y + cover.bottom + margin - moved.top },
    ].filter((w) => inside(at(w.x, w.y)) && covers.every((c) => !overlaps(at(w.x, w.y), c, margin)));
    const best = ways.sort((a, b) => Math.abs(a.x - x) + Math.abs(a.y - y) - (Math.abs(b.x - x) + Math.abs(b.y - y)))[0];
    if (best) ({ x, y } = best);
  }
  return { x, y };
}

/** Pixels kept free on each side of a fitted graph: top, right, bottom and left. */
export type Padding = Box;

/**
 * The paddings that fit a graph of `size` (its extent at zoom 1) into `area` with no node under the
 * boxes that cover parts of it (the minimap, the zoom controls). Each cover is kept clear either by
 * leaving the graph above or below it, or beside it; of all these ways the one that leaves the graph the
 * largest zoom is taken. Every side keeps the graph library's own fitting margin (a tenth of the area),
 * and a cover `margin` more.
 */
export function clearFitPadding(area: Box, covers: Box[], size: { width: number; height: number }, margin = 12): Padding {
  const width = area.right - area.left;
  const height = area.bottom - area.top;
  const own = (length: number) => Math.floor((length - length / 1.1) / 2);
  const base = { top: own(height), right: own(width), bottom: own(height), left: own(width) };
  const shown = covers.filter((c) => overlaps(c, area, 0));
  let best = base;
  let bestZoom = -1;
  for (let ways = 0; ways < 1 << shown.length; ways++) {
    const p = { ...base };
    shown.forEach((c, i) => {
      if (ways & (1 << i)) {
        if (c.left - area.left < area.right - c.right) p.left = Math.max(p.left, c.right - area.left + margin);
        else p.right = Math.max(p.right, area.right - c.left + margin);
      } else if (c.top - area.top < area.bottom - c.bottom) p.top = Math.max(p.top, c.bottom - area.top + margin);
      else p.bottom = Math.max(p.bottom, area.bottom - c.top + margin);
    });
    const zoom = Math.min((width - p.left - p.right) / Math.max(size.width, 1), (height - p.top - p.bottom) / Math.max(size.height, 1));
    if (zoom > bestZoom) {
      best = p;
      bestZoom = zoom;
    }
  }
  return best;
}

/** A card's width as editor.css draws it. */
const CARD_WIDTH = 200;

/** The extent of the nodes at zoom 1: measured sizes where the graph library has them, else the cards'. */
export function graphExtent(nodes: EditorNode[]): { width: number; height: number } {
  if (nodes.length === 0) return { width: 0, height: 0 };
  let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const n of nodes) {
    const w = n.measured?.width ?? CARD_WIDTH;
    const h = n.measured?.height ?? cardHeight(n.data.ports);
    left = Math.min(left, n.position.x);
    top = Math.min(top, n.position.y);
    right = Math.max(right, n.position.x + w);
    bottom = Math.max(bottom, n.position.y + h);
  }
  return { width: right - left, height: bottom - top };
}
