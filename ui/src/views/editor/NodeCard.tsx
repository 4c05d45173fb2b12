// One node on the graph: icon, name and type in the header, its ports as typed handles on both sides.
import type { NodeProps } from '@xyflow/react';
import { memo } from 'react';
import { portColour, type Port } from './nodeCatalog';
import { cardIcon } from './icons';
import { PortHandle } from './PortHandle';
import { cardHeight, type EditorNode } from './graph';

const NOTICES: Record<string, { button: string; title: string; alert: string }> = {
  'chat-history': { button: 'Сессия', title: 'Новая сессия', alert: 'PEXA v1: сессия обнуляется при запуске канваса' },
  resonance: {
    button: 'Embed',
    title: 'Эмбеддинги',
    alert: 'PEXA v1: эмбеддинги гармоник — через провайдера в настройках н',
  },
};

// A column of ports over the card: its rows sit at (i + 1) / (n + 1) of the card's height. Rows and
// handles are laid out in flow rather than positioned: every positioned element is one more paint
// chunk for the browser to layerise on each frame of a drag, and a card has five or more ports.
function PortHandles({ nodeId, ports, side }: { nodeId: string; ports: Port[]; side: 'in' | 'out' }) {
  const input = side === 'in';
  return (
    <div className={`qp-ports ${side}`}>
      {ports.map((p, i) => {
        const colour = portColour(p.type);
        const label = p.label || p.name;
        return (
          <div className="qp-port" key={`${side}:${p.name}:${i}`}>
            <PortHandle
              nodeId={nodeId}
              id={p.name}
              type={input ? 'target' : 'source'}
              style={{ background: colour, borderColor: colour }}
              title={`${label} (${p.type ?? 'any'})`}
              testId={`handle-${side}-${p.name}`}
            />
            <span className="qp-port-label">{label}</span>
          </div>
        );
      })}
    </div>
  );
}

function NodeCardView({ id, data, selected }: NodeProps<EditorNode>) {
  const Icon = cardIcon(data.icon);
  const name = data.name || data.label;
  const notice = NOTICES[data.nodeType];
  return (
    <div
      className={`qp-node${selected ? ' selected' : ''}`}
      title={data.description ? `${name} — ${data.description}` : undefined}
      style={{
        minHeight: cardHeight(data.ports),
        borderColor: selected ? data.color : undefined,
        boxShadow: selected ? `0 0 0 1px ${data.color}66, 0 0 12px ${data.color}22` : undefined,
      }}
    >
      <div className="qp-node-body">
        <div className="qp-node-header">
          <span className="qp-node-icon" style={{ color: data.color, background: `${data.color}1A` }}>
            <Icon size={14} />
          </span>
          <span className="qp-node-titles">
            <span className="qp-node-name">{name}</span>
            <span className="qp-node-type">{data.nodeType.toUpperCase()}</span>
          </span>
        </div>
        {data.nodeType === 'harmonics' && <div className="qp-node-line">Набор не подключён</div>}
        {notice && (
          <button
            type="button"
            className="qp-node-button nodrag"
            title={notice.title}
            onClick={(e) => {
              e.stopPropagation();
              window.alert(notice.alert);
            }}
          >
            {notice.button}
          </button>
        )}
      </div>
      <PortHandles nodeId={id} ports={data.ports.inputs} side="in" />
      <PortHandles nodeId={id} ports={data.ports.outputs} side="out" />
    </div>
  );
}

// The card draws only its id, data and selection: the library also passes the node's measured size,
// position and drag state, which change for all 500 cards once they are measured and for the dragged
// one on every frame, and would redraw the card and its handles for nothing.
export const NodeCard = memo(
  NodeCardView,
  (a, b) => a.id === b.id && a.data === b.data && a.selected === b.selected,
);
