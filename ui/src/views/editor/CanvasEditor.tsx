// The "Канвас" tab: a graph editor for one canvas of the selected package. Every change goes to the
// daemon through EditorBackend and is followed by reading the canvas again; the editor keeps no graph
// of its own beyond what it shows.
import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  useReactFlow,
  useStore,
  type EdgeChange,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import './editor.css';
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type DragEvent,
  type MouseEvent,
} from 'react';
import { ContextMenu, type MenuGeometry, type MenuRequest } from '../../shell/ContextMenu';
import { useDaemonValue } from '../../shell/useDaemonValue';
import { errorText } from '../../lib/errors';
import { EditorBackend, PROJECT, type CanvasTab } from './backend';
import { CanvasTabs, EditorHeader, type Snapshot } from './EditorChrome';
import {
  clearFitPadding,
  connectionAllowed,
  drawnEdges,
  exportFileName,
  graphExtent,
  graphForm,
  keepEdges,
  keepMeasured,
  panIntoView,
  withPalette,
  type Box,
  type Connection,
  type EditorEdge,
  type EditorNode,
  type GraphForm,
  type LoadedGraph,
} from './graph';
import { Inspector } from './Inspector';
import { GraphRefused } from './replace';
import { useHistory, useTurns, type CanvasRef } from './useHistory';
import { useKeyboard } from './useKeyboard';
import { useReplacement } from './useReplacement';
import type { Obj } from '../../lib/objects';
import type { CanvasChange } from '../../shell/useLibrary';
import { NodeCard } from './NodeCard';
import { NODE_MENU, type PaletteEntry } from './nodeCatalog';
import { DRAG_TYPE, Palette } from './Palette';

const NODE_TYPES = { card: NodeCard };
// Fitting never enlarges a small graph beyond its natural size.
const FIT = { maxZoom: 1, padding: 0.1 };
// Below this zoom port names and icon glyphs are a few pixels tall: they are left out, which keeps a
// large graph fluid when it is seen whole. Node names and types stay at every zoom.
const FAR_ZOOM = 0.4;
const graphClass = (s: { transform: [number, number, number] }) => (s.transform[2] < FAR_ZOOM ? 'qp-graph far' : 'qp-graph');
// Props of the graph that stay the same object: a new one would update the library's store.
const NONE: never[] = [];
const PRO_OPTIONS = { hideAttribution: true };
const GRAPH_STYLE = { background: '#0b0f16' };
const NODE_MENU_GEOMETRY: MenuGeometry = { width: 180, itemHeight: 36, extra: 0, minHeight: 40 };

/** The product variant for the header: "dev" or "pexa", "default" until the daemon says. */
const useVariant = (): string => useDaemonValue('/api/version', 'default', (v) => (v?.product === 'dev' ? 'dev' : 'pexa'));

const isDragging = (s: { nodes: { dragging?: boolean }[] }) => s.nodes.some((n) => n.dragging);

/**
 * The minimap, or while a node is dragged (`frozen`) a copy of its picture from the drag's start: live,
 * it would measure every node and redraw its own mark of each on every frame of the drag.
 */
function GraphMiniMap({ frozen }: { frozen: boolean }) {
  const holder = useRef<HTMLDivElement>(null);
  const picture = useRef<Node | null>(null);
  // Taken while the live minimap is still in the page, before this render replaces it.
  if (frozen && !picture.current) picture.current = holder.current?.firstElementChild?.cloneNode(true) ?? null;
  useLayoutEffect(() => {
    if (!frozen) return;
    const shown = picture.current;
    if (shown) holder.current?.appendChild(shown);
    return () => {
      shown?.parentNode?.removeChild(shown);
      picture.current = null;
    };
  }, [frozen]);
  return (
    <div ref={holder} className="qp-minimap">
      {!frozen && <MiniMap nodeColor="#555" pannable zoomable />}
    </div>
  );
}

