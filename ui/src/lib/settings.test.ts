import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  CHECK_BODY,
  checkAddress,
  checkStatusText,
  connectionCheck,
  crashLogName,
  MCP_CLIENTS,
  mcpInfoOf,
  universalPrompt,
  updateStatusText,
} from './settings';

const U = 'http://127.0.0.1:50333/api/mcp';
const T = '0123456789abcdef0123456789abcdef01234567';
const payload = (id: string, t: string | null) => MCP_CLIENTS.find((c) => c.id === id)!.payload(U, t);

describe('client instructions', () => {
  it('lists the seven clients in order, Claude Code first', () => {
    expect(MCP_CLIENTS.map((c) => c.label)).toEqual([
      'Claude Code', 'OpenClaw', 'Manus', 'Hermes', 'OpenAI Codex', 'OpenCode', 'Cursor',
    ]);
  });

  it.each<[string, string, string]>([
    ['claude-code', `claude mcp add --transport http pexa ${U} --header "Authorization: Bearer ${T}"`, `claude mcp add --transport http pexa ${U}`],
    [
      'manus',
      `В веб-интерфейсе Manus откройте Settings → Connectors → MCP Server и добавьте: адрес ${U}, заголовок Authorization со значением Bearer ${T}`,
      `В веб-интерфейсе Manus откройте Settings → Connectors → MCP Server и добавьте: адрес ${U}`,
    ],
    ['hermes', `pexa:\n  url: ${U}\n  headers:\n    Authorization: Bearer ${T}`, `pexa:\n  url: ${U}`],
    ['codex', `[mcp_servers.pexa]\nurl = "${U}"\nheaders = { "Authorization" = "Bearer ${T}" }`, `[mcp_servers.pexa]\nurl = "${U}"`],
  ])('%s, with and without a token', (id, withToken, without) => {
    expect(payload(id, T)).toBe(withToken);
    expect(payload(id, null)).toBe(without);
  });

  it('writes the JSON configurations with two-space indentation and their key order', () => {
    expect(payload('openclaw', T)).toBe(
      `{\n  "mcpServers": {\n    "pexa": {\n      "url": "${U}",\n      "headers": {\n        "Authorization": "Bearer ${T}"\n      }\n    }\n  }\n}`,
    );
    expect(payload('cursor', null)).toBe(`{\n  "mcpServers": {\n    "pexa": {\n      "url": "${U}"\n    }\n  }\n}`);
    expect(Object.keys(JSON.parse(payload('opencode', T)).mcp.pexa)).toEqual(['type', 'url', 'headers', 'enabled']);
    expect(JSON.parse(payload('opencode', null)).mcp.pexa).toEqual({ type: 'remote', url: U, enabled: true });
  });

  it('fills the universal prompt', () => {
    expect(universalPrompt(U, T)).toBe(
      `You connect an MCP server over Streamable HTTP. Server: ${U}. Authorization header: Bearer ${T}. Add it to your MCP ` +
        "client configuration: find your MCP servers config section and add an entry named 'pexa' with that URL and that " +
        'Authorization header. Apply the configuration (restart if needed), then initialize the MCP session and verify it ' +
        'by listing tools. Report the connection result to the user in their language.',
    );
  });

  it('reads the connection information', () => {
    expect(mcpInfoOf({ http_url: U, auth: { token: T } })).toEqual({ url: U, token: T });
    expect(mcpInfoOf({ http_url: U, auth: null })).toEqual({ url: U, token: null });
    expect(mcpInfoOf({ http_url: U, auth: { token: '' } })).toEqual({ url: U, token: null });
    expect(() => mcpInfoOf({ auth: { token: T } })).toThrow();
  });
});

