// The "Канвас" tab: a graph editor for one canvas of the selected package. Every change goes to the
// daemon through EditorBackend and is followed by reading the canvas again; the editor keeps no graph
// of its own beyond what it shows. The canvas shown and its loading are in useCanvasView, the undo
// history in history.ts (its entries in change.ts), the canvas writing of whole-canvas changes, undo and
// redo in canvasWriter.ts and replace.ts, the tabs and the "Canvas" menu in hooks of their own.
import {
  Background,
  BackgroundVariant,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  useStore,
  type EdgeChange,
} from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import './editor.css';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type DragEvent } from 'react';
import { ContextMenu, type MenuGeometry } from '../../shell/ContextMenu';
import { useDaemonValue } from '../../shell/useDaemonValue';
import type { CanvasChange as LibraryChange } from '../../shell/useLibrary';
import { EditorBackend, PROJECT } from './backend';
import { edgeScope, nodeScope } from './change';
import { CanvasTabs, EditorHeader } from './EditorChrome';
import { connectionAllowed, type Connection, type EditorEdge, type EditorNode } from './graph';
import { useHistory, useTurns, type HistoryNeeds } from './history';
import { Inspector } from './Inspector';
import { NodeCard } from './NodeCard';
import { DRAG_TYPE, Palette } from './Palette';
import { useCanvasMenu } from './useCanvasMenu';
import { useCanvasTabs } from './useCanvasTabs';
import { FIT, useCanvasView } from './useCanvasView';
import { useGraphSelection } from './useGraphSelection';
import { useKeyboard } from './useKeyboard';

const NODE_TYPES = { card: NodeCard };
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

