// The desktop shell's bridge object. Its presence when the script starts is the desktop face.

export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __QUORVANE_DESK__?: DesktopBridge;
    __pexaBase?: string | Promise<string>;
  }
}

const bridgeAtStart: DesktopBridge | undefined =
  typeof window !== 'undefined' ? window.__QUORVANE_DESK__ : undefined;

/** The face is decided once, when the script starts. */
export const desktopFace: boolean = bridgeAtStart !== undefined;

export const MISSING_SHELL = 'desktop shell not available';

function errorOf(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : JSON.stringify(e));
}

/** A native command; fails at once in the browser face, passes the command's error through. */
export async function invokeStrict<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!bridgeAtStart) throw new Error(`${MISSING_SHELL}: ${command}`);
  try {
    return (await bridgeAtStart.invoke(command, args ?? {})) as T;
  } catch (e) {
    throw errorOf(e);
  }
}

/** A native command that answers null in the browser face and when it fails. */
export async function invokeLenient<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T | null> {
  if (!bridgeAtStart) return null;
  try {
    return (await bridgeAtStart.invoke(command, args ?? {})) as T;
  } catch {
    return null;
  }
}

/**
 * The daemon's base address, asked anew before every request: empty in the browser face (the page's
 * own origin), else the desktop's `server_base_url`, or empty when that fails or answers nothing.
 */
export async function baseAddress(): Promise<string> {
  if (!desktopFace) return '';
  const url = await invokeLenient<string>('server_base_url');
  return typeof url === 'string' ? url : '';
}
