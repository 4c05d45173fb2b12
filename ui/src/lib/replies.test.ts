import { describe, expect, it } from 'vitest';
import { installErrorText, postErrorText, runErrorOf, runsOf, sessionRunsOf, versionLine } from './replies';
import { runBody } from '../api/uiApi';

const run = { node_id: 'n_chat', outputs: { reply: 'hi' }, error: null };

describe('run answers', () => {
  it('reads the runs of every answer shape', () => {
    expect(runsOf([run])).toEqual([run]);
    expect(runsOf({ result: { trace: { result: [run] } } })).toEqual([run]);
    expect(runsOf({ runs: [run] })).toEqual([]);
    expect(runsOf(null)).toEqual([]);
  });

  it('keeps the session id of the shapes that carry one', () => {
    expect(sessionRunsOf([run])).toEqual({ runs: [run] });
    expect(sessionRunsOf({ result: { trace: { result: [run] }, session_id: 's1' } })).toEqual({
      runs: [run],
      sessionId: 's1',
    });
    expect(sessionRunsOf({ runs: [run], session_id: 's2' })).toEqual({ runs: [run], sessionId: 's2' });
    expect(sessionRunsOf({ error: 'boom' })).toEqual({ runs: [], sessionId: undefined });
  });
});

describe('failed runs', () => {
  it('reads the error text of a run the daemon reports as failed', () => {
    expect(runErrorOf({ error: 'canvas not found: ghost' })).toBe('canvas not found: ghost');
    for (const ok of [[run], { runs: [run], session_id: 's' }, { error: '' }, { error: null }, null, 'x'])
      expect(runErrorOf(ok)).toBeNull();
  });
});

describe('error texts', () => {
  // [status, body, what a refused POST says]
  it.each([
    [400, '{"ok":false,"error":"tool failed"}', 'tool failed'],
    [400, '{"error":"bad snapshot name"}', 'bad snapshot name'],
    [404, 'qac not found: x', 'HTTP 404 /api/p'],
    [400, '{"error":""}', 'HTTP 400 /api/p'],
    [502, '{"error":42}', 'HTTP 502 /api/p'],
    [409, '{"phase":"warming"}', 'HTTP 409 /api/p'],
    [500, '["error"]', 'HTTP 500 /api/p'],
    [500, '', 'HTTP 500 /api/p'],
    [500, null, 'HTTP 500 /api/p'],
  ])('a refused POST %i with %j says %j', (status, body, text) => {
    expect(postErrorText(status, '/api/p', body)).toBe(text);
  });

  it.each([
    [409, '  {"error":"job running"} ', 'job running'],
    [500, '  disk full \n', 'disk full'],
    [502, '', 'HTTP 502'],
    [502, ' \n ', 'HTTP 502'],
    [503, null, 'HTTP 503'],
    [400, '{"error":""}', '{"error":""}'],
  ])('an install request %i with %j says %j', (status, body, text) => {
    expect(installErrorText(status, body)).toBe(text);
  });
});

describe('version line', () => {
  it.each([
    [{ server: 'pexa-server 0.2.12', product: 'pexa' }, 'pexa 0.2.12'],
    [{ server: 'pexa-server 0.2.12' }, 'pexa-server 0.2.12'],
    [{ product: 'pexa' }, 'версия неизвестна'],
    ['nonsense', 'версия неизвестна'],
  ])('%j gives %j', (answer, line) => {
    expect(versionLine(answer)).toBe(line);
  });
});

describe('run body', () => {
  it('carries the session id only when the chat has one', () => {
    expect(runBody('in', 'привет', 'default')).toEqual({ entry_port: 'in', message: 'привет', canvas: 'default' });
    expect(runBody('in', 'x', 'c', 's-1')).toEqual({ entry_port: 'in', message: 'x', canvas: 'c', session_id: 's-1' });
    expect(Object.keys(runBody('in', 'x', 'c', undefined))).not.toContain('session_id');
  });
});