function Editor({ qacId, canvas, canvasChange, onCanvasesChanged }: CanvasEditorProps) {
  const graphLook = useStore(graphClass);
  const dragging = useStore(isDragging);
  const variant = useVariant();
  const view = useCanvasView(qacId, canvas);
  const { flow, graphRef, loadedRef, active, load } = view;
  const selection = useGraphSelection(view, (id) => void removeNodeFromMenu(id));
  // The line under the header: what a whole-canvas change, undo or redo did not do, and why.
  const [message, setMessage] = useState<string | null>(null);

  // Changes, undo and redo take turns with the menu's whole-canvas changes.
  const turns = useTurns();
  const needs: HistoryNeeds = {
    serial: turns.serial,
    onScreen: view.onScreen,
    read: (on) => EditorBackend.readCanvas(on.qac, on.canvas),
    show: view.show,
    apply: (on, change) => EditorBackend.applyChange(change, on),
    replace: (on, graph) => EditorBackend.replaceCanvas(PROJECT, graph, on.canvas, { qac: on.qac }),
    say: setMessage,
  };
  const history = useHistory({ qac: qacId, canvas: active }, needs);
  const { undo, redo } = history;
  const busy = turns.busy;
  // Each canvas shown starts with an empty undo history, and what waits on the one left is dropped;
  // so does the editor dropped for another package or canvas of the library.
  useLayoutEffect(() => history.show({ qac: qacId, canvas: active }), [history, qacId, active]);
  useEffect(() => () => history.forget(), [history]);
  const canvasTabs = useCanvasTabs(view, history, { qacId, canvasChange, onCanvasesChanged });
  const menu = useCanvasMenu(view, history, setMessage);

  const connect = useCallback(
    async (c: Connection) => {
      const { source, target } = c;
      if (!source || !target || !connectionAllowed(c, loadedRef.current.nodes)) return;
      const from: [string, string] = [source, c.sourceHandle || ''];
      const to: [string, string] = [target, c.targetHandle || ''];
      await history.change(
        'Failed to create edge:',
        (on) => EditorBackend.createEdge(PROJECT, on.canvas, source, target, c.sourceHandle, c.targetHandle),
        () => edgeScope(from, to),
      );
    },
    [history, loadedRef],
  );

  const removeEdge = useCallback(
    async (edge: EditorEdge) => {
      selection.unselectEdge(edge.id);
      const from: [string, string] = [edge.source, edge.sourceHandle || ''];
      const to: [string, string] = [edge.target, edge.targetHandle || ''];
      await history.change('Failed to delete edge:', (on) => EditorBackend.deleteEdge(PROJECT, on.canvas, edge), () => edgeScope(from, to));
    },
    [history],
  );

  const removeNodeFromMenu = async (id: string) => {
    selection.unselectNode(id);
    await history.change('Failed to delete node:', (on) => EditorBackend.deleteNode(PROJECT, on.canvas, id), () => nodeScope(id));
  };

  const onEdgesChange = useCallback(
    (changes: EdgeChange<EditorEdge>[]) => {
      for (const c of changes) {
        if (c.type !== 'remove') continue;
        const edge = loadedRef.current.edges.find((e) => e.id === c.id);
        if (edge) void removeEdge(edge);
      }
    },
    [removeEdge, loadedRef],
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
      await history.change(
        'Failed to create node:',
        (on) => EditorBackend.createNode(PROJECT, on.canvas, type, position, {}),
        (added) => nodeScope((added as { id: string }).id),
      );
    },
    [history, flow],
  );

  const keys = useKeyboard(undo, redo, selection.selEdge);

  const selectCanvas = (id: string) => {
    selection.clear();
    canvasTabs.select(id);
  };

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
        snapshots={menu.snapshots}
        menu={menu.actions}
      />
      {message !== null && (
        <div className="qp-editor-message" role="alert" data-testid="editor-message">
          <span>{message}</span>
          <button type="button" className="qp-editor-message-close" title="Закрыть" onClick={() => setMessage(null)}>
            ×
          </button>
        </div>
      )}
      <CanvasTabs
        tabs={view.tabs}
        active={active}
        onSelect={selectCanvas}
        onNew={() => void canvasTabs.create()}
        onRename={(t, name) => void canvasTabs.rename(t, name)}
        onDelete={(t) => void canvasTabs.remove(t)}
      />
      <div className="qp-editor-body">
        <Palette entries={view.palette} />
        <div
          ref={graphRef}
          className={dragging ? `${graphLook} node-drag` : graphLook}
          onDragOver={onDragOver}
          onDrop={onDrop}
          data-testid="graph"
        >
          <ReactFlow<EditorNode, EditorEdge>
            defaultNodes={NONE}
            edges={selection.shownEdges}
            nodeTypes={NODE_TYPES}
            onEdgesChange={onEdgesChange}
            onBeforeDelete={keys.onBeforeDelete}
            deleteKeyCode={keys.deleteKeyCode}
            onConnect={connect}
            isValidConnection={isValidConnection}
            onNodeDragStop={onNodeDragStop}
            onNodeClick={selection.onNodeClick}
            onEdgeClick={selection.onEdgeClick}
            onPaneClick={selection.onPaneClick}
            onNodeContextMenu={selection.onNodeContextMenu}
            colorMode="dark"
            minZoom={0.05}
            fitViewOptions={FIT}
            proOptions={PRO_OPTIONS}
            style={GRAPH_STYLE}
          >
            <Background variant={BackgroundVariant.Dots} gap={20} size={1.5} color="#232b38" bgColor="#0b0f16" />
            {/* Its own fit is asked first; fits asked together are made once, with the last options. */}
            <Controls onFitView={() => view.fitClear()} />
            <GraphMiniMap frozen={dragging} />
          </ReactFlow>
          {view.loading && <div className="qp-editor-loading">Загрузка...</div>}
        </div>
        <Inspector
          node={selection.node}
          edge={selection.edge}
          canvas={active}
          onSaved={() => void load()}
          onDeleteNode={async (n, canvas) => {
            await EditorBackend.deleteNode(PROJECT, canvas, n.id);
            selection.clear();
            await load();
          }}
          onDeleteEdge={(e) => void removeEdge(e)}
        />
      </div>
      {selection.nodeMenu && <ContextMenu menu={selection.nodeMenu} geometry={NODE_MENU_GEOMETRY} onClose={selection.closeNodeMenu} />}
    </div>
  );
}

export interface CanvasEditorProps {
  qacId: string;
  canvas: string;
  /** The last change the library made to a package's canvases: the tabs are read again. */
  canvasChange?: LibraryChange | null;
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
