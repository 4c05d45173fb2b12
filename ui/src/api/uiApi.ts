// UiApi: every operation the views use to reach the daemon, with the desktop fallbacks (desktop face,
// only when the daemon request failed) and the browser results of the route table.
import { apiDelete, apiGet, apiPatch, apiPost, callTool, seg } from './http';
import { baseAddress, desktopFace, invokeLenient, invokeStrict } from './native';
import { notServed, NOT_SERVED_TEXT } from './page';
import { installErrorText, runErrorOf, runsOf, sessionRunsOf, type SessionRuns } from '../lib/replies';
import type {
  ActivityMap,
  CanvasEntry,
  ChatSession,
  ChatSummary,
  DownloadProgress,
  MarketAnswer,
  NodeRun,
  OpenedCanvas,
  ProgressEvent,
} from './types';

const RUN_TIMEOUT_MS = 1_200_000;
const INSTALL_JOB_TIMEOUT_MS = 10_000;

const qac = (id: string) => `/api/ui/qacs/${seg(id)}`;
const sessionPath = (id: string, canvas: string, sid: string) =>
  `${qac(id)}/chats/${seg(canvas)}/sessions/${seg(sid)}`;

/** The body of a canvas run; `session_id` only when the chat has one. */
export function runBody(entryPort: string, message: string, canvas: string, sessionId?: string) {
  const body: Record<string, unknown> = { entry_port: entryPort, message, canvas };
  if (sessionId) body.session_id = sessionId;
  return body;
}

/** The daemon first; on failure the desktop command in the desktop face, else the browser outcome. */
async function withFallback<T>(daemon: () => Promise<T>, desktop: () => Promise<T>, browser: () => T): Promise<T> {
  try {
    return await daemon();
  } catch {
    return desktopFace ? desktop() : browser();
  }
}

function fail(message: string): never {
  throw new Error(message);
}

function marketAnswer(v: unknown): MarketAnswer {
  if (Array.isArray(v)) return [Number(v[0]), String(v[1] ?? '')];
  const o = (v ?? {}) as { code?: unknown; body?: unknown };
  return [Number(o.code), typeof o.body === 'string' ? o.body : ''];
}

/** One install-job request at `{base}{path}` with the install routes' error texts. */
async function installRequest(method: 'GET' | 'POST', path: string): Promise<Response> {
  const base = await baseAddress();
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(new Error('request timed out')), INSTALL_JOB_TIMEOUT_MS);
  try {
    return await fetch(base + path, { method, signal: ctl.signal });
  } finally {
    clearTimeout(timer);
  }
}

async function installJobState(res: Response): Promise<DownloadProgress> {
  if (notServed(res)) throw new Error(NOT_SERVED_TEXT);
  if (!res.ok) throw new Error(installErrorText(res.status, await res.text().catch(() => null)));
  return (await res.json()) as DownloadProgress;
}

const jobPath = (id: string) => `/api/install/jobs/${seg(id)}`;

