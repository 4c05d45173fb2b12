// The inspector on the right: the selected edge with its delete button, or the selected node's settings
// read through `get_node_config` and saved through `set_node_config`.
import { useEffect, useRef, useState } from 'react';
import { pageFetch } from '../../api/http';
import { errorText } from '../../lib/errors';
import { localGet, PROVIDER_TOKEN_KEY } from '../../lib/storage';
import { EditorBackend, PROJECT, SYSTEM_CANVAS } from './backend';
import {
  asFieldText,
  fromJsonText,
  fromNumberText,
  fromPlainText,
  plainFields,
  schemaFields,
  startNodeLabel,
  type Field,
} from './fields';
import type { EditorEdge, EditorNode } from './graph';

type Kind =
  | 'plain'
  | 'bool'
  | 'enum'
  | 'json'
  | 'number'
  | 'baseUrl'
  | 'model'
  | 'prompt'
  | 'targetCanvas'
  | 'startNode'
  | 'password'
  | 'text';

const PROVIDERS = new Set(['provider-llm', 'provider-embed']);

function kindOf(field: Field, nodeType: string): Kind {
  if (field.type === 'plain') return 'plain';
  if (field.type === 'boolean') return 'bool';
  if (field.type === 'enum') return 'enum';
  if (field.type === 'json' || field.type === 'array') return 'json';
  if (field.type === 'number') return 'number';
  if (PROVIDERS.has(nodeType) && field.name === 'baseUrl') return 'baseUrl';
  if (PROVIDERS.has(nodeType) && field.name === 'model') return 'model';
  if (field.type === 'string' && (field.name === 'soulPrompt' || field.name === 'systemPrompt')) return 'prompt';
  if (nodeType === 'subagent' && field.name === 'targetCanvasId') return 'targetCanvas';
  if (nodeType === 'subagent' && field.name === 'startNodeId') return 'startNode';
  if (field.name === 'apiKey') return 'password';
  return 'text';
}

/** What a field holds while it is edited: a flag for tick fields, text for every other kind. */
function draftOf(kind: Kind, shown: unknown): unknown {
  if (kind === 'bool') return shown === true;
  if (kind === 'number') return typeof shown === 'number' ? String(shown) : asFieldText(shown);
  return asFieldText(shown);
}

function valueOf(kind: Kind, draft: unknown, stored: unknown): unknown {
  if (kind === 'bool') return draft === true;
  const text = typeof draft === 'string' ? draft : '';
  if (kind === 'plain') return fromPlainText(text, stored);
  if (kind === 'json') return fromJsonText(text);
  if (kind === 'number') return fromNumberText(text) ?? null;
  return text;
}

interface ProviderCheck {
  busy: boolean;
  models: string[];
  line: { ok: boolean; text: string } | null;
}