function download(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function Editor({ qacId, canvas, canvasChange, onCanvasesChanged }: CanvasEditorProps) {
  // The graph library's helpers change identity once its viewport is ready: read them through a ref.
  const flowNow = useReactFlow<EditorNode, EditorEdge>();
  const graphLook = useStore(graphClass);
  const dragging = useStore(isDragging);
  const flow = useRef(flowNow);
  flow.current = flowNow;
  const variant = useVariant();
  const [palette, setPalette] = useState<PaletteEntry[]>([]);
  const [tabs, setTabs] = useState<CanvasTab[]>([]);
  // The adapter follows the selection once, when the editor is shown for it; its tabs move it after.
  const [active, setActive] = useState(() => {
    EditorBackend.setModuleQac(qacId);
    EditorBackend.setCanvas(canvas);
    return canvas;
  });
  // The graph library keeps the shown nodes (a drag then changes only its own store); the editor keeps
  // what it last read, and of which canvas, for the connection rule, the inspector and undo entries.
  const [loaded, setLoaded] = useState<{ canvas: string; nodes: EditorNode[]; edges: EditorEdge[]; entryPoints: Obj[] }>({
    canvas: '',
    nodes: [],
    edges: [],
    entryPoints: [],
  });
  // Edges are shown only as the daemon has them: the library would add a connection itself.
  const [edges, setEdges] = useState<EditorEdge[]>([]);
  const [loading, setLoading] = useState(true);
  const [selNode, setSelNode] = useState<string | null>(null);
  const [selEdge, setSelEdge] = useState<string | null>(null);
  const [nodeMenu, setNodeMenu] = useState<MenuRequest | null>(null);
  const [snapshots, setSnapshots] = useState<Snapshot[]>([]);

  // Callbacks started earlier read the graph as it is now.
  const loadedRef = useRef(loaded);
  const activeRef = useRef(active);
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
  loadedRef.current = loaded;
  activeRef.current = active;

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

  // Nodes as shown (a drag moves them before it is saved); edges as last read, which are drawn a frame later.
  const form = useCallback(
    (): GraphForm => graphForm(flow.current.getNodes(), loadedRef.current.edges, loadedRef.current.entryPoints),
    [],
  );
  // The same, for an undo entry of the canvas `on`: none while another canvas is shown or on its way.
  const formOf = useCallback(
    (on: CanvasRef): GraphForm | null => (on.qac === qacId && on.canvas === loadedRef.current.canvas ? form() : null),
    [qacId, form],
  );

  /**
   * Reads the canvas list and the target canvas (else the active one) from the daemon; `read` is that
   * canvas as just read by a replacement.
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
        // Read at once by a change queued behind this load, before the next render.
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

  // At start: the palette and the canvas; snapshots once.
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
    EditorBackend.listSnapshots(PROJECT).then(
      (s) => {
        if (alive) setSnapshots(s);
      },
      (e) => console.error('Failed to list snapshots:', e),
    );
    return () => {
      alive = false;
    };
  }, [load]);

  const reload = useCallback(() => load(), [load]);

  // Changes, undo and redo take turns with the menu's whole-canvas changes; the failure message of
  // those is the replacement's.
  const turns = useTurns();
  const replacement = useReplacement(load);
  const history = useHistory(
    { qac: qacId, canvas: active },
    { serial: turns.serial, form: formOf, reload, replace: replacement.replaceWithGraph },
  );
  const { undo, redo } = history;
  const change = useCallback(
    (failure: string, send: (on: CanvasRef) => Promise<unknown>) => history.change(failure, send),
    [history],
  );
  const busy = turns.busy;
  // Each canvas shown starts with an empty undo history, and what waits on the one left is dropped;
  // so does the editor dropped for another package or canvas of the library.
  useLayoutEffect(() => history.show({ qac: qacId, canvas: active }), [history, qacId, active]);
  useEffect(() => () => history.forget(), [history]);

  // A canvas of this package copied or removed in the library: the tabs are read again. When the one
  // removed is the canvas shown, its history goes with it (a canvas of that name made later is another
  // canvas).
  const seenChange = useRef(canvasChange?.n ?? 0);
  useEffect(() => {
    if (!canvasChange || canvasChange.n === seenChange.current) return;
    seenChange.current = canvasChange.n;
    if (canvasChange.qac !== qacId) return;
    if (canvasChange.removed === activeRef.current) history.forget();
    void load();
  }, [canvasChange, qacId, history, load]);

  const connect = useCallback(
    async (c: Connection) => {
      const { source, target } = c;
      if (!source || !target || !connectionAllowed(c, loadedRef.current.nodes)) return;
      await change('Failed to create edge:', (on) =>
        EditorBackend.createEdge(PROJECT, on.canvas, source, target, c.sourceHandle, c.targetHandle),
      );
    },
    [change],
  );

  const removeEdge = useCallback(
    async (edge: EditorEdge) => {
      setSelEdge((s) => (s === edge.id ? null : s));
      await change('Failed to delete edge:', (on) => EditorBackend.deleteEdge(PROJECT, on.canvas, edge));
    },
    [change],
  );

  const removeNodeFromMenu = async (id: string) => {
    setSelNode((s) => (s === id ? null : s));
    await change('Failed to delete node:', (on) => EditorBackend.deleteNode(PROJECT, on.canvas, id));
  };

  const onEdgesChange = useCallback(
    (changes: EdgeChange<EditorEdge>[]) => {
      for (const c of changes) {
        if (c.type !== 'remove') continue;
        const edge = loadedRef.current.edges.find((e) => e.id === c.id);
        if (edge) void removeEdge(edge);
      }
    },
    [removeEdge],
  );

  const onNodeDragStop = useCallback((_e: unknown, _node: EditorNode, moved: EditorNode[]) => {
    for (const n of moved) {
      EditorBackend.updatePosition(n.id, n.position.x, n.position.y).catch((e) =>
        console.error('Failed to save position:', e),
      );
    }
  }, []);

  const onDragOver = useCallback((e: DragEvent) => {
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
  }, []);

  const onDrop = useCallback(
    async (e: DragEvent) => {
      e.preventDefault();
      const type = e.dataTransfer.getData(DRAG_TYPE) || e.dataTransfer.getData('text/plain');
      if (!type) return;
      const position = flow.current.screenToFlowPosition({ x: e.clientX, y: e.clientY });
      await change('Failed to create node:', (on) => EditorBackend.createNode(PROJECT, on.canvas, type, position, {}));
    },
    [change],
  );

  const keys = useKeyboard(undo, redo, selEdge);

  // Canvas tabs.
  const selectCanvas = (id: string) => {
    setSelNode(null);
    setSelEdge(null);
    void load(id, true);
  };

  const newCanvas = async () => {
    const name = window.prompt('Название нового канваса:')?.trim();
    if (!name) return;
    try {
      const created = await EditorBackend.createCanvas(PROJECT, name);
      onCanvasesChanged?.();
      await load(created.id, true);
    } catch (e) {
      console.error('Failed to create canvas:', e);
      window.alert(errorText(e) || 'Ошибка создания канваса');
    }
  };

  const renameCanvas = async (tab: CanvasTab, name: string) => {
    try {
      await EditorBackend.renameCanvas(PROJECT, tab.id, name);
      setTabs((old) => old.map((t) => (t.id === tab.id ? { ...t, name } : t)));
    } catch (e) {
      console.error('Failed to rename canvas:', e);
      window.alert('Ошибка переименования канваса');
    }
  };

  const deleteCanvas = async (tab: CanvasTab) => {
    try {
      const graph = await EditorBackend.batchLoad(PROJECT, tab.id);
      const question =
        graph.nodes.length > 0
          ? `Удалить канвас «${tab.name}» вместе со всеми нодами и связями?`
          : `Удалить канвас «${tab.name}»?`;
      if (!window.confirm(question)) return;
      await EditorBackend.deleteCanvas(PROJECT, tab.id);
      onCanvasesChanged?.();
      if (tab.id === activeRef.current) {
        history.forget();
        await load(undefined, true);
      } else setTabs((old) => old.filter((t) => t.id !== tab.id));
    } catch (e) {
      console.error('Failed to delete canvas:', e);
      window.alert('Ошибка удаления канваса');
    }
  };

  // The "Canvas" menu.
  const readSnapshots = () =>
    EditorBackend.listSnapshots(PROJECT).then(setSnapshots, (e) => console.error('Failed to list snapshots:', e));
  const { showFailure } = replacement;
  /** A whole-canvas change of the menu, one undo entry; an alert when it did not happen. */
  const replaceWith = async (graph: unknown, failure: string) => {
    const ended = await history.replaceAll(graph, failure);
    if (ended !== undefined && ended !== 'done') window.alert(failure);
  };
  const menu = {
    newEmpty: () => {
      if (!window.confirm('Создать новый пустой канвас? Текущий будет очищен.')) return;
      void replaceWith({ nodes: [], edges: [] }, 'Ошибка создания нового канваса');
    },
    save: async () => {
      const name = window.prompt('Имя снапшота:');
      if (!name) return;
      // A message of an earlier failure goes: it would read as this save's.
      replacement.closeMessage();
      try {
        await EditorBackend.saveSnapshot(PROJECT, name, form());
      } catch (e) {
        console.error('Failed to save snapshot:', e);
        showFailure('Ошибка сохранения снапшота', e);
        window.alert('Ошибка сохранения снапшота');
      }
      await readSnapshots();
    },
    open: async (s: Snapshot) => {
      let snap: { data?: unknown } | null;
      replacement.closeMessage();
      try {
        snap = await EditorBackend.getSnapshot(PROJECT, s.id);
      } catch (e) {
        console.error('Ошибка загрузки снапшота:', e);
        showFailure('Ошибка загрузки снапшота', e);
        window.alert('Ошибка загрузки снапшота');
        return;
      }
      if (!snap?.data) {
        window.alert('Снапшот пуст');
        return;
      }
      await replaceWith(snap.data, 'Ошибка загрузки снапшота');
    },
    remove: async (s: Snapshot) => {
      replacement.closeMessage();
      try {
        await EditorBackend.deleteSnapshot(PROJECT, s.id);
      } catch (e) {
        console.error('Failed to delete snapshot:', e);
        showFailure('Ошибка удаления снапшота', e);
        window.alert('Ошибка удаления снапшота');
      }
      await readSnapshots();
    },
    exportJson: () => download(exportFileName(new Date()), JSON.stringify(form(), null, 2)),
    importJson: async (file: File) => {
      let parsed: unknown;
      replacement.closeMessage();
      try {
        parsed = JSON.parse(await file.text());
      } catch (e) {
        console.error('Ошибка импорта канваса:', e);
        showFailure('Ошибка импорта канваса', new GraphRefused('файл не JSON'));
        window.alert('Ошибка импорта канваса');
        return;
      }
      await replaceWith(parsed, 'Ошибка импорта канваса');
    },
  };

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
  }, [selNode, menuOpen]);

  // Selection: a node or an edge for the inspector, never both.
  const shownEdges = useMemo(
    () => (selEdge === null ? edges : edges.map((e) => (e.id === selEdge ? { ...e, selected: true } : e))),
    [edges, selEdge],
  );
  const node = selNode !== null ? (loaded.nodes.find((n) => n.id === selNode) ?? null) : null;
  const edge = selEdge !== null ? (loaded.edges.find((e) => e.id === selEdge) ?? null) : null;

  const onNodeClick = useCallback((_e: MouseEvent, n: EditorNode) => {
    setSelNode(n.id);
    setSelEdge(null);
  }, []);
  const onEdgeClick = useCallback((_e: MouseEvent, e: EditorEdge) => {
    setSelEdge(e.id);
    setSelNode(null);
  }, []);
  const onPaneClick = useCallback(() => {
    setSelNode(null);
    setSelEdge(null);
  }, []);
  const onNodeContextMenu = useCallback((e: MouseEvent, n: EditorNode) => {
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
          : { label: m.label, danger: true, run: () => void removeNodeFromMenu(n.id) },
      ),
    });
  }, []);
  const isValidConnection = useCallback(
    (c: Connection | EditorEdge) => connectionAllowed(c, loadedRef.current.nodes),
    [],
  );

  return (
    <div className="qp-editor" data-testid="canvas-editor" aria-busy={busy}>
      <EditorHeader
        canUndo={!busy && history.canUndo}
        canRedo={!busy && history.canRedo}
        onUndo={() => void undo()}
        onRedo={() => void redo()}
        variant={variant}
        snapshots={snapshots}
        menu={menu}
      />
      {replacement.message !== null && (
        <div className="qp-editor-message" role="alert" data-testid="editor-message">
          <span>{replacement.message}</span>
          <button type="button" className="qp-editor-message-close" title="Закрыть" onClick={replacement.closeMessage}>
            ×
          </button>
        </div>
      )}
      <CanvasTabs
        tabs={tabs}
        active={active}
        onSelect={selectCanvas}
        onNew={() => void newCanvas()}
        onRename={(t, name) => void renameCanvas(t, name)}
        onDelete={(t) => void deleteCanvas(t)}
      />
      <div className="qp-editor-body">
        <Palette entries={palette} />
        <div
          ref={graphRef}
          className={dragging ? `${graphLook} node-drag` : graphLook}
          onDragOver={onDragOver}
          onDrop={onDrop}
          data-testid="graph"
        >
          <ReactFlow<EditorNode, EditorEdge>
            defaultNodes={NONE}
            edges={shownEdges}
            nodeTypes={NODE_TYPES}
            onEdgesChange={onEdgesChange}
            onBeforeDelete={keys.onBeforeDelete}
            deleteKeyCode={keys.deleteKeyCode}
            onConnect={connect}
            isValidConnection={isValidConnection}
            onNodeDragStop={onNodeDragStop}
            onNodeClick={onNodeClick}
            onEdgeClick={onEdgeClick}
            onPaneClick={onPaneClick}
            onNodeContextMenu={onNodeContextMenu}
            colorMode="dark"
            minZoom={0.05}
            fitViewOptions={FIT}
            proOptions={PRO_OPTIONS}
            style={GRAPH_STYLE}
          >
            <Background variant={BackgroundVariant.Dots} gap={20} size={1.5} color="#232b38" bgColor="#0b0f16" />
            {/* Its own fit is asked first; fits asked together are made once, with the last options. */}
            <Controls onFitView={() => fitClear()} />
            <GraphMiniMap frozen={dragging} />
          </ReactFlow>
          {loading && <div className="qp-editor-loading">Загрузка...</div>}
        </div>
        <Inspector
          node={node}
          edge={edge}
          canvas={active}
          onSaved={() => void reload()}
          onDeleteNode={async (n, canvas) => {
            await EditorBackend.deleteNode(PROJECT, canvas, n.id);
            setSelNode(null);
            await reload();
          }}
          onDeleteEdge={(e) => void removeEdge(e)}
        />
      </div>
      {nodeMenu && <ContextMenu menu={nodeMenu} geometry={NODE_MENU_GEOMETRY} onClose={() => setNodeMenu(null)} />}
    </div>
  );
}

export interface CanvasEditorProps {
  qacId: string;
  canvas: string;
  /** The last change the library made to a package's canvases: the tabs are read again. */
  canvasChange?: CanvasChange | null;
  /** Called once the editor made or removed a canvas, for the library to list the canvases again. */
  onCanvasesChanged?: () => void;
}

/** Shown anew (palette, tabs, canvas, empty undo history) for every package and canvas selected. */
export function CanvasEditor({ qacId, canvas, canvasChange, onCanvasesChanged }: CanvasEditorProps) {
  return (
    <ReactFlowProvider key={`${qacId}/${canvas}`}>
      <Editor qacId={qacId} canvas={canvas} canvasChange={canvasChange} onCanvasesChanged={onCanvasesChanged} />
    </ReactFlowProvider>
  );
}
