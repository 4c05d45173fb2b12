import { describe, expect, it } from 'vitest';
import { barWidth, canvasSlot, dayLine, hasData, latestDays, logLine, shownLog, tokensText, totals } from './stats';

const stats = {
  default: {
    runs: 3,
    nodes_total: 6,
    errors_total: 1,
    tokens_in_total: 12,
    last_run_at: 200,
    log: [{ at: 1, nodes: 2, errors: 0 }, { at: 2, nodes: 2, errors: 1 }],
  },
  other: { runs: 1, nodes_total: 'x', errors_total: 0, last_run_at: 300, log: [{ at: 3, error: 'boom' }] },
  broken: 'not a slot',
  daily: Object.fromEntries(
    Array.from({ length: 10 }, (_, i) => [`2025-03-${String(i + 1).padStart(2, '0')}`, { runs: i, errors: i === 9 ? 1 : 0 }]),
  ),
};

describe('statistics', () => {
  it('sums every canvas slot, takes the latest run and joins the logs in key order', () => {
    const all = totals(stats);
    expect([all.runs, all.nodes, all.errors, all.tokensIn, all.tokensOut, all.lastRunAt]).toEqual([4, 6, 1, 12, 0, 300]);
    expect(all.log.map((e) => e.at)).toEqual([1, 2, 3]);
    expect(totals({}).lastRunAt).toBeNull();
    expect(hasData(totals({}))).toBe(false);
    expect(hasData(totals({ a: { errors_total: 1 } }))).toBe(true);
    expect(hasData(canvasSlot(stats, 'never'))).toBe(false);
    expect(canvasSlot(stats, 'daily').runs).toBe(0);
  });

  it('shows the latest seven of ten days, newest first, with bars over the most runs', () => {
    const days = latestDays(stats);
    expect(days.map((d) => d.date)).toEqual([
      '2025-03-10', '2025-03-09', '2025-03-08', '2025-03-07', '2025-03-06', '2025-03-05', '2025-03-04',
    ]);
    expect(barWidth(days[0], days)).toBe(200);
    expect(barWidth(days[6], days)).toBeCloseTo((200 * 3) / 9);
    // A day without runs counts as one.
    const quiet = latestDays({ daily: { '2025-01-01': {}, '2025-01-02': { runs: 0 } } });
    expect(quiet.map((d) => barWidth(d, quiet))).toEqual([200, 200]);
    expect(latestDays({})).toEqual([]);
    expect(dayLine(days[0])).toBe('9 запусков · 0 нод · ош. 1 · ток. 0/0');
  });

  it("shows the canvas's log when it has data, else the package's; the last fifty, newest first", () => {
    const own = canvasSlot(stats, 'default');
    expect(shownLog(own, totals(stats)).map((e) => e.at)).toEqual([2, 1]);
    expect(shownLog(canvasSlot(stats, 'never'), totals(stats)).map((e) => e.at)).toEqual([3, 2, 1]);
    const long = { log: Array.from({ length: 60 }, (_, i) => ({ at: i })) };
    const shown = shownLog(canvasSlot({ c: { runs: 1, ...long } }, 'c'), totals({}));
    expect([shown.length, shown[0].at, shown[49].at]).toEqual([50, 59, 10]);
  });

  it('writes tokens and log lines', () => {
    expect(tokensText({ tokensIn: 0, tokensOut: 0 })).toBe('—');
    expect(tokensText({ tokensIn: 12, tokensOut: 0 })).toBe('12 / 0');
    expect(logLine({ at: 1, error: 'boom' })).toEqual({ text: 'ошибка: boom', failed: true });
    expect(logLine({ at: 1, error: null, nodes: 2 })).toEqual({ text: '2 нод, ошибок: 0', failed: false });
    expect(logLine({ at: 1, error: '' })).toEqual({ text: '0 нод, ошибок: 0', failed: false });
  });
});
