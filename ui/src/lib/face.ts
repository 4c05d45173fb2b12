// Filling the placeholders of a package's agent face, and making the face inert for the cover.
import DOMPurify from 'dompurify';
import type { OpenedCanvas } from '../api/types';

const PLACEHOLDER = /\{\{([A-Za-z0-9_-]+)\.config\.([A-Za-z0-9_-]+)\}\}/g;

function asText(v: unknown): string {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

/**
 * Replaces every "{{node.config.key}}" by that key of the `config` of the node whose `details.id` is
 * `node` in the opened canvas, or by the empty text.
 */
export function fillFace(html: string, opened: OpenedCanvas | null): string {
  const byId = new Map<string, Record<string, unknown>>();
  for (const n of opened?.nodes ?? []) {
    const id = n?.details?.id;
    if (typeof id === 'string' && !byId.has(id)) {
      const cfg = n.details.config;
      byId.set(id, cfg && typeof cfg === 'object' ? (cfg as Record<string, unknown>) : {});
    }
  }
  return html.replace(PLACEHOLDER, (_m, node: string, key: string) => {
    const cfg = byId.get(node);
    return cfg && Object.prototype.hasOwnProperty.call(cfg, key) ? asText(cfg[key]) : '';
  });
}

/** The chat entry port: the first entry point's port, else "message". */
export function chatEntryPort(opened: OpenedCanvas | null): string {
  const first = opened?.package?.entry_points?.[0];
  return first && typeof first.port === 'string' ? first.port : 'message';
}

// What the face's document may load: inline styles, and images, fonts and media written into it as
// data: addresses. Nothing from anywhere else: not the daemon (plain http on the loopback address), and
// no outside server either, which would learn from a request that, when and where the cover was shown.
const FACE_POLICY = [
  "default-src 'none'",
  "style-src 'unsafe-inline'",
  'img-src data:',
  'font-src data:',
  'media-src data:',
  "form-action 'none'",
  "base-uri 'none'",
].join('; ');

/**
 * The face as the cover's frame shows it: without scripts, event handlers, frames, forms' targets or
 * links other than https:, mailto: and fragments, under a content policy that loads nothing from the
 * daemon or any other server. The frame itself is sandboxed without scripts, so this is the second wall.
 */
export function inertFace(html: string): string {
  const clean = DOMPurify.sanitize(html, {
    WHOLE_DOCUMENT: true,
    ALLOWED_URI_REGEXP: /^(?:https:|mailto:|#)/i,
    FORBID_TAGS: ['base', 'meta', 'link', 'iframe', 'frame', 'object', 'embed', 'portal'],
    FORBID_ATTR: ['ping', 'action', 'formaction', 'srcdoc'],
  });
  return `<!doctype html><meta http-equiv="Content-Security-Policy" content="${FACE_POLICY}">${clean}`;
}
