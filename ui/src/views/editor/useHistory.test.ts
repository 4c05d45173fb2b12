import { describe, expect, it } from 'vitest';
import type { GraphForm } from './graph';
import { History, HISTORY_LIMIT } from './useHistory';

describe('undo history', () => {
  const form = (i: number): GraphForm => ({ nodes: [{ id: `n${i}`, type: 't', position: { x: i, y: 0 }, data: {} }], edges: [] });

  it('keeps the latest fifty changes; a new change forgets what was undone', () => {
    const h = new History();
    for (let i = 0; i < 51; i++) h.record(form(i));
    expect(h.past.length).toBe(HISTORY_LIMIT);
    expect(h.past[0]).toEqual(form(1));
    expect(h.undoTarget()).toEqual(form(50));
    h.undone(form(99));
    expect(h.future).toEqual([form(99)]);
    expect(h.redoTarget()).toEqual(form(99));
    h.redone(form(98));
    expect([h.past.at(-1), h.future.length]).toEqual([form(98), 0]);
    h.undone(form(97));
    h.record(form(96));
    expect(h.future).toEqual([]);
  });

  it('records a change once the daemon took it; a refused one leaves a full history as it was', async () => {
    const h = new History();
    for (let i = 0; i < HISTORY_LIMIT; i++) h.record(form(i));
    const refuse = () => h.change(form(90), () => Promise.reject(new Error('input already connected')));
    const full = [...h.past];
    await expect(refuse()).rejects.toThrow('input already connected');
    expect(h.past).toEqual(full);
    expect(h.future).toEqual([]);

    // With something undone, a refused change keeps what redo gives back too.
    h.undone(form(91));
    await expect(refuse()).rejects.toThrow();
    expect([h.past, h.future]).toEqual([full.slice(0, -1), [form(91)]]);

    // A change the daemon took: recorded once done, the oldest dropped when full, the future forgotten.
    h.redone(form(92));
    await h.change(form(93), async () => {
      expect(h.past.at(-1)).toEqual(form(92)); // nothing recorded while the change is under way
    });
    expect(h.past).toEqual([...full.slice(1, -1), form(92), form(93)]);
    expect(h.future).toEqual([]);
  });
});
