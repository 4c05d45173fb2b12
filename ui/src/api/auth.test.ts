import { describe, expect, it } from 'vitest';
import { parseCallbackHash, SIGN_IN_PENDING_MS, takeSignInMark } from './auth';
import { SIGN_IN_STARTED_KEY } from '../lib/storage';

const store = new Map<string, string>();
(globalThis as unknown as { window: unknown }).window = {
  localStorage: {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, String(v)),
    removeItem: (k: string) => void store.delete(k),
  },
};

describe('sign-in callback hash', () => {
  it.each([
    ['#t=abc&r=def', { token: 'abc', refresh: 'def' }],
    ['#t=abc', { token: 'abc' }],
    ['#t=a%20b%26c&r=x%3Dy', { token: 'a b&c', refresh: 'x=y' }],
    ['#t=abc&r=', { token: 'abc', refresh: '' }],
    ['#t=abc&x=1', { token: 'abc&x=1' }],
    ['#t=abc&r=def&state=s-1_Z', { token: 'abc', refresh: 'def', state: 's-1_Z' }],
    ['#t=abc&state=s1', { token: 'abc', state: 's1' }],
    ['#t=abc&r=def&state=', { token: 'abc', refresh: 'def&state=' }],
    ['#t=abc&r=def&state=a%2Fb', { token: 'abc', refresh: 'def&state=a/b' }],
    ['#t=', null],
    ['', null],
    ['#r=abc', null],
    ['#t=%E0%A4%A', null],
  ])('%j reads as %j', (hash, expected) => {
    expect(parseCallbackHash(hash)).toEqual(expected);
  });
});

describe('the mark of a sign-in started here', () => {
  const now = 1_800_000_000_000;
  const state = 'q1w2e3r4t5y6u7i8o9p0aA';
  const mark = (at: number, s: unknown = state) => JSON.stringify({ state: s, at });
  // [what, stored mark, state the callback brings, pending, mark left afterwards]
  it.each([
    ['its own state, just now', mark(now), state, true, false],
    ['its own state, ten minutes ago', mark(now - SIGN_IN_PENDING_MS), state, true, false],
    ['its own state, a moment past ten minutes', mark(now - SIGN_IN_PENDING_MS - 1), state, false, false],
    ['its own state, stamped in the future', mark(now + 1000), state, false, false],
    ['another state', mark(now), 'another-state-of-22-chr', false, true],
    ['no state (another page, or a server that drops it)', mark(now), undefined, false, true],
    ['no state, the mark past its time', mark(now - SIGN_IN_PENDING_MS - 1), undefined, false, false],
    ['an empty state on both sides', mark(now, ''), '', false, false],
    ['a mark of the old kind (a time alone)', String(now), state, false, false],
    ['not JSON', 'soon', state, false, false],
    ['never', null, state, false, false],
  ])('%s', (_what, stored, brought, pending, left) => {
    store.clear();
    if (stored !== null) store.set(SIGN_IN_STARTED_KEY, stored);
    expect(takeSignInMark(brought, now)).toBe(pending);
    expect(store.has(SIGN_IN_STARTED_KEY)).toBe(left);
    // A second callback of the same sign-in asks the user: a match was used up.
    if (pending) expect(takeSignInMark(brought, now)).toBe(false);
  });
});
