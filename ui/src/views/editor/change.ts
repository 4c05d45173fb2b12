// A change of one canvas as the editor records it for undo: the difference between the canvas read just
// before the change and just after it, limited to what the change could touch. Undo applies its inverse
// to the canvas as it is then, redo the change itself, so that what an agent or another tab did before
// or after stays as they left it. What can no longer be done is not forced: it is said.
import type { Obj } from '../../lib/objects';
import {
  edgeKey,
  edgeText,
  samePoint,
  sameJson,
  typedEdges,
  type CanvasNow,
  type NodeNow,
  type Point,
  type RawEdge,
  type TypedEdge,
} from './canvasState';
import type { WantedGraph, WantedNode } from './replace';

/** A node the change added or removed, with its place in the canvas it was on. */
export interface NodeItem {
  id: string;
  type: string;
  /** The position its reference stated; none when it stated none. */
  position: Point | null;
  inputs: string[];
  /** The type of the node before it in that canvas; null for the first. */
  after: string | null;
  index: number;
}

/** An edge the change added or removed, with its place in the canvas it was on. */
export interface EdgeItem {
  edge: TypedEdge;
  /** The ids of its nodes, for what is said of it. */
  ids: [string, string];
  /** The key of the edge before it in that canvas; null for the first. */
  after: string | null;
  index: number;
}

export interface Move {
  id: string;
  type: string;
  from: Point | null;
  to: Point | null;
}

/** A setting the change wrote; `from` or `to` is undefined where the member was absent. */
export interface SettingChange {
  id: string;
  type: string;
  key: string;
  from: unknown;
  to: unknown;
}

export interface CanvasChange {
  removed: NodeItem[];
  added: NodeItem[];
  moved: Move[];
  unlinked: EdgeItem[];
  linked: EdgeItem[];
  entryPoints: { from: Obj[]; to: Obj[] } | null;
  settings: SettingChange[];
}

/**
 * What a change could touch: all of the canvas (the menu's whole-canvas changes), or the nodes (with
 * their edges) and the edges it names by id. Whatever else differs between the two readings was done
 * by someone else meanwhile, or by a move still being saved, and is not the change's.
 */
export type Scope = 'whole' | { nodes: string[]; edges: RawEdge[]; entryPoints: boolean };

/** A node added or removed: the node, its edges and the entry points it served. */
export const nodeScope = (id: string): Scope => ({ nodes: [id], edges: [], entryPoints: true });
/** An edge added or removed. */
export const edgeScope = (from: [string, string], to: [string, string]): Scope => ({
  nodes: [],
  edges: [{ from, to }],
  entryPoints: false,
});

const sameRaw = (a: RawEdge, b: RawEdge) =>
  a.from[0] === b.from[0] && a.from[1] === b.from[1] && a.to[0] === b.to[0] && a.to[1] === b.to[1];

/** The change that turned `before` into `after`, within `scope`; its settings are the caller's to add. */
export function changeBetween(before: CanvasNow, after: CanvasNow, scope: Scope): CanvasChange {
  const nodeIn = (n: NodeNow) => scope === 'whole' || scope.nodes.includes(n.id);
  const edgeIn = (e: RawEdge) =>
    scope === 'whole' ||
    scope.nodes.includes(e.from[0]) ||
    scope.nodes.includes(e.to[0]) ||
    scope.edges.some((s) => sameRaw(s, e));
  const nodesOnlyIn = (a: CanvasNow, b: CanvasNow): NodeItem[] => {
    const types = new Set(b.nodes.map((n) => n.type));
    return a.nodes.flatMap((n, index) =>
      types.has(n.type) || !nodeIn(n)
        ? []
        : [{ id: n.id, type: n.type, position: n.placed, inputs: n.inputs, after: index > 0 ? a.nodes[index - 1].type : null, index }],
    );
  };
  const edgesOnlyIn = (a: CanvasNow, b: CanvasNow): EdgeItem[] => {
    const keys = new Set(typedEdges(b).map((e) => edgeKey(e.typed)));
    const edges = typedEdges(a);
    return edges.flatMap((e, index) =>
      keys.has(edgeKey(e.typed)) || !edgeIn(e.raw)
        ? []
        : [{ edge: e.typed, ids: [e.raw.from[0], e.raw.to[0]], after: index > 0 ? edgeKey(edges[index - 1].typed) : null, index }],
    );
  };
  const afterByType = new Map(after.nodes.map((n) => [n.type, n]));
  const moved = before.nodes.flatMap((n) => {
    const m = afterByType.get(n.type);
    return m && nodeIn(n) && !samePoint(n.position, m.position) ? [{ id: n.id, type: n.type, from: n.position, to: m.position }] : [];
  });
  const entryPointsIn = scope === 'whole' || scope.entryPoints;
  return {
    removed: nodesOnlyIn(before, after),
    added: nodesOnlyIn(after, before),
    moved,
    unlinked: edgesOnlyIn(before, after),
    linked: edgesOnlyIn(after, before),
    entryPoints:
      entryPointsIn && !sameJson(before.entryPoints, after.entryPoints) ? { from: before.entryPoints, to: after.entryPoints } : null,
    settings: [],
  };
}

