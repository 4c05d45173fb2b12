// Browser sign-in through the daemon: status, sign-in page address, sign-out and storing tokens.
import { localGet, localRemove, localSet, SIGN_IN_STARTED_KEY } from '../lib/storage';
import { baseAddress, desktopFace, invokeStrict } from './native';
import type { AccountStatus } from './types';

/** How long a sign-in that this front end started waits for the account's answer. */
export const SIGN_IN_PENDING_MS = 10 * 60 * 1000;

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
  // The callback keeps tokens at once only for a sign-in started here; any other asks first.
  localSet(SIGN_IN_STARTED_KEY, String(Date.now()));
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

/**
 * Whether a sign-in started here (in this origin's storage) is still waiting: at most
 * SIGN_IN_PENDING_MS old. The mark is used up by asking.
 */
export function takeSignInMark(now: number = Date.now()): boolean {
  const mark = localGet(SIGN_IN_STARTED_KEY);
  localRemove(SIGN_IN_STARTED_KEY);
  const started = mark === null ? NaN : Number(mark);
  return Number.isFinite(started) && now >= started && now - started <= SIGN_IN_PENDING_MS;
}

async function postToken(path: string, body: Record<string, string>): Promise<{ ok: boolean; v: unknown; error?: string }> {
  const res = await fetch(`${await signInBase()}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  let v: unknown = null;
  try {
    v = JSON.parse(await res.text());
  } catch {
    // not JSON
  }
  if (res.ok) return { ok: true, v };
  const e = v && typeof v === 'object' ? (v as { error?: unknown }).error : undefined;
  return { ok: false, v, error: typeof e === 'string' && e !== '' ? e : 'rejected' };
}

/** Hands the tokens to the daemon; a refusal carries the answer's `error`, else "rejected". */
export async function storeTokens(token: string, refresh?: string): Promise<StoreOutcome> {
  const body: Record<string, string> = { token };
  if (refresh !== undefined) body.refresh = refresh;
  const out = await postToken('/api/auth/token', body);
  return out.ok ? { ok: true } : { ok: false, error: out.error };
}

export interface IdentifyOutcome {
  email?: string;
  error?: string;
}

/** The e-mail of the token's account, asked of the account server through the daemon, which keeps nothing. */
export async function identifyToken(token: string): Promise<IdentifyOutcome> {
  const out = await postToken('/api/auth/identify', { token });
  if (!out.ok) return { error: out.error };
  const email = out.v && typeof out.v === 'object' ? (out.v as { email?: unknown }).email : undefined;
  return typeof email === 'string' && email !== '' ? { email } : { error: 'rejected' };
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
