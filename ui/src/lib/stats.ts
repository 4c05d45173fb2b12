// Reading a package's run statistics for the statistics tab: package totals over every canvas slot,
// the latest days, the bars and the log to show.
import { isObj, type Obj } from './objects';

export interface LogEntry {
  at?: number;
  nodes?: number;
  errors?: number;
  error?: string | null;
}

export interface Slot {
  runs: number;
  nodes: number;
  errors: number;
  tokensIn: number;
  tokensOut: number;
  lastRunAt: number | null;
  log: LogEntry[];
}

export interface Day {
  date: string;
  runs: number;
  nodes: number;
  errors: number;
  tokensIn: number;
  tokensOut: number;
}

/** Missing numbers count as 0. */
const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const logOf = (v: unknown): LogEntry[] => (Array.isArray(v) ? v.filter(isObj) : []);

export function slotOf(v: unknown): Slot {
  const o = isObj(v) ? v : {};
  return {
    runs: n(o.runs),
    nodes: n(o.nodes_total),
    errors: n(o.errors_total),
    tokensIn: n(o.tokens_in_total),
    tokensOut: n(o.tokens_out_total),
    lastRunAt: typeof o.last_run_at === 'number' ? o.last_run_at : null,
    log: logOf(o.log),
  };
}

const canvasKeys = (stats: Obj) => Object.keys(stats).filter((k) => k !== 'daily').sort();

/** Sums over every canvas slot, the latest run of any, and all logs in key order. */
export function totals(stats: unknown): Slot {
  const all: Slot = { runs: 0, nodes: 0, errors: 0, tokensIn: 0, tokensOut: 0, lastRunAt: null, log: [] };
  if (!isObj(stats)) return all;
  for (const key of canvasKeys(stats)) {
    const s = slotOf(stats[key]);
    all.runs += s.runs;
    all.nodes += s.nodes;
    all.errors += s.errors;
    all.tokensIn += s.tokensIn;
    all.tokensOut += s.tokensOut;
    if (s.lastRunAt !== null && (all.lastRunAt === null || s.lastRunAt > all.lastRunAt)) all.lastRunAt = s.lastRunAt;
    all.log.push(...s.log);
  }
  return all;
}

/** The canvas's own slot, or an empty one. */
export function canvasSlot(stats: unknown, canvas: string): Slot {
  return slotOf(isObj(stats) && canvas !== 'daily' ? stats[canvas] : undefined);
}

export const hasData = (s: Slot) => s.runs > 0 || s.errors > 0 || s.log.length > 0;

/** The last 7 days of "daily", newest first. */
export function latestDays(stats: unknown): Day[] {
  const daily = isObj(stats) && isObj(stats.daily) ? stats.daily : {};
  return Object.keys(daily)
    .sort()
    .slice(-7)
    .reverse()
    .map((date) => {
      const d = isObj(daily[date]) ? (daily[date] as Obj) : {};
      return {
        date,
        runs: n(d.runs),
        nodes: n(d.nodes),
        errors: n(d.errors),
        tokensIn: n(d.tokens_in),
        tokensOut: n(d.tokens_out),
      };
    });
}

/** A day's bar width: 200 px times its runs over the most runs of the days shown (no runs count 1). */
export function barWidth(day: Day, days: Day[]): number {
  const runs = (d: Day) => d.runs || 1;
  const most = Math.max(1, ...days.map(runs));
  return (200 * runs(day)) / most;
}

/** The log to show: the canvas's when it has data, else the package's; its last 50, newest first. */
export function shownLog(canvas: Slot, all: Slot): LogEntry[] {
  return (hasData(canvas) ? canvas.log : all.log).slice(-50).reverse();
}

/** Unix seconds in the "ru-RU" locale with short date and time; none gives "—". */
export function statsTime(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  return new Date(seconds * 1000).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' });
}

export function tokensText(s: { tokensIn: number; tokensOut: number }): string {
  return s.tokensIn === 0 && s.tokensOut === 0 ? '—' : `${s.tokensIn} / ${s.tokensOut}`;
}

export function dayLine(d: Day): string {
  return `${d.runs} запусков · ${d.nodes} нод · ош. ${d.errors} · ток. ${d.tokensIn}/${d.tokensOut}`;
}

/** A log entry's text and whether it is a failed run. */
export function logLine(e: LogEntry): { text: string; failed: boolean } {
  if (typeof e.error === 'string' && e.error !== '') return { text: `ошибка: ${e.error}`, failed: true };
  return { text: `${n(e.nodes)} нод, ошибок: ${n(e.errors)}`, failed: false };
}
