// The settings view's rules and texts: connecting outside AI agents to the daemon's MCP server (the
// instructions per client, the universal prompt, the connection check), the update check's status line
// and the names of crash logs.

export interface McpClient {
  id: string;
  label: string;
  instruction: string;
  payload: (url: string, token: string | null) => string;
}

const bearer = (t: string) => `Bearer ${t}`;
const json = (v: unknown) => JSON.stringify(v, null, 2);
const mcpServers = (u: string, t: string | null) =>
  json({ mcpServers: { pexa: t ? { url: u, headers: { Authorization: bearer(t) } } : { url: u } } });

export const MCP_CLIENTS: McpClient[] = [
  {
    id: 'claude-code',
    label: 'Claude Code',
    instruction: 'Откройте терминал и выполните эту команду.',
    payload: (u, t) => `claude mcp add --transport http pexa ${u}` + (t ? ` --header "Authorization: ${bearer(t)}"` : ''),
  },
  {
    id: 'openclaw',
    label: 'OpenClaw',
    instruction: 'Добавьте в openclaw.json в раздел mcpServers, затем перезапустите.',
    payload: mcpServers,
  },
  {
    id: 'manus',
    label: 'Manus',
    instruction: 'Откройте настройки Manus в браузере и следуйте шагам.',
    payload: (u, t) =>
      `В веб-интерфейсе Manus откройте Settings → Connectors → MCP Server и добавьте: адрес ${u}` +
      (t ? `, заголовок Authorization со значением ${bearer(t)}` : ''),
  },
  {
    id: 'hermes',
    label: 'Hermes',
    instruction: 'Допишите в секцию mcp_servers файла ~/.hermes/config.yaml.',
    payload: (u, t) =>
      ['pexa:', `  url: ${u}`, ...(t ? ['  headers:', `    Authorization: ${bearer(t)}`] : [])].join('\n'),
  },
  {
    id: 'codex',
    label: 'OpenAI Codex',
    instruction: 'Добавьте в конфигурацию Codex (config.toml), затем перезапустите.',
    payload: (u, t) =>
      ['[mcp_servers.pexa]', `url = "${u}"`, ...(t ? [`headers = { "Authorization" = "${bearer(t)}" }`] : [])].join(
        '\n',
      ),
  },
  {
    id: 'opencode',
    label: 'OpenCode',
    instruction: 'Добавьте в opencode.json в раздел mcp.',
    payload: (u, t) =>
      json({
        mcp: {
          pexa: { type: 'remote', url: u, ...(t ? { headers: { Authorization: bearer(t) } } : {}), enabled: true },
        },
      }),
  },
  {
    id: 'cursor',
    label: 'Cursor',
    instruction: 'Сохраните в ~/.cursor/mcp.json (создайте файл, если его нет), затем перезапустите Cursor.',
    payload: mcpServers,
  },
];

export function universalPrompt(u: string, t: string | null): string {
  return (
    `You connect an MCP server over Streamable HTTP. Server: ${u}. Authorization header: Bearer ${t ?? ''}. ` +
    "Add it to your MCP client configuration: find your MCP servers config section and add an entry named 'pexa' " +
    'with that URL and that Authorization header. Apply the configuration (restart if needed), then initialize the ' +
    'MCP session and verify it by listing tools. Report the connection result to the user in their language.'
  );
}

/** The connection information of GET /api/mcp-info that the panel uses. */
export interface McpInfo {
  url: string;
  token: string | null;
}

export function mcpInfoOf(v: unknown): McpInfo {
  const o = (v ?? {}) as { http_url?: unknown; auth?: { token?: unknown } | null };
  if (typeof o.http_url !== 'string' || o.http_url === '') throw new Error('mcp-info: no http_url');
  const t = o.auth?.token;
  return { url: o.http_url, token: typeof t === 'string' && t !== '' ? t : null };
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * Where the check is sent. The MCP address names the daemon's real port on 127.0.0.1; when the page is
 * served by that same daemon under another loopback name (http://localhost:{port}), the check goes to
 * the page's own origin, so the browser's cross-origin rules (which admit only the default port's
 * origins) cannot fail it.
 */
export function checkAddress(mcpUrl: string, page: { protocol: string; host: string; hostname: string; port: string }): string {
  let u: URL;
  try {
    u = new URL(mcpUrl);
  } catch {
    return mcpUrl;
  }
  const samePort = (u.port || '80') === (page.port || (page.protocol === 'https:' ? '443' : '80'));
  if (u.protocol === page.protocol && samePort && LOOPBACK.has(u.hostname) && LOOPBACK.has(page.hostname))
    return `${page.protocol}//${page.host}${u.pathname}${u.search}`;
  return mcpUrl;
}

export const CHECK_TIMEOUT_MS = 8000;

export type CheckState = 'idle' | 'checking' | 'ok' | 'error';

export interface CheckOutcome {
  state: 'ok' | 'error';
  text: string;
}

export const CONNECTED_TEXT = '✓ Связь есть';

export function checkStatusText(status: number): CheckOutcome {
  if (status >= 200 && status < 300) return { state: 'ok', text: CONNECTED_TEXT };
  if (status === 403) return { state: 'error', text: 'PEXA отклонил ключ доступа. Скопируйте команду заново.' };
  if (status === 401) return { state: 'error', text: 'Нужен ключ доступа — скопируйте команду заново.' };
  return { state: 'error', text: `Не получилось (код ${status})` };
}

export const CHECK_BODY = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2024-11-05', clientInfo: { name: 'settings-panel', version: '0.1.0' } },
};

/** One `initialize` to the MCP address with the bearer token, given up after 8 seconds. */
export async function connectionCheck(
  url: string,
  token: string | null,
  fetchImpl: typeof fetch = fetch,
  timeoutMs = CHECK_TIMEOUT_MS,
): Promise<CheckOutcome> {
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, timeoutMs);
  try {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = bearer(token);
    const res = await fetchImpl(url, { method: 'POST', headers, body: JSON.stringify(CHECK_BODY), signal: ctl.signal });
    // The answer is read to its end: a body cancelled half-read shows in the browser as a failed request.
    // The status alone decides, also when the read fails or the timer stops it.
    await res.text().catch(() => '');
    return checkStatusText(res.status);
  } catch {
    return {
      state: 'error',
      text: timedOut
        ? 'Не дождались ответа. Проверьте, что команда вставлена в терминал программы.'
        : 'Не удалось соединиться с PEXA.',
    };
  } finally {
    clearTimeout(timer);
  }
}

/**
 * "crash-YYYY-MM-DDTHH-MM-SS…" as "Сбой {day} {month}, {HH}:{MM}"; any other name, or a date that does
 * not exist, unchanged.
 */
export function crashLogName(filename: string): string {
  const m = /^crash-(\d{4})-(\d{2})-(\d{2})T(\d{2})-(\d{2})-(\d{2})/.exec(filename);
  if (!m) return filename;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return filename;
  const dayMonth = date.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long' });
  return `Сбой ${dayMonth}, ${m[4]}:${m[5]}`;
}

export const NEW_VERSION_TEXT = 'Доступна новая версия';

/** The status line of an update check's answer. */
export function updateStatusText(v: { reachable?: unknown; update_available?: unknown; latest?: unknown; current?: unknown }) {
  if (v.reachable === false) return 'Сервер обновлений недоступен';
  if (v.update_available === true) return `${NEW_VERSION_TEXT} ${v.latest}`;
  return `Вы используете последнюю версию (pexa-server ${v.current})`;
}
