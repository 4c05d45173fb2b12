// How outside AI agents connect to the daemon's MCP server, per client, with a check that the
// connection works.
import { useCallback, useEffect, useRef, useState } from 'react';
import { mcpInfo } from '../../api/http';
import {
  checkAddress,
  connectionCheck,
  MCP_CLIENTS,
  mcpInfoOf,
  universalPrompt,
  type CheckState,
  type McpInfo,
} from '../../lib/settings';

const COPIED_MS = 1500;

/** Copies a text and marks the item copied for 1.5 s, unless another item is copied meanwhile. */
export function useCopy() {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback((id: string, text: string) => {
    navigator.clipboard?.writeText(text).catch(() => {});
    setCopied(id);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied((now) => (now === id ? null : now)), COPIED_MS);
  }, []);
  return { copied, copy };
}

const PILL_TEXT: Record<Exclude<CheckState, 'error'>, string> = {
  idle: 'Не проверено',
  checking: 'Проверяем связь…',
  ok: '✓ Связь есть',
};

type Info = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ready'; info: McpInfo };

export function AgentConnectPanel() {
  const [info, setInfo] = useState<Info>({ kind: 'loading' });
  const [check, setCheck] = useState<{ state: CheckState; text: string }>({ state: 'idle', text: '' });
  const [client, setClient] = useState(MCP_CLIENTS[0].id);
  const [details, setDetails] = useState(false);
  const { copied, copy } = useCopy();
  const alive = useRef(true);

  const load = useCallback(async () => {
    setInfo({ kind: 'loading' });
    try {
      const v = mcpInfoOf(await mcpInfo());
      if (alive.current) setInfo({ kind: 'ready', info: v });
    } catch {
      if (alive.current) setInfo({ kind: 'failed' });
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  if (info.kind === 'loading') return <div className="qp-muted">Загрузка…</div>;
  if (info.kind === 'failed')
    return (
      <div className="qp-settings-card" data-testid="mcp-unavailable">
        <div>PEXA сейчас не отвечает. Откройте окно PEXA и нажмите «Открыть PEXA», затем вернитесь сюда.</div>
        <button type="button" className="qp-button" onClick={() => void load()}>
          Повторить
        </button>
      </div>
    );

  const { url, token } = info.info;
  const chosen = MCP_CLIENTS.find((c) => c.id === client) ?? MCP_CLIENTS[0];
  const prompt = universalPrompt(url, token);

  const runCheck = async () => {
    setCheck({ state: 'checking', text: '' });
    const outcome = await connectionCheck(checkAddress(url, window.location), token);
    if (alive.current) setCheck(outcome);
  };

  const copyButton = (id: string, text: string, label = 'Скопировать') => (
    <button type="button" className="qp-button small" onClick={() => copy(id, text)}>
      {copied === id ? 'Скопировано ✓' : label}
    </button>
  );

  return (
    <div className="qp-connect" data-testid="agent-connect">
      <div className="qp-connect-check">
        <span className={`qp-pill ${check.state}`} data-testid="connect-status">
          {check.state === 'error' ? check.text : PILL_TEXT[check.state]}
        </span>
        <button
          type="button"
          className="qp-button"
          disabled={check.state === 'checking'}
          onClick={() => void runCheck()}
        >
          {check.state === 'checking' ? 'Проверяем…' : 'Проверить связь'}
        </button>
      </div>

      <div className="qp-connect-clients" role="tablist">
        {MCP_CLIENTS.map((c) => (
          <button
            key={c.id}
            type="button"
            role="tab"
            aria-selected={c.id === client}
            className={`qp-connect-client${c.id === client ? ' chosen' : ''}`}
            onClick={() => setClient(c.id)}
          >
            {c.label}
          </button>
        ))}
      </div>

      <div className="qp-settings-card" data-testid="client-card">
        <div className="qp-settings-card-title">{chosen.label}</div>
        <div className="qp-muted">{chosen.instruction}</div>
        <pre className="qp-code" data-testid="client-payload">
          {chosen.payload(url, token)}
        </pre>
        {copyButton(`client:${chosen.id}`, chosen.payload(url, token))}
      </div>

      <div className="qp-settings-card">
        <div className="qp-settings-card-title">Универсальное подключение</div>
        <div className="qp-muted">Для любого другого MCP-совместимого агента.</div>
        <div>Вставьте этот текст в чат вашего агента — он подключится сам.</div>
        <pre
          className="qp-code copyable"
          title="Клик — скопировать"
          data-testid="universal-prompt"
          onClick={() => copy('prompt-block', prompt)}
        >
          {prompt}
        </pre>
        {copied === 'prompt-block' && <div className="qp-copied">Скопировано ✓</div>}
        <div className="qp-warning">Промпт содержит ключ доступа — не пересылайте его посторонним.</div>
        {copyButton('prompt', prompt, 'Скопировать промпт-задачу')}
      </div>

      <button type="button" className="qp-button qp-connect-details-toggle" onClick={() => setDetails((d) => !d)}>
        {details ? 'Скрыть подробности' : 'Показать подробно'}
      </button>
      {details && (
        <div className="qp-settings-card" data-testid="connect-details">
          {MCP_CLIENTS.map((c) => (
            <div key={c.id} className="qp-connect-detail">
              <div className="qp-settings-card-title">{c.label}</div>
              <pre className="qp-code copyable" title="Клик — скопировать" onClick={() => copy(`detail:${c.id}`, c.payload(url, token))}>
                {c.payload(url, token)}
              </pre>
              {copied === `detail:${c.id}` && <div className="qp-copied">Скопировано ✓</div>}
            </div>
          ))}
          <div className="qp-settings-card-title">Ключ доступа</div>
          {token ? (
            <pre className="qp-code copyable" title="Клик — скопировать" data-testid="mcp-token" onClick={() => copy('token-block', token)}>
              {token}
            </pre>
          ) : (
            <div className="qp-muted">Ключ доступа не требуется</div>
          )}
          {copied === 'token-block' && <div className="qp-copied">Скопировано ✓</div>}
          <button
            type="button"
            className="qp-button small"
            onClick={() => {
              if (token) copy('token', token);
            }}
          >
            {copied === 'token' ? 'Скопировано ✓' : 'Скопировать ключ'}
          </button>
          <div className="qp-warning">Это секрет. Не отправляйте его никому и не публикуйте.</div>
        </div>
      )}
    </div>
  );
}
