// The canvas the editor shows: the palette, the canvas tabs, the active canvas and its nodes and edges as
// last read from the daemon, and the loading that reads them again.
import { useReactFlow } from '@xyflow/react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { OpenedCanvas } from '../../api/types';
import type { Obj } from '../../lib/objects';
import { EditorBackend, PROJECT, type CanvasTab } from './backend';
import {
  clearFitPadding,
  drawnEdges,
  graphExtent,
  keepEdges,
  keepMeasured,
  loadedGraph,
  withPalette,
  type EditorEdge,
  type EditorNode,
  type LoadedGraph,
} from './graph';
import type { CanvasRef } from './history';
import type { PaletteEntry } from './nodeCatalog';

// Fitting never enlarges a small graph beyond its natural size.
export const FIT = { maxZoom: 1, padding: 0.1 };

/** The nodes and edges of a canvas as last read, and of which canvas. */
export interface Loaded {
  canvas: string;
  nodes: EditorNode[];
  edges: EditorEdge[];
  entryPoints: Obj[];
}

export function useCanvasView(qacId: string, canvas: string) {
  // The graph library's helpers change identity once its viewport is ready: read them through a ref.
  const flowNow = useReactFlow<EditorNode, EditorEdge>();
  const flow = useRef(flowNow);
  flow.current = flowNow;
  const [palette, setPalette] = useState<PaletteEntry[]>([]);
  const [tabs, setTabs] = useState<CanvasTab[]>([]);
  // The adapter follows the selection once, when the editor is shown for it; its tabs move it after.
  const [active, setActive] = useState(() => {
    EditorBackend.setModuleQac(qacId);
    EditorBackend.setCanvas(canvas);
    return canvas;
  });
  // The graph library keeps the shown nodes (a drag then changes only its own store); the editor keeps
  // what it last read, and of which canvas, for the connection rule, the inspector and the export.
  const [loaded, setLoaded] = useState<Loaded>({ canvas: '', nodes: [], edges: [], entryPoints: [] });
  // Edges are shown only as the daemon has them: the library would add a connection itself.
  const [edges, setEdges] = useState<EditorEdge[]>([]);
  const [loading, setLoading] = useState(true);

  // Callbacks started earlier read the graph as it is now.
  const loadedRef = useRef(loaded);
  const activeRef = useRef(active);
  loadedRef.current = loaded;
  activeRef.current = active;
  const paletteRef = useRef(new Map<string, PaletteEntry>());
  const paletteRead = useRef<Promise<void>>(Promise.resolve());
  const triedCreate = useRef(false);
  const loads = useRef(0);
  // Dropped editors read nothing more: their reads would set the adapter's canvas under the editor shown.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The graph area, for the fitted view and for bringing a chosen node into sight.
  const graphRef = useRef<HTMLDivElement>(null);

  /**
   * Fits the view to the graph inside the graph area, with no node under the minimap or the zoom
   * controls, which are drawn over its corners: a node there could be neither seen nor clicked. `nodes`
   * are those just given to the graph library, which shows them from its next update on.
   */
  const fitClear = useCallback((nodes: EditorNode[] = flow.current.getNodes()) => {
    const graph = graphRef.current;
    if (!graph) return;
    const area = graph.getBoundingClientRect();
    const covers = [...graph.querySelectorAll('.react-flow__minimap, .react-flow__controls')].map((e) => e.getBoundingClientRect());
    const p = clearFitPadding(area, covers, graphExtent(nodes));
    const padding = { top: `${p.top}px`, right: `${p.right}px`, bottom: `${p.bottom}px`, left: `${p.left}px` } as const;
    void flow.current.fitView({ ...FIT, padding });
  }, []);

  /**
   * Reads the canvas list and the target canvas (else the active one) from the daemon; `read` is that
   * canvas as a change, undo or redo just read it.
   */
  const load = useCallback(
    async (target?: string, fit = false, read?: { canvas: string; graph: LoadedGraph }) => {
      if (!alive.current) return;
      const mine = ++loads.current;
      const current = () => alive.current && mine === loads.current;
      try {
        let list = await EditorBackend.listCanvases(PROJECT);
        if (list.length === 0 && !triedCreate.current) {
          triedCreate.current = true;
          await EditorBackend.createCanvas(PROJECT, 'Default');
          list = await EditorBackend.listCanvases(PROJECT);
        }
        if (list.length === 0) throw new Error('canvas auto-create failed');
        if (!current()) return;
        setTabs(list);
        let canvas = target ?? activeRef.current;
        if (!list.some((c) => c.id === canvas)) canvas = list[0].id;
        activeRef.current = canvas;
        setActive(canvas);
        const graph = read?.canvas === canvas ? read.graph : await EditorBackend.batchLoad(PROJECT, canvas);
        // The palette dresses the nodes: read side by side with the canvas, it is awaited only here.
        await paletteRead.current;
        if (!current()) return;
        const shown = keepMeasured(withPalette(graph.nodes, paletteRef.current), flow.current.getNodes());
        const lines = keepEdges(drawnEdges(graph.edges, paletteRef.current, shown), loadedRef.current.edges);
        flow.current.setNodes(shown);
        // Moves and settings go to the canvas whose nodes are shown, not to one still on its way.
        EditorBackend.setCanvas(canvas);
        // Read at once by a turn queued behind this load, before the next render.
        loadedRef.current = { canvas, nodes: shown, edges: lines, entryPoints: graph.entryPoints };
        setLoaded(loadedRef.current);
        // Edges follow on the next frame, once their nodes are drawn.
        requestAnimationFrame(() => {
          if (current()) setEdges(lines);
        });
        if (fit) fitClear(shown);
      } catch (e) {
        console.error('Failed to load canvas:', e);
      } finally {
        if (current()) setLoading(false);
      }
    },
    [fitClear],
  );

  // At start: the palette and the canvas.
  useEffect(() => {
    let alive = true;
    paletteRead.current = EditorBackend.modules().then(
      (entries) => {
        if (!alive) return;
        paletteRef.current = new Map(entries.map((e) => [e.type, e]));
        setPalette(entries);
      },
      (e) => console.error('Failed to load modules:', e),
    );
    void load(undefined, true);
    return () => {
      alive = false;
    };
  }, [load]);

  /** Shows the canvas `on` again (the active one, if another is shown by now): as just read, or read anew. */
  const show = useCallback(
    (on: CanvasRef, read: OpenedCanvas | null) => load(undefined, false, read ? { canvas: on.canvas, graph: loadedGraph(read) } : undefined),
    [load],
  );

  /** Whether the nodes on screen are those of the canvas `on`. */
  const onScreen = useCallback((on: CanvasRef) => on.qac === qacId && on.canvas === loadedRef.current.canvas, [qacId]);

  return {
    flow,
    graphRef,
    palette,
    paletteRef,
    tabs,
    setTabs,
    active,
    activeRef,
    loaded,
    loadedRef,
    edges,
    loading,
    load,
    show,
    onScreen,
    fitClear,
  };
}

export type CanvasView = ReturnType<typeof useCanvasView>;
