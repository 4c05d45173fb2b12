// The statistics tab: the package's totals, the selected canvas, the latest days and the run log.
import { useEffect, useState, type ReactNode } from 'react';
import './stats.css';
import { pageFetch, seg } from '../../api/http';
import {
  barWidth,
  canvasSlot,
  dayLine,
  hasData,
  latestDays,
  logLine,
  shownLog,
  statsTime,
  tokensText,
  totals,
  type Slot,
} from '../../lib/stats';

export interface StatsPanelProps {
  qacId: string;
  canvas: string;
}

type Loaded = { state: 'loading' } | { state: 'error' } | { state: 'data'; stats: unknown };

function Row({ label, children, red }: { label: string; children: ReactNode; red?: boolean }) {
  return (
    <div className="qp-stats-row">
      <span className="qp-stats-label">{label}</span>
      <span className={red ? 'qp-stats-red' : undefined}>{children}</span>
    </div>
  );
}

function SlotRows({ slot, suffix }: { slot: Slot; suffix: string }) {
  return (
    <div className="qp-stats-rows">
      <Row label={`Запусков${suffix}`}>{slot.runs}</Row>
      <Row label={`Нод исполнено${suffix}`}>{slot.nodes}</Row>
      <Row label={`Ошибок${suffix}`} red={slot.errors !== 0}>
        {slot.errors}
      </Row>
      <Row label={`Токены${suffix}`}>{tokensText(slot)}</Row>
      <Row label={`Последний запуск${suffix}`}>{statsTime(slot.lastRunAt)}</Row>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="qp-stats-section">
      <h3 className="qp-stats-title">{title}</h3>
      {children}
    </section>
  );
}

function StatsView({ stats, canvas }: { stats: unknown; canvas: string }) {
  const all = totals(stats);
  const own = canvasSlot(stats, canvas);
  const days = latestDays(stats);
  if (!hasData(all))
    return (
      <div className="qp-centred qp-stats-empty" data-testid="stats-empty">
        <div>
          <div className="qp-stats-empty-title">Пока нет статистики</div>
          <div className="qp-muted">Статистика пишется по запуску канваса — запусти агента</div>
        </div>
      </div>
    );
  return (
    <div className="qp-stats" data-testid="stats-panel">
      <Section title="Всего по агенту">
        <SlotRows slot={all} suffix=" (всего)" />
      </Section>
      {hasData(own) ? (
        <Section title={`Канвас «${canvas}»`}>
          <SlotRows slot={own} suffix="" />
        </Section>
      ) : (
        <div className="qp-stats-note">
          Статистика канваса «{canvas}» пока не пишется: запусти агента. Исторические записи видны в «Всего по агенту».
        </div>
      )}
      <Section title="По суткам (последние 7)">
        {days.length === 0 ? (
          <div className="qp-muted">Нет данных</div>
        ) : (
          days.map((d) => (
            <div key={d.date} className="qp-stats-day">
              <span className="qp-stats-label">{d.date}</span>
              <span className="qp-stats-day-line">
                <span className="qp-stats-day-text">{dayLine(d)}</span>
                <span
                  className="qp-stats-bar"
                  style={{ width: barWidth(d, days), background: d.errors > 0 ? '#f66c5e' : '#0076BA' }}
                />
              </span>
            </div>
          ))
        )}
      </Section>
      <Section title="Журнал (последние 50)">
        {shownLog(own, all).map((e, i) => {
          const line = logLine(e);
          return (
            <div key={i} className={`qp-stats-log${line.failed ? ' qp-stats-red' : ''}`}>
              {statsTime(e.at)} — {line.text}
            </div>
          );
        })}
      </Section>
    </div>
  );
}

export function StatsPanel({ qacId, canvas }: StatsPanelProps) {
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });

  useEffect(() => {
    let alive = true;
    setLoaded({ state: 'loading' });
    pageFetch(`/api/ui/qacs/${seg(qacId)}/stats`)
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
      .then(
        (stats) => alive && setLoaded({ state: 'data', stats }),
        () => alive && setLoaded({ state: 'error' }),
      );
    return () => {
      alive = false;
    };
  }, [qacId]);

  if (loaded.state === 'loading') return <div className="qp-centred qp-muted">Загрузка…</div>;
  if (loaded.state === 'error')
    return (
      <div className="qp-centred qp-stats-red" data-testid="stats-error">
        Эндпоинт статистики недоступен — проверь, что PEXA-сервер запущен
      </div>
    );
  return <StatsView stats={loaded.stats} canvas={canvas} />;
}
