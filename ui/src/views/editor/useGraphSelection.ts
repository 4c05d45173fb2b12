// What the user has chosen on the graph: a node or an edge for the inspector (never both), and the node
// menu opened on a node. A node chosen is brought into the part of the graph left free.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import type { MenuRequest } from '../../shell/ContextMenu';
import { panIntoView, type Box, type EditorEdge, type EditorNode } from './graph';
import { NODE_MENU } from './nodeCatalog';
import type { CanvasView } from './useCanvasView';

/** `removeNode` is the node menu's «Удалить». */
export function useGraphSelection(view: CanvasView, removeNode: (id: string) => void) {
  const { flow, graphRef, paletteRef, loaded, edges } = view;
  const [selNode, setSelNode] = useState<string | null>(null);
  const [selEdge, setSelEdge] = useState<string | null>(null);
  const [nodeMenu, setNodeMenu] = useState<MenuRequest | null>(null);
  const remove = useRef(removeNode);
  remove.current = removeNode;

  // A node selected for the inspector is brought into the part of the graph left free, clear of the
  // minimap and the zoom controls: the inspector opening beside (or under) the graph narrows it, which
  // could hide the very node chosen. Once its menu closed, so that the node stays under the menu.
  const menuOpen = nodeMenu !== null;
  useEffect(() => {
    if (selNode === null || menuOpen) return;
    const frame = requestAnimationFrame(() => {
      const graph = graphRef.current;
      const shown = graph?.querySelector(`.react-flow__node[data-id="${CSS.escape(selNode)}"]`);
      if (!graph || !shown) return;
      const box = (e: Element): Box => e.getBoundingClientRect();
      const covers = [...graph.querySelectorAll('.react-flow__minimap, .react-flow__controls')].map(box);
      const by = panIntoView(box(shown), box(graph), covers);
      if (by.x === 0 && by.y === 0) return;
      const v = flow.current.getViewport();
      void flow.current.setViewport({ x: v.x + by.x, y: v.y + by.y, zoom: v.zoom });
    });
    return () => cancelAnimationFrame(frame);
  }, [selNode, menuOpen, flow, graphRef]);

  const shownEdges = useMemo(
    () => (selEdge === null ? edges : edges.map((e) => (e.id === selEdge ? { ...e, selected: true } : e))),
    [edges, selEdge],
  );
  const node = selNode !== null ? (loaded.nodes.find((n) => n.id === selNode) ?? null) : null;
  const edge = selEdge !== null ? (loaded.edges.find((e) => e.id === selEdge) ?? null) : null;

  const clear = useCallback(() => {
    setSelNode(null);
    setSelEdge(null);
  }, []);
  const onNodeClick = useCallback((_e: MouseEvent, n: EditorNode) => {
    setSelNode(n.id);
    setSelEdge(null);
  }, []);
  const onEdgeClick = useCallback((_e: MouseEvent, e: EditorEdge) => {
    setSelEdge(e.id);
    setSelNode(null);
  }, []);
  const onNodeContextMenu = useCallback(
    (e: MouseEvent, n: EditorNode) => {
      e.preventDefault();
      setSelNode(n.id);
      setSelEdge(null);
      const entry = paletteRef.current.get(n.data.nodeType);
      setNodeMenu({
        x: e.clientX,
        y: e.clientY,
        items: (entry?.contextMenu ?? NODE_MENU).map((m) =>
          m.id === 'settings'
            ? { label: m.label, run: () => setSelNode(n.id) }
            : { label: m.label, danger: true, run: () => remove.current(n.id) },
        ),
      });
    },
    [paletteRef],
  );

  return {
    selEdge,
    node,
    edge,
    shownEdges,
    nodeMenu,
    closeNodeMenu: () => setNodeMenu(null),
    /** Drops the node `id` from the selection, or the edge `id`. */
    unselectNode: (id: string) => setSelNode((s) => (s === id ? null : s)),
    unselectEdge: (id: string) => setSelEdge((s) => (s === id ? null : s)),
    clear,
    onNodeClick,
    onEdgeClick,
    onPaneClick: clear,
    onNodeContextMenu,
  };
}
