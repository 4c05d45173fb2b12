// Browser sign-in through the daemon: status, sign-in page address, sign-out and storing tokens.
import { localGet, localRemove, localSet, SIGN_IN_STARTED_KEY } from '../lib/storage';
import { jsonError } from '../lib/replies';
import { statusError } from './http';
import { baseAddress, desktopFace, invokeStrict } from './native';
import type { AccountStatus } from './types';

/** How long a sign-in that this front end started waits for the account's answer. */
export const SIGN_IN_PENDING_MS = 10 * 60 * 1000;

/** Empty in the browser face (page origin), the desktop's `server_base_url` otherwise. */
export const signInBase = baseAddress;

export async function signInStatus(): Promise<AccountStatus> {
  const path = '/api/auth/status';
  const res = await fetch(`${await signInBase()}${path}`);
  if (!res.ok) throw statusError(res.status, path);
  const v = (await res.json()) as { logged_in?: unknown; email?: unknown };
  return { logged_in: v.logged_in === true, email: typeof v.email === 'string' ? v.email : null };
}

/** A new sign-in's state: 128 random bits in URL-safe Base64. */
function newSignInState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * Asks the sign-in page's address for this page's origin and opens it. The address carries a new
 * random state, kept in this origin's storage: only a callback that brings it back keeps its tokens
 * without asking the user.
 */
export async function openSignIn(origin: string = window.location.origin): Promise<void> {
  const state = newSignInState();
  const path = `/api/auth/login-url?origin=${encodeURIComponent(origin)}&state=${state}`;
  const res = await fetch(`${await signInBase()}${path}`);
  if (!res.ok) throw statusError(res.status, '/api/auth/login-url');
  const v = (await res.json()) as { url?: unknown };
  if (typeof v.url !== 'string' || v.url === '') throw new Error('login-url empty');
  localSet(SIGN_IN_STARTED_KEY, JSON.stringify({ state, at: Date.now() }));
  if (desktopFace) await invokeStrict('account_open_browser', { url: v.url });
  else window.open(v.url, '_blank', 'noopener');
}

/** Fails unless the daemon answers 2xx: the user is signed out only then. */
export async function signOut(): Promise<void> {
  const path = '/api/auth/logout';
  const res = await fetch(`${await signInBase()}${path}`, { method: 'POST' });
  if (!res.ok) throw statusError(res.status, path);
}

export interface StoreOutcome {
  ok: boolean;
  error?: string;
}

/**
 * Whether the callback's `state` is that of the sign-in started here (in this origin's storage), at
 * most SIGN_IN_PENDING_MS old. A match uses the mark up, and so does a mark past its time; a callback
 * without the state, or with another, leaves a pending sign-in waiting for its own.
 */
export function takeSignInMark(state: string | undefined, now: number = Date.now()): boolean {
  let mark: { state?: unknown; at?: unknown } | null = null;
  try {
    mark = JSON.parse(localGet(SIGN_IN_STARTED_KEY) ?? 'null');
  } catch {
    // not a mark of this kind
  }
  const at = typeof mark?.at === 'number' ? mark.at : NaN;
  const pending = typeof mark?.state === 'string' && mark.state !== '' && now >= at && now - at <= SIGN_IN_PENDING_MS;
  if (!pending) {
    localRemove(SIGN_IN_STARTED_KEY);
    return false;
  }
  if (state === undefined || state !== mark?.state) return false;
  localRemove(SIGN_IN_STARTED_KEY);
  return true;
}

async function postToken(path: string, body: Record<string, string>): Promise<{ ok: boolean; v: unknown; error?: string }> {
  const res = await fetch(`${await signInBase()}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await res.text().catch(() => '');
  if (!res.ok) return { ok: false, v: null, error: jsonError(text) ?? 'rejected' };
  try {
    return { ok: true, v: JSON.parse(text) };
  } catch {
    return { ok: true, v: null };
  }
}

/** Hands the tokens to the daemon; a refusal carries the answer's JSON `error`, else "rejected". */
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

/**
 * Reads "#t={token}[&r={refresh}][&state={state}]"; null when the hash holds no token. The state is the
 * one the sign-in page's address carried, when the account server sends it back.
 */
export function parseCallbackHash(hash: string): { token: string; refresh?: string; state?: string } | null {
  const m = /^#t=(.+?)(?:&r=(.*?))?(?:&state=([A-Za-z0-9_-]+))?$/.exec(hash);
  if (!m) return null;
  try {
    const out: { token: string; refresh?: string; state?: string } = { token: decodeURIComponent(m[1]) };
    if (m[2] !== undefined) out.refresh = decodeURIComponent(m[2]);
    if (m[3] !== undefined) out.state = m[3];
    return out;
  } catch {
    return null;
  }
}
