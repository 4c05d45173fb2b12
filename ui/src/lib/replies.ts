// Readers of daemon answers that have more than one shape.
import type { NodeRun } from '../api/types';
import { isObj, type Obj } from './objects';

function traceResult(answer: unknown): unknown[] | undefined {
  if (!isObj(answer) || !isObj(answer.result) || !isObj(answer.result.trace)) return undefined;
  const r = answer.result.trace.result;
  return r === undefined ? undefined : (r as unknown[]);
}

/** The runs of a run answer: a bare array, else `result.trace.result`, else none. */
export function runsOf(answer: unknown): NodeRun[] {
  if (Array.isArray(answer)) return answer as NodeRun[];
  return (traceResult(answer) ?? []) as NodeRun[];
}

export interface SessionRuns {
  runs: NodeRun[];
  sessionId?: string;
}

/** The runs and chat session of a run answer made inside a session. */
export function sessionRunsOf(answer: unknown): SessionRuns {
  if (Array.isArray(answer)) return { runs: answer as NodeRun[] };
  const traced = traceResult(answer);
  if (traced !== undefined) {
    const sid = (answer as { result: Obj }).result.session_id;
    return { runs: traced as NodeRun[], sessionId: typeof sid === 'string' ? sid : undefined };
  }
  const o = isObj(answer) ? answer : {};
  return {
    runs: Array.isArray(o.runs) ? (o.runs as NodeRun[]) : [],
    sessionId: typeof o.session_id === 'string' ? o.session_id : undefined,
  };
}

/** The error text of a run answer that reports a failed run ({"error": text}), else null. */
export function runErrorOf(answer: unknown): string | null {
  return isObj(answer) && typeof answer.error === 'string' && answer.error !== '' ? answer.error : null;
}

/** The non-empty text `error` of a body that is a JSON object, else null. */
export function jsonError(body: string | null): string | null {
  try {
    const v = JSON.parse(body ?? '');
    return isObj(v) && typeof v.error === 'string' && v.error !== '' ? v.error : null;
  } catch {
    return null;
  }
}

/** The message of a refused POST: the body's JSON `error`, else "HTTP {status} {path}". */
export function postErrorText(status: number, path: string, body: string | null): string {
  return jsonError(body) ?? `HTTP ${status} ${path}`;
}

/**
 * The error text of a refused install-job request: the body's JSON `error`, else the body as text,
 * trimmed; "HTTP {status}" when the body is empty or unreadable.
 */
export function installErrorText(status: number, body: string | null): string {
  const text = (body ?? '').trim();
  if (text === '') return `HTTP ${status}`;
  return jsonError(text) ?? text;
}

/** The version line of the launcher from GET /api/version. */
export function versionLine(answer: unknown): string {
  if (isObj(answer) && typeof answer.server === 'string') {
    if (typeof answer.product === 'string') {
      const word = answer.server.split(' ').filter((w) => w !== '')[1] ?? '';
      return `${answer.product} ${word}`;
    }
    return answer.server;
  }
  return UNKNOWN_VERSION;
}

export const UNKNOWN_VERSION = 'версия неизвестна';