export const isEmpty = (c: CanvasChange): boolean =>
  c.removed.length + c.added.length + c.moved.length + c.unlinked.length + c.linked.length + c.settings.length === 0 &&
  c.entryPoints === null;

/** The change that takes `c` back. */
export function inverted(c: CanvasChange): CanvasChange {
  return {
    removed: c.added,
    added: c.removed,
    moved: c.moved.map((m) => ({ ...m, from: m.to, to: m.from })),
    unlinked: c.linked,
    linked: c.unlinked,
    entryPoints: c.entryPoints && { from: c.entryPoints.to, to: c.entryPoints.from },
    settings: c.settings.map((s) => ({ ...s, from: s.to, to: s.from })),
  };
}

/** The canvas a change leads to from the canvas as it is now, and what of it cannot be done. */
export interface Applied {
  wanted: WantedGraph & { entryPoints: Obj[] };
  /** The settings to write, by node type; each checked against the node's settings when it is written. */
  settings: Map<string, SettingChange[]>;
  notes: string[];
}

const portOf = (e: Obj): string => (typeof e.port === 'string' ? e.port : '');

/** Puts `item` into `list` after the element `after` names, else at its old index (or the end). */
function placeAfter<T>(list: T[], item: T, after: string | null, index: number, key: (t: T) => string): void {
  let at = 0;
  if (after !== null) {
    const i = list.findIndex((t) => key(t) === after);
    at = i >= 0 ? i + 1 : Math.min(index, list.length);
  }
  list.splice(at, 0, item);
}

/**
 * Applies `c` to the canvas `now`: nodes it removed go, those it added come back in their place (after
 * the node they followed), moves and entry points are made where the canvas still holds what the change
 * started from, edges where both their nodes are there and the input is free. Anything else that differs
 * in `now` stays as it is.
 */
