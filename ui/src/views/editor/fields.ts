// The inspector's fields: read from a node's config schema, or one text field per config value when
// there is none, and the values that go back to the daemon.
import { isObj, type Obj } from '../../lib/objects';

export interface Field {
  name: string;
  type: string;
  label?: string;
  description?: string;
  required?: boolean;
  default?: unknown;
  values?: unknown[];
}


/** The fields of a node's `configSchema`: its `fields`, as a list or as an object by name; else none. */
export function schemaFields(schema: unknown): Field[] | null {
  if (!isObj(schema)) return null;
  const raw = schema.fields;
  if (!Array.isArray(raw) && !isObj(raw)) return null;
  const list: [string | undefined, unknown][] = Array.isArray(raw) ? raw.map((f) => [undefined, f]) : Object.entries(raw);
  const out: Field[] = [];
  for (const [key, def] of list) {
    if (!isObj(def)) continue;
    const name = typeof def.name === 'string' ? def.name : key;
    if (!name) continue;
    out.push({
      name,
      type: typeof def.type === 'string' ? def.type : 'string',
      label: typeof def.label === 'string' ? def.label : undefined,
      description: typeof def.description === 'string' ? def.description : undefined,
      required: def.required === true,
      default: def.default,
      values: Array.isArray(def.values) ? def.values : undefined,
    });
  }
  return out;
}

/** Keys a node's data holds for the editor itself, never shown as settings. */
export const HIDDEN_KEYS = new Set(['nodeType', 'orgId', 'icon', 'color', 'label']);

/** Without a schema: one text field per value. */
export function plainFields(values: Obj): Field[] {
  return Object.keys(values)
    .filter((k) => !HIDDEN_KEYS.has(k))
    .map((name) => ({ name, type: 'plain' }));
}

/** The text a text field shows for a value. */
export function asFieldText(v: unknown): string {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string') return v;
  return JSON.stringify(v, null, 2);
}

/**
 * The value a plain text field stands for: text stays text; null stays null while the field stays
 * empty (it shows as empty); a field that held another JSON value (a number, a list, an object) takes
 * the JSON it now reads, or the text when that is not JSON.
 */
export function fromPlainText(textNow: string, before: unknown): unknown {
  if (before === null && textNow === '') return null;
  if (typeof before === 'string' || before === undefined || before === null) return textNow;
  try {
    return JSON.parse(textNow);
  } catch {
    return textNow;
  }
}

/** A json or array field's text: JSON when it parses, else the text as the user typed it. */
export function fromJsonText(textNow: string): unknown {
  try {
    return JSON.parse(textNow);
  } catch {
    return textNow;
  }
}

/** A number field: empty clears the value. */
export function fromNumberText(textNow: string): number | undefined {
  if (textNow.trim() === '') return undefined;
  const n = Number(textNow);
  return Number.isFinite(n) ? n : undefined;
}

/** The option label of a subagent start node: "{name} · " when named, its kind, and its id's start. */
export function startNodeLabel(node: { id: string; name?: string; type: string }): string {
  const kind = node.type === 'chat' ? 'Чат' : 'Канал';
  return `${node.name ? `${node.name} · ` : ''}${kind} (${node.id.slice(0, 8)})`;
}
