// Filling the placeholders of a package's agent face.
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