export function applied(now: CanvasNow, c: CanvasChange): Applied {
  const notes: string[] = [];
  const ids = new Map<string, string>();
  for (const e of [...c.unlinked, ...c.linked]) {
    ids.set(e.edge.source, e.ids[0]);
    ids.set(e.edge.target, e.ids[1]);
  }
  for (const n of [...c.removed, ...c.added, ...c.moved, ...now.nodes]) ids.set(n.type, n.id);
  const idOf = (type: string) => ids.get(type) ?? type;

  const removing = new Set(c.removed.map((n) => n.type));
  const nowByType = new Map(now.nodes.map((n) => [n.type, n]));
  const inputs = new Map(now.nodes.map((n) => [n.type, n.inputs]));
  // A node keeps the position its reference states, or none: one taken off and put back for the
  // manifest's order must not gain its declaration's.
  const nodes: WantedNode[] = now.nodes
    .filter((n) => !removing.has(n.type))
    .map((n) => ({ id: n.id, type: n.type, position: n.placed, config: null }));
  for (const item of c.added) {
    const there = nowByType.get(item.type);
    if (there) {
      // Put back already, at the same place: an earlier try got this far.
      if (!samePoint(there.placed, item.position)) notes.push(`нода ${item.id} уже на канвасе — её добавили после`);
      continue;
    }
    placeAfter(nodes, { id: item.id, type: item.type, position: item.position, config: null }, item.after, item.index, (n) => n.type);
    inputs.set(item.type, item.inputs);
  }
  for (const m of c.moved) {
    const n = nodes.find((x) => x.type === m.type);
    if (!n) continue;
    // Moves compare where nodes are drawn.
    const drawn = n.position ?? nowByType.get(n.type)?.position ?? null;
    if (samePoint(drawn, m.from)) n.position = m.to;
    else if (!samePoint(drawn, m.to)) notes.push(`ноду ${m.id} передвинули после — она осталась на месте`);
  }

  const present = new Set(nodes.map((n) => n.type));
  const unlinking = new Set(c.unlinked.map((e) => edgeKey(e.edge)));
  const edges: TypedEdge[] = [];
  for (const { typed } of typedEdges(now)) {
    if (unlinking.has(edgeKey(typed))) continue;
    const gone = [typed.source, typed.target].find((t) => !present.has(t));
    if (gone !== undefined) notes.push(`связь ${edgeText(typed, idOf)} удалена вместе с нодой ${idOf(gone)}`);
    else edges.push(typed);
  }
  for (const item of c.linked) {
    const e = item.edge;
    if (edges.some((x) => edgeKey(x) === edgeKey(e))) continue;
    const missing = [e.source, e.target].find((t) => !present.has(t));
    if (missing !== undefined) {
      notes.push(`связь ${edgeText(e, idOf)} не восстановлена — ноды ${idOf(missing)} нет на канвасе`);
    } else if (edges.some((x) => x.target === e.target && x.targetPort === e.targetPort)) {
      notes.push(`связь ${edgeText(e, idOf)} не восстановлена — вход ${idOf(e.target)}.${e.targetPort} уже занят`);
    } else {
      placeAfter(edges, e, item.after, item.index, edgeKey);
    }
  }

  let entryPoints = now.entryPoints.slice();
  if (c.entryPoints) {
    const { from, to } = c.entryPoints;
    const fromByPort = new Map(from.map((e) => [portOf(e), e]));
    const toPorts = new Set(to.map(portOf));
    for (const e of from) {
      if (toPorts.has(portOf(e))) continue;
      const i = entryPoints.findIndex((x) => portOf(x) === portOf(e));
      if (i < 0) continue;
      if (sameJson(entryPoints[i], e)) entryPoints.splice(i, 1);
      else notes.push(`точку входа ${portOf(e)} изменили после — она осталась`);
    }
    to.forEach((e, index) => {
      const i = entryPoints.findIndex((x) => portOf(x) === portOf(e));
      const was = fromByPort.get(portOf(e));
      if (i < 0) entryPoints.splice(Math.min(index, entryPoints.length), 0, e);
      else if (sameJson(entryPoints[i], e)) return;
      else if (was && sameJson(entryPoints[i], was)) entryPoints[i] = e;
      else notes.push(`точку входа ${portOf(e)} изменили после — она осталась`);
    });
  }
  // An entry point needs a node that serves it: remove_node drops the others, and no canvas loads with them.
  const served = new Set(nodes.flatMap((n) => inputs.get(n.type) ?? []));
  entryPoints = entryPoints.filter((e) => {
    if (served.has(portOf(e))) return true;
    notes.push(`точки входа ${portOf(e)} нет — её не обслуживает ни одна нода канваса`);
    return false;
  });

  const settings = new Map<string, SettingChange[]>();
  for (const s of c.settings) {
    if (!present.has(s.type) && !nowByType.has(s.type)) {
      const note = `настройки ноды ${s.id} не изменены — её нет на канвасе`;
      if (!notes.includes(note)) notes.push(note);
      continue;
    }
    settings.set(s.type, [...(settings.get(s.type) ?? []), s]);
  }
  return { wanted: { nodes, edges, entryPoints }, settings, notes };
}

/**
 * The patch that writes the settings `changes` wrote (or, inverted, had), given a node's settings as
 * they are: a setting someone changed since stays, and so does one the change would have to remove,
 * which a merge of the patch cannot.
 */
export function settingsPatch(config: Obj, changes: SettingChange[]): { patch: Obj | null; notes: string[] } {
  const patch: Obj = {};
  const notes: string[] = [];
  for (const s of changes) {
    const current = s.key in config ? config[s.key] : undefined;
    if (sameJson(current, s.to)) continue;
    if (!sameJson(current, s.from)) notes.push(`настройку ${s.key} ноды ${s.id} изменили после — она осталась`);
    else if (s.to === undefined) notes.push(`настройка ${s.key} ноды ${s.id} осталась — удалить настройку нельзя`);
    else patch[s.key] = s.to;
  }
  return { patch: Object.keys(patch).length > 0 ? patch : null, notes };
}
