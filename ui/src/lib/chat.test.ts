import { describe, expect, it } from 'vitest';
import {
  composeMessage,
  elapsedText,
  lineMarkup,
  messageParagraphs,
  parseHistory,
  replyOf,
  sessionMessages,
} from './chat';
import type { ChatSession, NodeRun } from '../api/types';

const run = (node_id: string, outputs: Record<string, unknown>, error: string | null = null): NodeRun => ({
  node_id,
  outputs,
  error,
});

describe('reply of a run', () => {
  it.each<[string, NodeRun[], string]>([
    ['the first chat node', [run('n_greet', { out: 'a' }), run('n_chat', { reply: 'b' }), run('x_chat', { reply: 'c' })], 'b'],
    ['a chat node in any letter case, as the daemon stores it', [run('Main_Chat', { reply: 'M' }), run('n_chat', { reply: 'n' })], 'M'],
    ['the last value of the last good run when the chat node has no reply', [run('n_a', { out: 'a' }), run('n_chat', { x: 1, out: 'last' })], 'last'],
    ['a value that is not text, as JSON', [run('n_a', { out: { k: [1, 2] } })], '{"k":[1,2]}'],
    ['nothing at all', [], '(пустой ответ)'],
    ['an empty chat reply and no other value', [run('n_chat', { reply: '' })], '(пустой ответ)'],
  ])('%s', (_what, runs, reply) => {
    expect(replyOf(runs)).toBe(reply);
  });

  it('skips failed runs for the fallback and lists every failed node after the reply', () => {
    const runs = [run('n_a', { out: 'ok' }), run('n_b', {}, 'boom'), run('n_c', {}, 'node stopped')];
    expect(replyOf(runs)).toBe('ok\n\n⚠️ Ошибки нод:\n· n_b: boom\n· n_c: node stopped');
    expect(replyOf([run('n_loop', {}, 'cancelled')])).toBe('(пустой ответ)\n\n⚠️ Ошибки нод:\n· n_loop: cancelled');
  });
});

describe('message sent', () => {
  it('puts one line per attachment after the text, in order', () => {
    expect(composeMessage('привет', [])).toBe('привет');
    expect(composeMessage('см. файлы', [{ name: 'a', path: '/u/1-a' }, { name: 'b', path: '/u/2-b' }])).toBe(
      'см. файлы\n[файл: /u/1-a]\n[файл: /u/2-b]',
    );
  });
});

describe('message markup', () => {
  it.each([
    ['plain', 'plain', false],
    ['<script>alert(1)</script> & co', '&lt;script>alert(1)&lt;/script> &amp; co', false],
    ['a **bold** b **also**', 'a <b>bold</b> b <b>also</b>', false],
    ['**<i>**', '<b>&lt;i></b>', false],
    ['no ** pair', 'no ** pair', false],
    ['- item', '• item', true],
    ['• item **x**', '• item <b>x</b>', true],
    ['-item', '-item', false],
  ])('%j', (line, html, bullet) => {
    expect(lineMarkup(line)).toEqual({ html, bullet });
  });

  it('cuts paragraphs at two or more line breaks and lines at one', () => {
    const p = messageParagraphs('a\nb\n\n\nc');
    expect(p.map((lines) => lines.map((l) => l.html))).toEqual([['a', 'b'], ['c']]);
  });
});

describe('stored conversation', () => {
  it('reads a stored list and starts empty on anything unreadable', () => {
    expect(parseHistory(JSON.stringify([{ role: 'user', text: 'a' }, { role: 'x', text: 'b' }, { text: 3 }]))).toEqual([
      { role: 'user', text: 'a' },
      { role: 'assistant', text: 'b' },
    ]);
    for (const raw of [null, '', '{', '{"a":1}']) expect(parseHistory(raw)).toEqual([]);
  });

  it('shows a session from the daemon with every role but "user" as the assistant', () => {
    const s = { id: 's1', messages: [{ role: 'user', text: 'q' }, { role: 'system', text: 'r' }] } as ChatSession;
    expect(sessionMessages(s)).toEqual([
      { role: 'user', text: 'q' },
      { role: 'assistant', text: 'r' },
    ]);
  });
});

describe('elapsed time', () => {
  it.each([
    [0, '0:00'],
    [9, '0:09'],
    [61, '1:01'],
    [3600, '60:00'],
  ])('%i s reads %s', (s, text) => {
    expect(elapsedText(s)).toBe(text);
  });
});
