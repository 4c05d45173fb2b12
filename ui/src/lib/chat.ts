// The chat panel's texts: the message sent for a text and its attachments, the reply read from a run,
// the stored conversation and the markup of one message.
import type { ChatSession, NodeRun } from '../api/types';

export type Role = 'user' | 'assistant';

export interface ChatMessage {
  role: Role;
  text: string;
}

export interface Attachment {
  name: string;
  path: string;
}

export const EMPTY_REPLY = '(пустой ответ)';
export const VOICE_NAME = 'Голосовое сообщение';

/** The text followed, per attachment in order, by a line break and "[файл: {path}]". */
export function composeMessage(text: string, attachments: Attachment[]): string {
  return text + attachments.map((a) => `\n[файл: ${a.path}]`).join('');
}

function asText(v: unknown): string {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

const failed = (r: NodeRun) => typeof r.error === 'string' && r.error !== '';

/**
 * The assistant's reply: the `reply` of the first run of a chat node (its id holds "chat" in any letter
 * case, as the daemon reads it for the stored session), else the last output value of the last run
 * without an error, else "(пустой ответ)"; the failed nodes follow it.
 */
export function replyOf(runs: NodeRun[]): string {
  let reply = '';
  const chat = runs.find((r) => typeof r?.node_id === 'string' && r.node_id.toLowerCase().includes('chat'));
  if (chat && typeof chat.outputs?.reply === 'string') reply = chat.outputs.reply;
  if (reply === '') {
    const lastGood = [...runs].reverse().find((r) => r && !failed(r));
    const values = lastGood?.outputs && typeof lastGood.outputs === 'object' ? Object.values(lastGood.outputs) : [];
    reply = values.length > 0 ? asText(values[values.length - 1]) : '';
  }
  if (reply === '') reply = EMPTY_REPLY;
  const errors = runs.filter((r) => r && failed(r));
  if (errors.length > 0)
    reply += '\n\n⚠️ Ошибки нод:\n' + errors.map((r) => `· ${r.node_id}: ${r.error}`).join('\n');
  return reply;
}

/** A stored session's messages as the panel shows them. */
export function sessionMessages(session: ChatSession): ChatMessage[] {
  const list = Array.isArray(session?.messages) ? session.messages : [];
  return list.map((m) => ({ role: m?.role === 'user' ? 'user' : 'assistant', text: asText(m?.text) }));
}

/** The conversation kept in session storage; an empty list when missing or unreadable. */
export function parseHistory(raw: string | null): ChatMessage[] {
  if (raw === null) return [];
  try {
    const v = JSON.parse(raw);
    if (!Array.isArray(v)) return [];
    return v
      .filter((m) => m && typeof m === 'object' && typeof m.text === 'string')
      .map((m) => ({ role: m.role === 'user' ? 'user' : 'assistant', text: m.text }));
  } catch {
    return [];
  }
}

/** Minutes and two-digit seconds. */
export function elapsedText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export interface MessageLine {
  html: string;
  bullet: boolean;
}

/**
 * One line as markup: "&" and "<" escaped, text between two pairs of asterisks in bold; a line opening
 * with "- " or "• " becomes a bullet line with the rest from its third character.
 */
export function lineMarkup(line: string): MessageLine {
  const bullet = /^[-•] /.test(line);
  const text = bullet ? line.slice(2) : line;
  const escaped = text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  const html = escaped.replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
  return { html: bullet ? `• ${html}` : html, bullet };
}

/** Paragraphs (cut at two or more line breaks), each a list of lines. */
export function messageParagraphs(text: string): MessageLine[][] {
  return text.split(/\n{2,}/).map((p) => p.split('\n').map(lineMarkup));
}
