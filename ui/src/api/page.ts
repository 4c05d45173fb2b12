// Plain requests to the page's own origin (the daemon in the browser face): uploads, crash logs and the
// daemon's self-update.
import { pageFetch, statusError } from './http';

/**
 * The daemon answers a path it does not route with the front end's own index.html (its fallback), so
 * an HTML answer to an API request means that no program serves it: never a success.
 */
export function notServed(res: Response): boolean {
  return (res.headers.get('content-type') ?? '').toLowerCase().startsWith('text/html');
}

export const NOT_SERVED_TEXT = 'недоступно: ядро PEXA не обслуживает этот запрос';

/** The JSON body of a 2xx answer of a served route; any other answer fails. */
export async function servedJson<T = unknown>(res: Response, path: string): Promise<T> {
  if (notServed(res)) throw new Error(NOT_SERVED_TEXT);
  if (!res.ok) throw statusError(res.status, path);
  return (await res.json()) as T;
}

export interface Uploaded {
  name: string;
  path: string;
}

/** Stores one file in the daemon's uploads folder; the stored name (else the given one) and path. */
export async function uploadFile(name: string, body: Blob): Promise<Uploaded> {
  const path = `/api/ui/upload?filename=${encodeURIComponent(name)}`;
  const v = await servedJson<{ name?: unknown; path?: unknown }>(await pageFetch(path, { method: 'POST', body }), path);
  if (typeof v?.path !== 'string' || v.path === '') throw new Error('upload: no path in the answer');
  return { name: typeof v.name === 'string' && v.name !== '' ? v.name : name, path: v.path };
}

export interface CrashLog {
  filename: string;
  content: string;
}

export async function crashLogs(): Promise<CrashLog[]> {
  const path = '/api/ui/crash-logs';
  const v = await servedJson<{ logs?: unknown }>(await pageFetch(path), path);
  if (!Array.isArray(v?.logs)) throw new Error('crash-logs: no list in the answer');
  return v.logs.map((l: { filename?: unknown; content?: unknown }) => ({
    filename: String(l?.filename ?? ''),
    content: typeof l?.content === 'string' ? l.content : '',
  }));
}

export interface UpdateCheck {
  reachable?: boolean;
  update_available?: boolean;
  latest?: string | null;
  current?: string | null;
  error?: string | null;
}

export async function checkServerUpdate(): Promise<UpdateCheck> {
  const path = '/api/ui/update/check';
  return servedJson<UpdateCheck>(await pageFetch(path), path);
}

/** Downloads and swaps in the new daemon; fails unless the daemon says so. */
export async function applyServerUpdate(): Promise<unknown> {
  const path = '/api/ui/update/apply';
  return servedJson(await pageFetch(path, { method: 'POST' }), path);
}
