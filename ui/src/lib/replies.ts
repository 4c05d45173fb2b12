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

/** The most of a refused request's own text that a message shows, in characters. */
export const REASON_MAX = 300;

/**
 * What the body of a refused request says, for the message that reports it: a JSON `error` text, else
 * the body as plain text, trimmed; either cut to REASON_MAX characters. Null when the body says nothing
 * usable: empty, a JSON value without an `error` text, or an HTML page (the front end's own fallback).
 */
export function refusalReason(body: string | null): string | null {
  const text = (body ?? '').trim();
  if (text === '') return null;
  let reason = text;
  try {
    const v = JSON.parse(text);
    if (!isObj(v) || typeof v.error !== 'string' || v.error.trim() === '') return null;
    reason = v.error;
  } catch {
    if (/^<(!doctype|html)\b/i.test(text)) return null;
  }
  const chars = Array.from(reason);
  return chars.length > REASON_MAX ? `${chars.slice(0, REASON_MAX).join('')}…` : reason;
}

/** The message of a refused request: what its body says, else "HTTP {status} {path}". */
export function refusalText(status: number, path: string, body: string | null): string {
  return refusalReason(body) ?? `HTTP ${status} ${path}`;
}

/** The error text of a refused install-job request: what its body says, else "HTTP {status}". */
export function installErrorText(status: number, body: string | null): string {
  return refusalReason(body) ?? `HTTP ${status}`;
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
