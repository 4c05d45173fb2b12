// Crash reports: the record the front end posts, and the queue of reports not yet delivered.
import { CRASH_QUEUE_KEY, localGet, localRemove, localSet } from './storage';

export const CRASH_REPORT_PATH = '/api/ui/crash-report';

export interface CrashContext {
  version?: string | null;
  canvas?: { id: string; title: string; version: string } | null;
}

export interface BrowserInfo {
  platform: string;
  userAgent: string;
  now: number;
  random: number;
}

export function browserInfo(): BrowserInfo {
  return { platform: navigator.platform, userAgent: navigator.userAgent, now: Date.now(), random: Math.random() };
}

/** Random letters and digits: the base-36 text of a random fraction without "0.", at most 13 long. */
export function reportSessionId(random: number): string {
  return random.toString(36).replace(/^0\./, '').slice(0, 13);
}

/** The report in its key order; `stack` only when given (reports from the error boundary). */
export function buildCrashReport(error: string, ctx: CrashContext, info: BrowserInfo, stack?: string) {
  const report: Record<string, unknown> = { error };
  if (stack !== undefined) report.stack = stack;
  report.timestamp = info.now;
  report.version = ctx.version ?? 'unknown';
  report.platform = info.platform;
  report.userAgent = info.userAgent;
  report.session_id = reportSessionId(info.random);
  report.canvas_context = ctx.canvas?.id ?? null;
  report.canvas_title = ctx.canvas?.title ?? null;
  report.canvas_version = ctx.canvas?.version ?? null;
  return report;
}

export function postCrashReport(report: unknown): Promise<Response> {
  return fetch(CRASH_REPORT_PATH, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(report),
  });
}

/** Appends a report to the queue; a missing or unreadable queue starts a new one. */
export function enqueueCrashReport(report: unknown): void {
  let queue: unknown[] = [];
  try {
    const v = JSON.parse(localGet(CRASH_QUEUE_KEY) ?? '[]');
    if (Array.isArray(v)) queue = v;
  } catch {
    // unreadable: a new queue
  }
  queue.push(report);
  localSet(CRASH_QUEUE_KEY, JSON.stringify(queue));
}

/**
 * Posts every queued report once, in order; reports answered 2xx leave the queue, the rest stay.
 * An empty queue removes the key, unparseable content too.
 */
export async function resendCrashQueue(post: (r: unknown) => Promise<Response> = postCrashReport): Promise<void> {
  const raw = localGet(CRASH_QUEUE_KEY);
  if (raw === null) return;
  let queue: unknown;
  try {
    queue = JSON.parse(raw);
  } catch {
    localRemove(CRASH_QUEUE_KEY);
    return;
  }
  if (!Array.isArray(queue)) {
    localRemove(CRASH_QUEUE_KEY);
    return;
  }
  const kept: unknown[] = [];
  for (const report of queue) {
    try {
      const res = await post(report);
      if (!res.ok) kept.push(report);
    } catch {
      kept.push(report);
    }
  }
  if (kept.length > 0) localSet(CRASH_QUEUE_KEY, JSON.stringify(kept));
  else localRemove(CRASH_QUEUE_KEY);
}