async function checkProvider(nodeType: string, values: Record<string, unknown>): Promise<ProviderCheck> {
  const path = nodeType === 'provider-embed' ? '/api/pro/provider-embed/test' : '/api/pro/provider-llm/test';
  try {
    const res = await pageFetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${localGet(PROVIDER_TOKEN_KEY) ?? ''}` },
      body: JSON.stringify({
        baseUrl: values.baseUrl,
        apiKey: values.apiKey,
        provider: values.provider || 'ollama',
      }),
    });
    const answer = await res.json();
    if (answer?.ok) {
      const models = Array.isArray(answer.models) ? answer.models.map(String) : [];
      return { busy: false, models, line: { ok: true, text: `OK: ${models.length} models` } };
    }
    return { busy: false, models: [], line: { ok: false, text: `Error: ${answer?.error}` } };
  } catch (e) {
    return { busy: false, models: [], line: { ok: false, text: `Error: ${errorText(e)}` } };
  }
}

interface SubagentLists {
  canvases: string[];
  starts: { id: string; name?: string; type: string }[];
}

// The subagent's target canvases and start nodes, filled only for nodes of an organisation.
async function subagentLists(node: EditorNode, canvas: string, target: string): Promise<SubagentLists> {
  if (!node.data.orgId) return { canvases: [], starts: [] };
  const canvases = (await EditorBackend.listCanvases(PROJECT)).map((c) => c.id).filter((c) => c !== SYSTEM_CANVAS);
  const graph = await EditorBackend.batchLoad(PROJECT, target || canvas).catch(() => ({ nodes: [] as EditorNode[] }));
  const starts = graph.nodes
    .filter((n) => n.data.nodeType === 'chat' || n.data.nodeType === 'channel')
    .map((n) => ({ id: n.id, name: n.data.name, type: n.data.nodeType }));
  return { canvases, starts };
}

function NodeInspector(props: {
  node: EditorNode;
  canvas: string;
  onSaved: () => void;
  onDelete: (node: EditorNode, canvas: string) => Promise<void>;
}) {
  const { node, canvas } = props;
  const nodeType = node.data.nodeType;
  const [fields, setFields] = useState<Field[] | null>(null);
  const [stored, setStored] = useState<Record<string, unknown>>({});
  const [draft, setDraft] = useState<Record<string, unknown>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [check, setCheck] = useState<ProviderCheck>({ busy: false, models: [], line: null });
  const [lists, setLists] = useState<SubagentLists>({ canvases: [], starts: [] });

  // What the last read brought, to tell a read of the node again from a change of its settings.
  const lastRead = useRef<string | null>(null);

  useEffect(() => {
    let alive = true;
    (async () => {
      let schema: Field[] | null;
      let values: Record<string, unknown>;
      try {
        schema = schemaFields(node.data.configSchema) ?? EditorBackend.getSchema(nodeType);
        values = await EditorBackend.getData(PROJECT, canvas, node.id);
      } catch {
        schema = null;
        values = { ...node.data };
      }
      if (!alive) return;
      const shown = schema ?? plainFields(values);
      // The canvas is read again after every change anywhere in it: a read that brings the settings
      // shown keeps what the user has typed since, and the check's models.
      const read = JSON.stringify([shown, values]);
      if (read === lastRead.current) return;
      lastRead.current = read;
      setError(null);
      setCheck({ busy: false, models: [], line: null });
      setFields(shown);
      setStored(values);
      setDraft(
        Object.fromEntries(
          shown.map((f) => [f.name, draftOf(kindOf(f, nodeType), values[f.name] ?? f.default)]),
        ),
      );
    })();
    return () => {
      alive = false;
    };
  }, [node.id, canvas, nodeType, node.data]);

  const target = typeof draft.targetCanvasId === 'string' ? draft.targetCanvasId : '';
  useEffect(() => {
    if (nodeType !== 'subagent') return;
    let alive = true;
    subagentLists(node, canvas, target).then((l) => {
      if (alive) setLists(l);
    });
    return () => {
      alive = false;
    };
  }, [nodeType, node, canvas, target]);

  if (nodeType === 'cloud')
    return (
      <div className="qp-inspector" data-testid="inspector">
        <h3 className="qp-inspector-title">cloud</h3>
        <div className="qp-muted">Конфигурация cloud-ноды — настройте в config ноды ниже</div>
      </div>
    );

  const set = (name: string, v: unknown) => setDraft((old) => ({ ...old, [name]: v }));
  const valuesNow = () =>
    Object.fromEntries((fields ?? []).map((f) => [f.name, valueOf(kindOf(f, nodeType), draft[f.name], stored[f.name])]));

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await EditorBackend.saveData(PROJECT, node.id, valuesNow());
      props.onSaved();
    } catch (e) {
      setError(errorText(e) || 'Ошибка');
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setError(null);
    try {
      await props.onDelete(node, canvas);
    } catch (e) {
      setError(errorText(e) || 'Ошибка');
    }
  };

  const field = (f: Field) => {
    const kind = kindOf(f, nodeType);
    const star = f.required && kind !== 'bool' && kind !== 'enum' && kind !== 'number' ? ' *' : '';
    const label = (f.label || f.name) + star;
    const text = typeof draft[f.name] === 'string' ? (draft[f.name] as string) : '';
    const common = { placeholder: f.description, 'data-testid': `field-${f.name}` };
    let input;
    switch (kind) {
      case 'bool':
        return (
          <label key={f.name} className="qp-field qp-field-tick">
            <input
              type="checkbox"
              checked={draft[f.name] === true}
              onChange={(e) => set(f.name, e.target.checked)}
              data-testid={`field-${f.name}`}
            />
            <span>{f.label || f.name}</span>
          </label>
        );
      case 'enum':
        input = (
          <select className="qp-input" value={text} onChange={(e) => set(f.name, e.target.value)} {...common}>
            <option value="">— выбрать —</option>
            {(f.values ?? []).map((v) => (
              <option key={String(v)} value={String(v)}>
                {String(v)}
              </option>
            ))}
          </select>
        );
        break;
      case 'json':
        input = <textarea className="qp-input" rows={4} value={text} onChange={(e) => set(f.name, e.target.value)} {...common} />;
        break;
      case 'prompt':
        input = <textarea className="qp-input" rows={8} value={text} onChange={(e) => set(f.name, e.target.value)} {...common} />;
        break;
      case 'number':
        input = <input className="qp-input" type="number" value={text} onChange={(e) => set(f.name, e.target.value)} {...common} />;
        break;
      case 'baseUrl':
        input = (
          <div className="qp-field-row">
            <input className="qp-input" value={text} onChange={(e) => set(f.name, e.target.value)} {...common} />
            <button
              type="button"
              className="qp-button small"
              disabled={check.busy || !text}
              onClick={async () => {
                setCheck((c) => ({ ...c, busy: true }));
                setCheck(await checkProvider(nodeType, valuesNow()));
              }}
            >
              {check.busy ? '...' : 'Проверить'}
            </button>
          </div>
        );
        break;
      case 'model': {
        const models = text && !check.models.includes(text) ? [text, ...check.models] : check.models;
        input = (
          <select className="qp-input" value={text} onChange={(e) => set(f.name, e.target.value)} {...common}>
            {models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        );
        break;
      }
      case 'targetCanvas':
        input = (
          <select className="qp-input" value={text} onChange={(e) => set(f.name, e.target.value)} {...common}>
            <option value="">— этот же канвас —</option>
            {lists.canvases.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        );
        break;
      case 'startNode':
        input = (
          <select className="qp-input" value={text} onChange={(e) => set(f.name, e.target.value)} {...common}>
            <option value="">— выбрать —</option>
            {lists.starts.map((n) => (
              <option key={n.id} value={n.id}>
                {startNodeLabel(n)}
              </option>
            ))}
          </select>
        );
        break;
      default:
        input = (
          <input
            className="qp-input"
            type={kind === 'password' ? 'password' : 'text'}
            value={text}
            onChange={(e) => set(f.name, e.target.value)}
            {...common}
          />
        );
    }
    return (
      <label key={f.name} className="qp-field">
        <span className="qp-field-label">{label}</span>
        {input}
        {kind === 'baseUrl' && check.line && (
          <span className={check.line.ok ? 'qp-ok' : 'qp-error'}>{check.line.text}</span>
        )}
      </label>
    );
  };

  return (
    <div className="qp-inspector" data-testid="inspector">
      <h3 className="qp-inspector-title">{nodeType}</h3>
      {fields === null ? <div className="qp-muted">Загрузка...</div> : fields.map(field)}
      <div className="qp-inspector-buttons">
        <button type="button" className="qp-button blue" disabled={busy || fields === null} onClick={save}>
          {busy ? '...' : 'Сохранить'}
        </button>
        <button type="button" className="qp-button danger" onClick={remove}>
          Удалить
        </button>
      </div>
      {error !== null && <div className="qp-error">{error}</div>}
    </div>
  );
}

function EdgeInspector({ edge, onDelete }: { edge: EditorEdge; onDelete: (edge: EditorEdge) => void }) {
  return (
    <div className="qp-inspector" data-testid="inspector">
      <h3 className="qp-inspector-title">Связь</h3>
      <div className="qp-inspector-line">ID: {edge.id}</div>
      <div className="qp-inspector-line">От: {edge.source}</div>
      <div className="qp-inspector-line">До: {edge.target}</div>
      <div className="qp-inspector-buttons">
        <button type="button" className="qp-button danger" onClick={() => onDelete(edge)}>
          Удалить связь
        </button>
      </div>
    </div>
  );
}

export function Inspector(props: {
  node: EditorNode | null;
  edge: EditorEdge | null;
  canvas: string;
  onSaved: () => void;
  onDeleteNode: (node: EditorNode, canvas: string) => Promise<void>;
  onDeleteEdge: (edge: EditorEdge) => void;
}) {
  if (props.edge) return <EdgeInspector edge={props.edge} onDelete={props.onDeleteEdge} />;
  if (props.node)
    return (
      <NodeInspector
        key={props.node.id}
        node={props.node}
        canvas={props.canvas}
        onSaved={props.onSaved}
        onDelete={props.onDeleteNode}
      />
    );
  return null;
}
