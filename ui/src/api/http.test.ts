import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiDelete, apiGet, apiPatch, apiPost, apiPut, callTool } from './http';

const functions = { get: apiGet, delete: apiDelete, patch: apiPatch, post: apiPost, put: apiPut };

/** Every request answers `status` with `body` (JSON when it reads as JSON, else plain text). */
function answerAll(status: number, body: string) {
  const requested: { url: string; method: string }[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    requested.push({ url, method: String(init.method) });
    let type = 'text/plain; charset=utf-8';
    try {
      JSON.parse(body);
      type = 'application/json';
    } catch {
      // plain text
    }
    return new Response(body === '' ? null : body, { status, headers: { 'Content-Type': type } });
  });
  return requested;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('refused requests', () => {
  const path = '/api/ui/qacs/a%20b';
  // [function, status, body, error message]
  it.each([
    ['get', 404, '{"error":"qac not found: a b"}', `HTTP 404 ${path}`],
    ['get', 500, 'disk full', `HTTP 500 ${path}`],
    ['delete', 404, 'qac not found: a b', `HTTP 404 ${path}`],
    ['delete', 409, '{"error":"running"}', `HTTP 409 ${path}`],
    ['patch', 400, '{"error":"bad title"}', `HTTP 400 ${path}`],
    ['put', 422, 'Failed to deserialize the JSON body', `HTTP 422 ${path}`],
    ['put', 500, '', `HTTP 500 ${path}`],
    ['post', 400, '{"error":"bad snapshot name"}', 'bad snapshot name'],
    ['post', 404, 'canvas not found: a b/default', `HTTP 404 ${path}`],
    ['post', 400, '{"error":""}', `HTTP 400 ${path}`],
    ['post', 502, '<!doctype html><html></html>', `HTTP 502 ${path}`],
    ['post', 500, '', `HTTP 500 ${path}`],
  ] as [keyof typeof functions, number, string, string][])('%s answered %i with %j fails with %j', async (fn, status, body, message) => {
    const requested = answerAll(status, body);
    await expect(functions[fn](path)).rejects.toThrow(new Error(message));
    expect(requested).toEqual([{ url: path, method: fn.toUpperCase() }]);
  });

  it("a failing tool says the tool's error", async () => {
    answerAll(400, '{"ok":false,"error":"canvas not found: \\"x\\""}');
    await expect(callTool('open_canvas', {})).rejects.toThrow(new Error('canvas not found: "x"'));
  });
});
