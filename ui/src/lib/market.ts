// The market view's texts and rules: products and their filter, sizes, the job panel of an install job,
// the action button of a product card and what an ended job says.
import type { DownloadProgress } from '../api/types';
import { money } from './format';

export interface Product {
  id: string;
  title: string;
  kind?: string;
  version?: string;
  downloads?: number;
  size_bytes?: number;
  description?: string;
  price_minor?: number;
  icon_path?: string | null;
}

export interface MarketData {
  products: Product[];
  /** Ids of the owned products. */
  owned: string[];
  balanceMinor: number | null;
  favorites: string[];
}

export type Filter = 'agents' | 'nodes';

const NODE_KINDS = new Set(['nodes', 'script', 'harmonic']);

export function filterProducts(products: Product[], filter: Filter): Product[] {
  return products.filter((p) => (filter === 'agents' ? p.kind === 'agent' : NODE_KINDS.has(p.kind ?? '')));
}

function parseObject(body: string): Record<string, unknown> {
  const v = JSON.parse(body);
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

/** The products of a 200 answer of /market/products; any other status gives none. */
export function productsOf(status: number, body: string): Product[] {
  if (status !== 200) return [];
  const list = parseObject(body).products;
  return Array.isArray(list)
    ? list.filter((p): p is Product => p !== null && typeof p === 'object' && typeof p.id === 'string')
    : [];
}

/** The `product_id` of each object of a list (entitlements, favourites). */
export function productIds(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((e) => (e !== null && typeof e === 'object' ? (e as { product_id?: unknown }).product_id : undefined))
    .filter((id): id is string => typeof id === 'string');
}

/** Owned products and the balance of a 200 answer of /market/entitlements. */
export function entitlementsOf(status: number, body: string): { owned: string[]; balanceMinor: number | null } | null {
  if (status !== 200) return null;
  const v = parseObject(body);
  return {
    owned: productIds(v.entitlements),
    balanceMinor: typeof v.balanceMinor === 'number' ? v.balanceMinor : null,
  };
}

export function favoritesOf(status: number, body: string): string[] {
  return status === 200 ? productIds(parseObject(body).favorites) : [];
}

/** "Размер неизвестен", bytes, kilobytes or megabytes (ru-RU, at most one fraction digit). */
export function sizeText(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return 'Размер неизвестен';
  if (n < 1024) return `${n} Б`;
  const fmt = (x: number) => x.toLocaleString('ru-RU', { maximumFractionDigits: 1 });
  if (n < 1_048_576) return `${fmt(n / 1024)} КБ`;
  return `${fmt(n / 1_048_576)} МБ`;
}

export const END_PHASES = new Set(['done', 'cancelled', 'error']);
export const ACTIVE_PHASES = new Set(['downloading', 'installing', 'warming']);

export interface Bar {
  /** Absent: an indeterminate bar. */
  value?: number;
  max?: number;
  label: string;
}

export interface JobPanelModel {
  text: string;
  bar: Bar;
  canCancel: boolean;
  /** The last path component of the container being compiled. */
  node?: string;
}

const positive = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;

/** What the panel of a followed job shows for its state; the catalogue size stands in for a missing total. */
export function jobPanel(progress: DownloadProgress, product: Product | undefined): JobPanelModel {
  if (progress.phase === 'installing')
    return { text: 'Проверка и установка…', bar: { label: 'Проверка и установка' }, canCancel: false };
  if (progress.phase === 'warming') {
    const done = progress.warm_completed ?? 0;
    const total = progress.warm_total ?? 0;
    const node = progress.current_node ? progress.current_node.split(/[/\\]/).pop() : undefined;
    return {
      text: `Подготовка к запуску · ${done}/${total}`,
      bar: total > 0 ? { value: Math.min(done, total), max: total, label: 'Подготовка к запуску' } : { label: 'Подготовка к запуску' },
      canCancel: false,
      ...(node ? { node } : {}),
    };
  }
  const bytes = positive(progress.bytes) ? progress.bytes : 0;
  const catalogue = product?.size_bytes;
  let text = sizeText(bytes);
  let max: number | undefined;
  if (positive(progress.total)) {
    max = progress.total;
    text = `${sizeText(bytes)} из ${sizeText(progress.total)}`;
  } else if (positive(catalogue)) {
    max = catalogue;
    text = `${sizeText(bytes)} из ${sizeText(catalogue)} · размер по каталогу`;
  }
  const bar: Bar =
    max !== undefined
      ? { value: Math.min(bytes, max), max, label: 'Скачивание QAC' }
      : { label: 'Скачивание QAC: общий размер неизвестен' };
  return { text, bar, canCancel: true };
}

export interface Message {
  id: string;
  text: string;
  ok: boolean;
}

/** The message of a job that ended in `progress.phase`. */
export function endMessage(id: string, progress: DownloadProgress, bought: boolean): Message {
  if (progress.phase === 'done')
    return { id, ok: true, text: bought ? 'Куплено и установлено в библиотеку' : 'Установлено в библиотеку' };
  if (progress.phase === 'cancelled') return { id, ok: false, text: 'Скачивание отменено' };
  return { id, ok: false, text: `Ошибка установки: ${progress.error || 'неизвестно'}` };
}

export const NO_JOB_TEXT = 'Сервер вернул 404 — установка не найдена';
export const NO_FUNDS_TEXT = 'Недостаточно средств — сверху кнопка «Пополнить».';

export interface ActionButton {
  text: string;
  owned: boolean;
  disabled: boolean;
}

export interface CardState {
  owned: boolean;
  signedIn: boolean;
  connecting: boolean;
  busy: boolean;
  /** Any job followed or any product connecting. */
  blocked: boolean;
}

/** The action button of a product card. */
export function actionButton(p: Product, s: CardState): ActionButton {
  const disabled = s.blocked || s.busy;
  if (s.owned)
    return {
      owned: true,
      disabled,
      text: s.connecting ? 'Подключение…' : s.busy ? 'Устанавливаем…' : 'Установить',
    };
  const price = p.price_minor ?? 0;
  let text = price > 0 ? `Купить · ${money(price)}` : 'Получить';
  if (!s.signedIn) text = 'Нужен вход';
  else if (s.connecting) text = 'Подключение…';
  else if (s.busy) text = '…';
  return { owned: false, disabled: disabled || !s.signedIn, text };
}
