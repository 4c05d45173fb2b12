import { describe, expect, it } from 'vitest';
import { parseCallbackHash } from './auth';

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
