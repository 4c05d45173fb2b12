import { describe, expect, it } from 'vitest';
import { chatEntryPort, fillFace } from './face';
import type { OpenedCanvas } from '../api/types';

const opened = {
  install: {},
  package: { entry_points: [{ port: 'in' }, { port: 'other' }] },
  nodes: [
    { decl: { id: 'n_chat' }, details: { id: 'n_chat', config: { model: 'gpt-x', temperature: 0.5 } } },
    { decl: { id: 'n-2' }, details: { id: 'n-2', config: { name: '<b>x</b>' } } },
  ],
} as unknown as OpenedCanvas;

describe('agent face placeholders', () => {
  it('fills known keys and empties unknown nodes and keys', () => {
    const html = '<p>{{n_chat.config.model}}|{{n_chat.config.temperature}}|{{ghost.config.model}}|{{n_chat.config.none}}</p>';
    expect(fillFace(html, opened)).toBe('<p>gpt-x|0.5||</p>');
  });

  it('leaves text that is not a placeholder alone', () => {
    expect(fillFace('{{n_chat.model}} {{n chat.config.model}} {{n-2.config.name}}', opened)).toBe(
      '{{n_chat.model}} {{n chat.config.model}} <b>x</b>',
    );
    expect(fillFace('{{n_chat.config.model}}', null)).toBe('');
  });

  it('takes the chat entry port from the first entry point, else "message"', () => {
    expect(chatEntryPort(opened)).toBe('in');
    expect(chatEntryPort(null)).toBe('message');
    expect(chatEntryPort({ ...opened, package: {} })).toBe('message');
  });
});
