// Request functions of the API client. Every path is appended to the base address; callers encode the
// path segments they take from ids and names.
import { postErrorText } from '../lib/replies';
import { baseAddress } from './native';

export interface RequestOptions {
  signal?: AbortSignal;
  /** Milliseconds after which the request is aborted. */
  timeoutMs?: number;
}

/** Encodes one path segment taken from an id or a name. */
export const seg = encodeURIComponent;

/** The error of a refused request: "HTTP {status} {path}", the path as requested. */
export function statusError(status: number, path: string): Error {
  return new Error(`HTTP ${status} ${path}`);
}

function withTimeout(opts: RequestOptions): { signal?: AbortSignal; done: () => void } {
  if (!opts.timeoutMs) return { signal: opts.signal, done: () => {} };
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new Error('request timed out')), opts.timeoutMs);
  const onAbort = () => ctl.abort(opts.signal?.reason);
  opts.signal?.addEventListener('abort', onAbort);
  return {
    signal: ctl.signal,
    done: () => {
      clearTimeout(timer);
      opts.signal?.removeEventListener('abort', onAbort);
    },
  };
}

async function send(method: string, path: string, body: unknown, opts: RequestOptions = {}): Promise<Response> {
  const base = await baseAddress();
  const init: RequestInit = { method };
  if (method !== 'GET' && method !== 'DELETE') {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body ?? {});
  }
  const t = withTimeout(opts);
  init.signal = t.signal;
  try {
    return await fetch(base + path, init);
  } finally {
    t.done();
  }
}

async function jsonOrEmpty(res: Response): Promise<unknown> {
  const text = await res.text().catch(() => '');
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

export async function apiGet<T = unknown>(path: string): Promise<T> {
  const res = await send('GET', path, undefined);
  if (!res.ok) throw statusError(res.status, path);
  return (await res.json()) as T;
}

export async function apiDelete<T = unknown>(path: string): Promise<T> {
  const res = await send('DELETE', path, undefined);
  if (!res.ok) throw statusError(res.status, path);
  return (await jsonOrEmpty(res)) as T;
}

export async function apiPatch<T = unknown>(path: string, body?: unknown): Promise<T> {
  const res = await send('PATCH', path, body);
  if (!res.ok) throw statusError(res.status, path);
  return (await jsonOrEmpty(res)) as T;
}

export async function apiPost<T = unknown>(path: string, body?: unknown, opts?: RequestOptions): Promise<T> {
  const res = await send('POST', path, body, opts);
  // Only a refused POST is read: its JSON `error`, when it has one, says why.
  if (!res.ok) throw new Error(postErrorText(res.status, path, await res.text().catch(() => '')));
  return (await res.json()) as T;
}

export async function apiPut<T = unknown>(path: string, body?: unknown): Promise<T> {
  const res = await send('PUT', path, body);
  if (!res.ok) throw statusError(res.status, path);
  return (await res.json()) as T;
}

/** Calls an agent tool over POST /api/tool/{name}; the answer's `result` when it has one. */
export async function callTool<T = unknown>(name: string, args: Record<string, unknown>): Promise<T> {
  const answer = await apiPost<unknown>(`/api/tool/${seg(name)}`, args);
  if (answer !== null && typeof answer === 'object' && !Array.isArray(answer) && 'result' in answer)
    return (answer as { result: T }).result;
  return answer as T;
}

/** The settings object; an empty object on any failure. */
export async function readSettings(): Promise<Record<string, unknown>> {
  try {
    const v = await apiGet<unknown>('/api/settings');
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Writes only the changed top-level keys. */
export function writeSettings(changed: Record<string, unknown>): Promise<unknown> {
  return apiPut('/api/settings', changed);
}

export function mcpInfo<T = unknown>(): Promise<T> {
  return apiGet<T>('/api/mcp-info');
}

/** A plain request to the page's own origin (never through the desktop base address). */
export function pageFetch(path: string, init?: RequestInit): Promise<Response> {
  return fetch(path, init);
}
