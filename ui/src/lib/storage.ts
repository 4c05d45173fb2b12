// The browser storage keys of the front end (its only client-side persistence).
export const LAST_SELECTED_KEY = 'last_selected_qac';
export const CRASH_QUEUE_KEY = 'crash_queue';
export const PROVIDER_TOKEN_KEY = 'qp_token';
/** The sign-in this front end last started: JSON {state, at} (its random state, milliseconds since the epoch). */
export const SIGN_IN_STARTED_KEY = 'pexa_sign_in_started';
export const chatHistoryKey = (qacId: string, canvas: string, entryPort: string) =>
  `pexa-chat-history:${qacId}/${canvas}/${entryPort}`;

/** Local storage that may be missing or refuse (private windows, full disk): failures are ignored. */
export function localGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function localSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable
  }
}

export function localRemove(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // storage unavailable
  }
}

/** Session storage with the same tolerance: the chat panel's conversation on screen. */
export function sessionGet(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function sessionSet(key: string, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    // storage unavailable or full
  }
}

export function sessionRemove(key: string): void {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // storage unavailable
  }
}