describe('connection check', () => {
  const page = (href: string) => {
    const u = new URL(href);
    return { protocol: u.protocol, host: u.host, hostname: u.hostname, port: u.port };
  };

  it.each([
    ['the same daemon under another loopback name', 'http://localhost:50333/', 'http://localhost:50333/api/mcp'],
    ['the same origin', 'http://127.0.0.1:50333/x', U],
    ['another port', 'http://localhost:50106/', U],
    ['a page that is not on loopback', 'http://192.168.1.5:50333/', U],
  ])('goes to %s', (_what, href, address) => {
    expect(checkAddress(U, page(href))).toBe(address);
  });

  it.each([
    [200, 'ok', '✓ Связь есть'],
    [204, 'ok', '✓ Связь есть'],
    [401, 'error', 'Нужен ключ доступа — скопируйте команду заново.'],
    [403, 'error', 'PEXA отклонил ключ доступа. Скопируйте команду заново.'],
    [500, 'error', 'Не получилось (код 500)'],
  ])('status %i reads %j %j', (status, state, text) => {
    expect(checkStatusText(status)).toEqual({ state, text });
  });

  afterEach(() => vi.useRealTimers());

  it('sends one initialize with the bearer token', async () => {
    const seen: RequestInit[] = [];
    const fake = (async (_url: string, init: RequestInit) => {
      seen.push(init);
      return new Response('{}', { status: 200 });
    }) as unknown as typeof fetch;
    expect(await connectionCheck(U, T, fake)).toEqual({ state: 'ok', text: '✓ Связь есть' });
    expect(seen[0].headers).toEqual({ 'Content-Type': 'application/json', Authorization: `Bearer ${T}` });
    expect(JSON.parse(String(seen[0].body))).toEqual(CHECK_BODY);
    await connectionCheck(U, null, fake);
    expect(seen[1].headers).toEqual({ 'Content-Type': 'application/json' });
  });

  it('tells a daemon that does not answer within 8 seconds from one that cannot be reached', async () => {
    vi.useFakeTimers();
    const silent = ((_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      })) as unknown as typeof fetch;
    const pending = connectionCheck(U, T, silent);
    await vi.advanceTimersByTimeAsync(7999);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({
      state: 'error',
      text: 'Не дождались ответа. Проверьте, что команда вставлена в терминал программы.',
    });
    const refused = (() => Promise.reject(new TypeError('Failed to fetch'))) as unknown as typeof fetch;
    expect(await connectionCheck(U, T, refused)).toEqual({ state: 'error', text: 'Не удалось соединиться с PEXA.' });
  });

  it('decides by the status when the answer stops half-way, done within the 8 seconds', async () => {
    vi.useFakeTimers();
    // The headers and a first piece of the body, then nothing until the request is given up.
    const stalls = ((_url: string, init: RequestInit) => {
      const body = new ReadableStream<Uint8Array>({
        start(c) {
          c.enqueue(new TextEncoder().encode('{"jsonrpc":"2.0",'));
          init.signal?.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
        },
      });
      return Promise.resolve(new Response(body, { status: 200 }));
    }) as unknown as typeof fetch;
    const pending = connectionCheck(U, T, stalls);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(7999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ state: 'ok', text: '✓ Связь есть' });
  });
});

describe('update status', () => {
  it.each([
    [{ reachable: false, update_available: false }, 'Сервер обновлений недоступен'],
    [{ reachable: true, update_available: true, latest: '0.3.0', current: '0.2.12' }, 'Доступна новая версия 0.3.0'],
    [{ reachable: true, update_available: false, latest: '0.2.12', current: '0.2.12' }, 'Вы используете последнюю версию (pexa-server 0.2.12)'],
  ])('%j reads %j', (answer, text) => {
    expect(updateStatusText(answer)).toBe(text);
  });
});

describe('crash log names', () => {
  it.each([
    ['crash-2025-03-05T14-07-09.log', 'Сбой 5 марта, 14:07'],
    ['crash-2024-12-31T00-00-00Z.txt', 'Сбой 31 декабря, 00:00'],
    ['crash-2025-02-30T10-00-00.log', 'crash-2025-02-30T10-00-00.log'],
    ['crash-2025-13-01T10-00-00.log', 'crash-2025-13-01T10-00-00.log'],
    ['panic-1733000000.log', 'panic-1733000000.log'],
    ['crash-25-03-05T14-07-09.log', 'crash-25-03-05T14-07-09.log'],
  ])('%s shows as %s', (name, shown) => {
    expect(crashLogName(name)).toBe(shown);
  });
});