export const UiApi = {
  deleteQac: (id: string) => apiDelete(qac(id)).then(() => undefined),

  deleteCanvas: (id: string, canvas: string) =>
    apiDelete(`${qac(id)}/canvases/${seg(canvas)}`).then(() => undefined),

  duplicateCanvas: async (id: string, canvas: string): Promise<string> => {
    const v = await apiPost<{ canvas: string }>(`${qac(id)}/canvases/${seg(canvas)}/duplicate`, {});
    return v.canvas;
  },

  runProgress: async (): Promise<ProgressEvent | null> => {
    try {
      return (await apiGet<ProgressEvent | null>('/api/ui/progress')) ?? null;
    } catch {
      return null;
    }
  },

  cancelRun: async (id: string): Promise<void> => {
    try {
      await apiPost(`${qac(id)}/run/cancel`, {});
    } catch {
      // ignored: the run goes on until it ends by itself
    }
  },

  importCanvas: (dir: string) => invokeStrict<CanvasEntry>('import_canvas', { sourceDir: dir }),

  listCanvases: () =>
    withFallback(
      () => apiGet<CanvasEntry[]>('/api/ui/qacs'),
      () => invokeStrict<CanvasEntry[]>('list_canvases'),
      () => [] as CanvasEntry[],
    ),

  listQacCanvases: (id: string) =>
    withFallback(
      () => apiGet<string[]>(`${qac(id)}/canvases`),
      () => invokeStrict<string[]>('list_qac_canvases', { canvasId: id }),
      () => [] as string[],
    ),

  /**
   * The same list, failing when it cannot be read (no browser result): whether a canvas is gone is told
   * only from a list that was read.
   */
  readQacCanvases: (id: string) =>
    withFallback(
      () => apiGet<string[]>(`${qac(id)}/canvases`),
      () => invokeStrict<string[]>('list_qac_canvases', { canvasId: id }),
      () => fail('list failed'),
    ),

  openCanvas: (id: string, canvas?: string) =>
    withFallback(
      () => apiGet<OpenedCanvas>(`${qac(id)}/open${canvas !== undefined ? `?canvas=${seg(canvas)}` : ''}`),
      () => invokeStrict<OpenedCanvas>('open_canvas', { canvasId: id, canvas: canvas ?? null }),
      () => fail('open failed'),
    ),

  runCanvas: (id: string, entryPort: string, message: string, canvas: string) =>
    withFallback<NodeRun[]>(
      async () =>
        runsOf(
          await apiPost(`${qac(id)}/run`, runBody(entryPort, message, canvas), { timeoutMs: RUN_TIMEOUT_MS }),
        ),
      async () =>
        runsOf(await invokeStrict('run_canvas', { canvasId: id, entryPort, message, canvas })),
      () => fail('run failed'),
    ),

  runCanvasSession: async (
    id: string,
    entryPort: string,
    message: string,
    canvas: string,
    sessionId?: string,
  ): Promise<SessionRuns> => {
    const answer = await apiPost(`${qac(id)}/run`, runBody(entryPort, message, canvas, sessionId), {
      timeoutMs: RUN_TIMEOUT_MS,
    });
    // A failed run answers 200 with its error text: a failure, never an empty reply.
    const error = runErrorOf(answer);
    if (error !== null) throw new Error(error);
    return sessionRunsOf(answer);
  },

  listChatSessions: (id: string, canvas: string): Promise<ChatSummary[]> =>
    UiApi.readChatSessions(id, canvas).catch(() => []),

  /** The same list, failing when it cannot be read (the chat then keeps the list it shows). */
  readChatSessions: async (id: string, canvas: string): Promise<ChatSummary[]> => {
    const v = await apiGet<{ sessions?: ChatSummary[] }>(`${qac(id)}/chats/${seg(canvas)}/sessions`);
    return Array.isArray(v?.sessions) ? v.sessions : [];
  },

  getChatSession: (id: string, canvas: string, sid: string) => apiGet<ChatSession>(sessionPath(id, canvas, sid)),

  deleteChatSession: (id: string, canvas: string, sid: string) =>
    apiDelete(sessionPath(id, canvas, sid)).then(() => undefined),

  renameChatSession: (id: string, canvas: string, sid: string, title: string) =>
    apiPatch(sessionPath(id, canvas, sid), { title }).then(() => undefined),

  pinChatSession: (id: string, canvas: string, sid: string, pinned: boolean) =>
    apiPatch(`${sessionPath(id, canvas, sid)}/pin`, { pinned }).then(() => undefined),

  readAgentFace: (id: string, dir: string) =>
    withFallback(
      async () => {
        const v = await apiGet<{ html?: string | null }>(`${qac(id)}/face`);
        if (typeof v?.html !== 'string') throw new Error('no face');
        return v.html;
      },
      () => invokeStrict<string>('read_agent_face', { canvasId: id, canvasDir: dir }),
      () => fail('no face'),
    ),

  pickFolder: () => invokeLenient<string>('pick_folder'),

  pickQacFile: () => invokeLenient<string>('pick_qac_file'),

  importQac: (path: string) => invokeStrict<CanvasEntry>('import_qac', { qacPath: path }),

  listActivities: () =>
    withFallback(
      () => apiGet<ActivityMap>('/api/ui/activities'),
      () => invokeStrict<ActivityMap>('list_activities'),
      () => ({}) as ActivityMap,
    ),

  readDoc: async (id: string, path: string): Promise<{ path?: string; content?: string }> => {
    try {
      return await callTool('read_doc', { qac_id: id, path });
    } catch {
      return {};
    }
  },

  /** Always relative to the page. */
  qacAssetUrl: (id: string, file: string) => `${qac(id)}/asset/${seg(file)}`,

  setActivity: (id: string, canvas: string, on: boolean) =>
    withFallback(
      () => apiPost(`/api/ui/activities`, { qac_id: id, canvas, on }).then(() => undefined),
      () => invokeStrict('set_activity', { qacId: id, canvas, on }).then(() => undefined),
      () => fail('set_activity failed'),
    ),

  marketGet: async (path: string): Promise<MarketAnswer> =>
    desktopFace
      ? marketAnswer(await invokeStrict('market_get', { path }))
      : marketAnswer(await apiPost('/api/market/proxy', { method: 'GET', path })),

  marketPost: async (path: string, body: unknown): Promise<MarketAnswer> =>
    desktopFace
      ? marketAnswer(await invokeStrict('market_post', { path, body: JSON.stringify(body) }))
      : marketAnswer(await apiPost('/api/market/proxy', { method: 'POST', path, body: JSON.stringify(body) })),

  marketDelete: async (path: string): Promise<MarketAnswer> =>
    desktopFace
      ? marketAnswer(await invokeStrict('market_delete', { path }))
      : marketAnswer(await apiPost('/api/market/proxy', { method: 'DELETE', path })),

  startInstallJob: async (id: string): Promise<DownloadProgress> => {
    const res = await installRequest('POST', jobPath(id));
    if (res.status === 409) return installJobState(await installRequest('GET', jobPath(id)));
    return installJobState(res);
  },

  installJobStatus: async (id: string): Promise<DownloadProgress | null> => {
    const res = await installRequest('GET', jobPath(id));
    if (res.status === 404) return null;
    return installJobState(res);
  },

  cancelInstallJob: async (id: string): Promise<DownloadProgress> =>
    installJobState(await installRequest('POST', `${jobPath(id)}/cancel`)),

  marketDownload: async (productId: string): Promise<string> => {
    if (desktopFace) return invokeStrict<string>('market_download', { productId });
    await apiPost(`/api/install/${seg(productId)}`, {});
    return 'installed';
  },

  decideInstall: (id: string, version: string, source: string, choice: string) =>
    apiPost('/api/install/decide', { id, version, source, choice }).then(() => undefined),

  updateApply: () => apiPost('/api/ui/update/apply', {}),
};

export type UiApiType = typeof UiApi;
