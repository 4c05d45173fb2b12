import { describe, expect, it } from 'vitest';
import { preferredPackage } from './useSelection';

describe('package chosen at start', () => {
  const list = ['a', 'b', 'c'].map((id) => ({ id, title: id, version: '1', dir: `/x/${id}`, has_icon: false }));
  it.each([
    [['b'], [], 'b'],
    [['gone'], ['c'], 'c'],
    [['gone'], ['gone-too'], 'a'],
    [[null], [], 'a'],
    [['gone', 'c'], ['b'], 'c'],
  ] as [(string | null)[], string[], string][])('preferred %j, favourites %j: %s', (preferred, favs, id) => {
    expect(preferredPackage(list, preferred, favs).id).toBe(id);
  });
});
