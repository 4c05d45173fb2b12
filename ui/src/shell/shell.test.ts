import { describe, expect, it } from 'vitest';
import { menuPosition } from './ContextMenu';
import { descriptionOf } from '../views/agent/CoverPage';

describe('context menu position', () => {
  it('opens at the pointer and stays 8 px inside the window', () => {
    expect(menuPosition(100, 100, 7, 1280, 800)).toEqual({ left: 100, top: 100 });
    // 7 items: 7 * 34 + 12 = 250 px high, 210 px wide.
    expect(menuPosition(1270, 790, 7, 1280, 800)).toEqual({ left: 1280 - 210 - 8, top: 800 - 250 - 8 });
    expect(menuPosition(2, 3, 2, 1280, 800)).toEqual({ left: 8, top: 8 });
  });
});

describe('cover description', () => {
  it('takes the first paragraph after a heading line', () => {
    expect(descriptionOf('# Агент\n\nПервый абзац\nвторая строка\n\n  \nВторой абзац')).toBe('Первый абзац\nвторая строка');
    expect(descriptionOf('Без заголовка\n\nещё')).toBe('Без заголовка');
    expect(descriptionOf('# Только заголовок\n')).toBe('');
  });
});
