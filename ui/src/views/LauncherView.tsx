// The desktop window's only view: the daemon's state, version and port, and the ways into the browser.
import { useEffect, useRef, useState } from 'react';
import { invokeStrict } from '../api/native';
import type { SystemStatus } from '../api/types';
import { errorText } from '../lib/errors';
import { consoleDate, DEFAULT_PORT, PORT_RANGE_TEXT, portOrDefault, validPort } from '../lib/format';
import { UNKNOWN_VERSION, versionLine } from '../lib/replies';

type DaemonState = 'starting' | 'running' | 'error';

export const VERSION_POLL_MS = 30_000;
export const STATUS_POLL_MS = 2_000;

const STATE_TEXT: Record<DaemonState, { text: string; color: string }> = {
  running: { text: 'запущен', color: '#5ad46a' },
  starting: { text: 'стартует…', color: '#ff9800' },
  error: { text: 'ошибка', color: '#f44336' },
};

interface Status {
  daemon: DaemonState;
  port: number;
  errors: number;
  activeAgents: number;
}

export function LauncherView() {
  const [status, setStatus] = useState<Status>({ daemon: 'starting', port: 0, errors: 0, activeAgents: 0 });
  const [portText, setPortText] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [version, setVersion] = useState(UNKNOWN_VERSION);
  const misses = useRef(0);

  useEffect(() => {
    let alive = true;
    invokeStrict<number>('get_current_port')
      .then((port) => {
        if (alive) setPortText(String(port));
      })
      .catch(() => {
        if (!alive) return;
        setPortText(String(DEFAULT_PORT));
        setMessage('Не удалось прочитать порт из config.json');
      });
    return () => {
      alive = false;
    };
  }, []);

  // Version poll: not while the field is empty; answers for an earlier field are dropped.
  useEffect(() => {
    if (portText === '') return;
    let alive = true;
    const port = portOrDefault(portText);
    const poll = async () => {
      let line = UNKNOWN_VERSION;
      try {
        const res = await fetch(`http://127.0.0.1:${port}/api/version`);
        if (res.ok) line = versionLine(await res.json());
      } catch {
        // unreachable: version unknown
      }
      if (alive) setVersion(line);
    };
    void poll();
    const timer = setInterval(poll, VERSION_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [portText]);

  // Status poll: also while the field is empty; answers after a restart are dropped.
  useEffect(() => {
    let alive = true;
    const port = portOrDefault(portText);
    const notRunning = (activeAgents?: number) => {
      misses.current += 1;
      const failed = misses.current >= 3;
      setStatus((old) => ({
        daemon: failed ? 'error' : 'starting',
        port: old.port,
        errors: failed ? 1 : 0,
        activeAgents: activeAgents ?? old.activeAgents,
      }));
    };
    const poll = async () => {
      try {
        const s = await invokeStrict<SystemStatus>('system_status', { port });
        if (!alive) return;
        if (s?.daemon_running === true) {
          misses.current = 0;
          setStatus({ daemon: 'running', port: s.port, errors: 0, activeAgents: s.agents_active });
        } else {
          notRunning(s?.agents_active);
        }
      } catch {
        if (alive) notRunning();
      }
    };
    void poll();
    const timer = setInterval(poll, STATUS_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [portText]);

  const changePort = async () => {
    const port = validPort(portText);
    if (port === null) {
      setMessage(PORT_RANGE_TEXT);
      return;
    }
    setBusy(true);
    setMessage('');
    try {
      await invokeStrict('set_port_and_restart', { port });
      setStatus((old) => ({ ...old, daemon: 'running', port }));
    } catch (e) {
      setMessage(`Не удалось сменить порт: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  const openWeb = async (path?: string) => {
    const args: Record<string, unknown> = { port: portOrDefault(portText) };
    if (path !== undefined) args.path = path;
    try {
      await invokeStrict('open_web_ui', args);
    } catch (e) {
      setMessage(`Не удалось открыть браузер: ${errorText(e)}`);
    }
  };

  const state = STATE_TEXT[status.daemon];
  return (
    <div className="qp-launcher" data-testid="launcher">
      <div className="qp-launcher-scroll">
        <div className="qp-launcher-header" style={{ backgroundImage: 'url(/robot-header.png)' }} />
        <div className="qp-brand">
          <span className="qp-brand-light">QUORVANE-</span>
          <span className="qp-brand-bold">PEXA</span>
        </div>
        <div className="qp-launcher-version" data-testid="launcher-version">
          {version}
        </div>
        <div className="qp-tagline">платформа запуска и создания собственных AI-агентов в локальной среде</div>
        <div className="qp-console" data-testid="launcher-console">
          <div data-testid="console-status">
            Status {consoleDate(new Date())} — {state.text} (порт {status.port !== 0 ? status.port : portText})
          </div>
          <div>Log:</div>
          <div data-testid="console-log">
            Демон: <span style={{ color: state.color }}>{state.text}</span> · Ошибок:{' '}
            {status.errors === 0 ? 'нет' : status.errors} · Активных агентов: <b>{status.activeAgents}</b>
          </div>
        </div>
      </div>
      <div className="qp-launcher-footer">
        <div className="qp-port-line">
          <span>WEB интерфейса{'\u00a0\u00a0'}http://localhost:</span>
          <input
            type="number"
            min={1024}
            max={65535}
            className="qp-port-input"
            data-testid="launcher-port"
            value={portText}
            onChange={(e) => setPortText(e.target.value)}
          />
          <button type="button" className="qp-button" disabled={busy} onClick={() => void changePort()}>
            {busy ? 'Замена…' : 'Заменить'}
          </button>
        </div>
        <button type="button" className="qp-button blue wide" data-testid="launcher-open" onClick={() => void openWeb()}>
          Открыть http://localhost:{portText}/
        </button>
        <button
          type="button"
          className="qp-button green wide"
          data-testid="launcher-cta-connect-agent"
          onClick={() => void openWeb('?open=agents')}
        >
          Подключить агента
        </button>
        {message !== '' && (
          <div className="qp-launcher-message" data-testid="launcher-message">
            {message}
          </div>
        )}
      </div>
    </div>
  );
}
