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
  it.each([
    ['just now', String(now), true],
    ['ten minutes ago', String(now - SIGN_IN_PENDING_MS), true],
    ['a moment past ten minutes', String(now - SIGN_IN_PENDING_MS - 1), false],
    ['in the future', String(now + 1000), false],
    ['not a time', 'soon', false],
    ['never', null, false],
  ])('%s: %s', (_what, mark, pending) => {
    store.clear();
    if (mark !== null) store.set(SIGN_IN_STARTED_KEY, mark);
    expect(takeSignInMark(now)).toBe(pending);
    // Used up by asking: a second callback of the same sign-in asks the user.
    expect(store.has(SIGN_IN_STARTED_KEY)).toBe(false);
    expect(takeSignInMark(now)).toBe(false);
  });
});
