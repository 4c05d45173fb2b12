// Browser sign-in through the daemon: status, sign-in page address, sign-out and storing tokens.
import { baseAddress, desktopFace, invokeStrict } from './native';
import type { AccountStatus } from './types';

/** Empty in the browser face (page origin), the desktop's `server_base_url` otherwise. */
export const signInBase = baseAddress;

export async function signInStatus(): Promise<AccountStatus> {
  const res = await fetch(`${await signInBase()}/api/auth/status`);
  if (!res.ok) throw new Error(`HTTP ${res.status} /api/auth/status`);
  const v = (await res.json()) as { logged_in?: unknown; email?: unknown };
  return { logged_in: v.logged_in === true, email: typeof v.email === 'string' ? v.email : null };
}

/** Asks the sign-in page's address for this page's origin and opens it. */
export async function openSignIn(origin: string = window.location.origin): Promise<void> {
  const path = `/api/auth/login-url?origin=${encodeURIComponent(origin)}`;
  const res = await fetch(`${await signInBase()}${path}`);
  if (!res.ok) throw new Error(`HTTP ${res.status} /api/auth/login-url`);
  const v = (await res.json()) as { url?: unknown };
  if (typeof v.url !== 'string' || v.url === '') throw new Error('login-url empty');
  if (desktopFace) await invokeStrict('account_open_browser', { url: v.url });
  else window.open(v.url, '_blank', 'noopener');
}

/** Fails unless the daemon answers 2xx: the user is signed out only then. */
export async function signOut(): Promise<void> {
  const res = await fetch(`${await signInBase()}/api/auth/logout`, { method: 'POST' });
  if (!res.ok) throw new Error(`HTTP ${res.status} /api/auth/logout`);
}

export interface StoreOutcome {
  ok: boolean;
  error?: string;
}

/** Hands the tokens to the daemon; a refusal carries the answer's `error`, else "rejected". */
export async function storeTokens(token: string, refresh?: string): Promise<StoreOutcome> {
  const body: Record<string, string> = { token };
  if (refresh !== undefined) body.refresh = refresh;
  const res = await fetch(`${await signInBase()}/api/auth/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (res.ok) return { ok: true };
  let error = 'rejected';
  try {
    const v = JSON.parse(await res.text());
    if (v && typeof v.error === 'string' && v.error !== '') error = v.error;
  } catch {
    // not JSON
  }
  return { ok: false, error };
}

/** Reads "#t={token}[&r={refresh}]"; null when the hash holds no token. */
export function parseCallbackHash(hash: string): { token: string; refresh?: string } | null {
  const m = /^#t=(.+?)(?:&r=(.*))?$/.exec(hash);
  if (!m) return null;
  try {
    const token = decodeURIComponent(m[1]);
    return m[2] === undefined ? { token } : { token, refresh: decodeURIComponent(m[2]) };
  } catch {
    return null;
  }
}
