// The settings page (view "settings"): connecting outside AI agents, the two start switches, the
// daemon's version with its self-update, and the daemon's crash logs. The shell hands it the settings,
// the daemon's version and a change callback that shows a change at once and writes the changed keys.
import { useEffect, useRef, useState } from 'react';
import { applyServerUpdate, checkServerUpdate, crashLogs, type CrashLog } from '../api/page';
import type { Settings } from '../api/types';
import { crashLogName, NEW_VERSION_TEXT, updateStatusText } from '../lib/settings';
import { Switch } from '../shell/Switch';
import { AgentConnectPanel, useCopy } from './settings/AgentConnectPanel';
import './settings/settings.css';

export interface SettingsViewProps {
  settings: Settings;
  serverVersion: string | null;
  onChange: (changed: Settings) => void;
}

function StartSwitch(props: { title: string; text: string; on: boolean; onToggle: () => void; testId: string }) {
  return (
    <div className="qp-settings-card qp-settings-row">
      <div>
        <div className="qp-settings-card-title">{props.title}</div>
        <div className="qp-muted">{props.text}</div>
      </div>
      <Switch on={props.on} title={props.on ? 'включено' : 'выключено'} testId={props.testId} onToggle={props.onToggle} />
    </div>
  );
}

function UpdateGroup({ serverVersion }: { serverVersion: string | null }) {
  const [checking, setChecking] = useState(false);
  const [applying, setApplying] = useState(false);
  const [status, setStatus] = useState('');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const check = async () => {
    setChecking(true);
    let text: string;
    try {
      text = updateStatusText(await checkServerUpdate());
    } catch {
      text = 'Ошибка проверки обновлений';
    }
    if (!alive.current) return;
    setStatus(text);
    setChecking(false);
  };

  const apply = async () => {
    setApplying(true);
    let text: string;
    try {
      await applyServerUpdate();
      text = 'Обновление скачано. Ядро перезапускается…';
    } catch {
      text = 'Ошибка обновления';
    }
    if (!alive.current) return;
    setStatus(text);
    setApplying(false);
  };

  return (
    <>
      <div className="qp-settings-card qp-settings-row">
        <div>
          <div className="qp-settings-card-title">Текущая версия</div>
          <div className="qp-muted" data-testid="server-version">
            {serverVersion ?? '—'}
          </div>
        </div>
        <button type="button" className="qp-button" disabled={checking} onClick={() => void check()}>
          {checking ? 'Проверка...' : 'Проверить обновления'}
        </button>
      </div>
      {status !== '' && (
        <div className="qp-settings-status" data-testid="update-status">
          {status}
        </div>
      )}
      {status.includes(NEW_VERSION_TEXT) && (
        <button type="button" className="qp-button green" disabled={applying} onClick={() => void apply()}>
          {applying ? 'Обновление...' : 'Установить обновление'}
        </button>
      )}
    </>
  );
}

type Logs = { kind: 'loading' } | { kind: 'failed' } | { kind: 'ready'; logs: CrashLog[] };

function CrashLogs() {
  const [logs, setLogs] = useState<Logs>({ kind: 'loading' });
  const [open, setOpen] = useState<Set<string>>(new Set());
  const { copied, copy } = useCopy();

  useEffect(() => {
    let live = true;
    crashLogs()
      .then((l) => live && setLogs({ kind: 'ready', logs: l }))
      .catch(() => live && setLogs({ kind: 'failed' }));
    return () => {
      live = false;
    };
  }, []);

  if (logs.kind === 'loading') return <div className="qp-muted">Загрузка…</div>;
  if (logs.kind === 'failed')
    return (
      <div className="qp-settings-card error" data-testid="crash-logs-failed">
        Не удалось прочитать журнал сбоев
      </div>
    );
  if (logs.logs.length === 0) return <div className="qp-settings-card qp-muted">Сбоев не было</div>;
  const toggle = (name: string) =>
    setOpen((old) => {
      const next = new Set(old);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });
  return (
    <>
      {logs.logs.map((l) => (
        <div key={l.filename} className="qp-settings-card" data-testid="crash-log">
          <div className="qp-settings-row">
            <div className="qp-settings-card-title">{crashLogName(l.filename)}</div>
            <div className="qp-settings-buttons">
              {open.has(l.filename) && (
                <button type="button" className="qp-button small" onClick={() => copy(l.filename, l.content)}>
                  {copied === l.filename ? 'Скопировано ✓' : 'Скопировать'}
                </button>
              )}
              <button type="button" className="qp-button small" onClick={() => toggle(l.filename)}>
                {open.has(l.filename) ? 'Скрыть' : 'Показать'}
              </button>
            </div>
          </div>
          {open.has(l.filename) && <pre className="qp-code">{l.content}</pre>}
        </div>
      ))}
    </>
  );
}

export function SettingsView(props: SettingsViewProps) {
  const { settings, onChange } = props;
  // Both switches are on unless the settings say false.
  const mcp = settings.mcpAutostart !== false;
  const containers = settings.containersAutostart !== false;
  return (
    <div className="qp-page qp-settings" data-testid="settings-view">
      <h1 className="qp-page-title">Настройки</h1>
      <div className="qp-muted">Изменения сохраняются сразу</div>

      <h2 className="qp-settings-group">Подключение автономных AI Агентов</h2>
      <AgentConnectPanel />

      <h2 className="qp-settings-group">Запуск PEXA</h2>
      <StartSwitch
        title="Канал для внешних агентов — включать вместе с PEXA"
        text="Claude Code, Codex и OpenClaw смогут подключаться сразу после запуска PEXA"
        on={mcp}
        testId="switch-mcpAutostart"
        onToggle={() => onChange({ mcpAutostart: !mcp })}
      />
      <StartSwitch
        title="Рабочие среды агентов — запускать автоматически"
        text="Пакеты агентов будут готовы к работе сразу, без ручного запуска"
        on={containers}
        testId="switch-containersAutostart"
        onToggle={() => onChange({ containersAutostart: !containers })}
      />

      <h2 className="qp-settings-group">Обновление</h2>
      <UpdateGroup serverVersion={props.serverVersion} />

      <h2 className="qp-settings-group">Диагностика</h2>
      <CrashLogs />
    </div>
  );
}
