// A port's handle: the graph library's own handle element, classes and connection gestures (drag from
// a port, or click one port then another), without the library's store subscription. The library
// runs every handle's subscription on each change of its store, that is on every frame of a drag,
// and a large canvas has thousands of handles. What the subscription gave, classes that follow a
// connection in progress, is not drawn here: every port stays a possible start and end, and the
// connection rule decides.
import { addEdge, Position, useStoreApi, type Connection, type Edge } from '@xyflow/react';
import { XYHandle } from '@xyflow/system';
import type { CSSProperties, MouseEvent as ReactMouseEvent, TouchEvent as ReactTouchEvent } from 'react';

export interface PortHandleProps {
  nodeId: string;
  id: string;
  type: 'source' | 'target';
  style?: CSSProperties;
  title?: string;
  testId?: string;
}

export function PortHandle({ nodeId, id, type, style, title, testId }: PortHandleProps) {
  const store = useStoreApi();
  const { rfId, noPanClassName, connectOnClick } = store.getState();
  const position = type === 'target' ? Position.Left : Position.Right;

  const connect = (params: Connection) => {
    const { defaultEdgeOptions, onConnect, hasDefaultEdges, edges, setEdges, onError } = store.getState();
    const edge = { ...defaultEdgeOptions, ...params };
    if (hasDefaultEdges) setEdges(addEdge(edge, edges, { onError }));
    onConnect?.(edge);
  };
  const isValidConnection = (c: Connection | Edge) => store.getState().isValidConnection?.(c) ?? true;

  const onPointerDown = (event: ReactMouseEvent<HTMLDivElement> | ReactTouchEvent<HTMLDivElement>) => {
    const native = event.nativeEvent;
    if ('button' in native && native.button !== 0) return;
    const s = store.getState();
    XYHandle.onPointerDown(native, {
      handleDomNode: event.currentTarget,
      autoPanOnConnect: s.autoPanOnConnect,
      connectionMode: s.connectionMode,
      connectionRadius: s.connectionRadius,
      domNode: s.domNode,
      nodeLookup: s.nodeLookup,
      lib: s.lib,
      isTarget: type === 'target',
      handleId: id,
      nodeId,
      flowId: s.rfId,
      panBy: s.panBy,
      cancelConnection: s.cancelConnection,
      onConnectStart: s.onConnectStart,
      onConnectEnd: (...args) => store.getState().onConnectEnd?.(...args),
      updateConnection: s.updateConnection,
      onConnect: connect,
      isValidConnection,
      getTransform: () => store.getState().transform,
      getFromHandle: () => store.getState().connection.fromHandle,
      autoPanSpeed: s.autoPanSpeed,
      dragThreshold: s.connectionDragThreshold,
    });
  };

  const onClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    const s = store.getState();
    const start = s.connectionClickStartHandle;
    if (!start) {
      s.onClickConnectStart?.(event.nativeEvent, { nodeId, handleId: id, handleType: type });
      store.setState({ connectionClickStartHandle: { nodeId, type, id } });
      return;
    }
    const { connection, isValid } = XYHandle.isValid(event.nativeEvent, {
      handle: { nodeId, id, type },
      connectionMode: s.connectionMode,
      fromNodeId: start.nodeId,
      fromHandleId: start.id || null,
      fromType: start.type,
      isValidConnection,
      flowId: s.rfId,
      doc: (event.currentTarget.getRootNode() as Document | ShadowRoot) ?? document,
      lib: s.lib,
      nodeLookup: s.nodeLookup,
    });
    if (isValid && connection) connect(connection);
    const ended = structuredClone(s.connection) as Partial<typeof s.connection>;
    delete ended.inProgress;
    s.onClickConnectEnd?.(event.nativeEvent, { ...ended, toPosition: ended.toHandle ? ended.toHandle.position : null } as never);
    store.setState({ connectionClickStartHandle: null });
  };

  return (
    <div
      data-handleid={id}
      data-nodeid={nodeId}
      data-handlepos={position}
      data-id={`${rfId}-${nodeId}-${id}-${type}`}
      data-testid={testId}
      className={`react-flow__handle react-flow__handle-${position} nodrag ${noPanClassName} ${type} connectable connectablestart connectableend connectionindicator`}
      style={style}
      title={title}
      onMouseDown={onPointerDown}
      onTouchStart={onPointerDown}
      onClick={connectOnClick ? onClick : undefined}
    />
  );
}
