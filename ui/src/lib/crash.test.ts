import { beforeEach, describe, expect, it } from 'vitest';
import { buildCrashReport, enqueueCrashReport, reportSessionId, resendCrashQueue } from './crash';
import { CRASH_QUEUE_KEY } from './storage';

const store = new Map<string, string>();
(globalThis as unknown as { window: unknown }).window = {
  localStorage: {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, String(v)),
    removeItem: (k: string) => void store.delete(k),
  },
};

const info = { platform: 'Linux x86_64', userAgent: 'UA', now: 1700000000000, random: 0.123456789 };

describe('crash report', () => {
  it('has the keys in order, with the stack only from the error boundary', () => {
    const fromPage = buildCrashReport('boom', { version: 'pexa-server 0.2.12', canvas: { id: 'a', title: 'A', version: '1' } }, info);
    expect(Object.keys(fromPage)).toEqual([
      'error', 'timestamp', 'version', 'platform', 'userAgent', 'session_id', 'canvas_context', 'canvas_title', 'canvas_version',
    ]);
    expect(fromPage).toMatchObject({ version: 'pexa-server 0.2.12', canvas_context: 'a', canvas_title: 'A', canvas_version: '1' });
    const fromBoundary = buildCrashReport('UI Error', { version: 'unknown', canvas: null }, info, '');
    expect(Object.keys(fromBoundary).slice(0, 3)).toEqual(['error', 'stack', 'timestamp']);
    expect(fromBoundary).toMatchObject({ stack: '', canvas_context: null, canvas_title: null, canvas_version: null });
    expect(buildCrashReport('x', {}, info).version).toBe('unknown');
  });

  it('makes a session id of at most 13 base-36 characters', () => {
    expect(reportSessionId(0.123456789)).toMatch(/^[0-9a-z]{1,13}$/);
    expect(reportSessionId(0.5)).toBe('i');
  });
});

describe('crash queue', () => {
  beforeEach(() => store.clear());
  const answer = (status: number) => Promise.resolve(new Response(null, { status }));

  it('keeps only the reports that were not accepted', async () => {
    store.set(CRASH_QUEUE_KEY, JSON.stringify([{ n: 1 }, { n: 2 }, { n: 3 }]));
    const seen: unknown[] = [];
    await resendCrashQueue((r) => {
      seen.push(r);
      const n = (r as { n: number }).n;
      return n === 1 ? answer(200) : n === 2 ? answer(500) : Promise.reject(new Error('offline'));
    });
    expect(seen).toEqual([{ n: 1 }, { n: 2 }, { n: 3 }]);
    expect(JSON.parse(store.get(CRASH_QUEUE_KEY)!)).toEqual([{ n: 2 }, { n: 3 }]);
  });

  it('removes the key when every report went out, or when it cannot be read', async () => {
    store.set(CRASH_QUEUE_KEY, JSON.stringify([{ n: 1 }]));
    await resendCrashQueue(() => answer(204));
    expect(store.has(CRASH_QUEUE_KEY)).toBe(false);
    store.set(CRASH_QUEUE_KEY, '{not json');
    await resendCrashQueue(() => answer(200));
    expect(store.has(CRASH_QUEUE_KEY)).toBe(false);
  });

  it('appends to the queue, starting a new one over unreadable content', () => {
    store.set(CRASH_QUEUE_KEY, 'garbage');
    enqueueCrashReport({ n: 1 });
    enqueueCrashReport({ n: 2 });
    expect(JSON.parse(store.get(CRASH_QUEUE_KEY)!)).toEqual([{ n: 1 }, { n: 2 }]);
  });
});
