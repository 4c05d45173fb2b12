import { describe, expect, it } from 'vitest';
import type { DownloadProgress } from '../api/types';
import {
  actionButton,
  endMessage,
  entitlementsOf,
  favoritesOf,
  filterProducts,
  jobPanel,
  productsOf,
  sizeText,
  type CardState,
  type Product,
} from './market';

const nb = '\u00a0';

describe('sizes', () => {
  it.each<[unknown, string]>([
    [undefined, 'Размер неизвестен'],
    [NaN, 'Размер неизвестен'],
    [Infinity, 'Размер неизвестен'],
    [-1, 'Размер неизвестен'],
    ['12', 'Размер неизвестен'],
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '1,5 КБ'],
    [1_048_575, `1${nb}024 КБ`],
    [1_048_576, '1 МБ'],
    [5_400_000, '5,1 МБ'],
  ])('%j reads %j', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});

describe('catalogue answers', () => {
  const products = [
    { id: 'a', title: 'A', kind: 'agent' },
    { id: 'n', title: 'N', kind: 'nodes' },
    { id: 's', title: 'S', kind: 'script' },
    { id: 'h', title: 'H', kind: 'harmonic' },
    { id: 'x', title: 'X', kind: 'other' },
  ];

  it('filters agents and the three node kinds', () => {
    expect(filterProducts(products, 'agents').map((p) => p.id)).toEqual(['a']);
    expect(filterProducts(products, 'nodes').map((p) => p.id)).toEqual(['n', 's', 'h']);
  });

  it('treats answers other than 200 as empty or absent', () => {
    expect(productsOf(200, JSON.stringify({ products: [...products, 'junk', { title: 'no id' }] }))).toHaveLength(5);
    expect(productsOf(502, 'not logged in')).toEqual([]);
    expect(entitlementsOf(401, '')).toBeNull();
    expect(entitlementsOf(200, JSON.stringify({ entitlements: [{ product_id: 'a' }, 'b', { id: 'c' }] }))).toEqual({
      owned: ['a'],
      balanceMinor: null,
    });
    expect(entitlementsOf(200, JSON.stringify({ balanceMinor: 1200 }))).toEqual({ owned: [], balanceMinor: 1200 });
    expect(favoritesOf(200, JSON.stringify({ favorites: [{ product_id: 'n' }] }))).toEqual(['n']);
    expect(favoritesOf(500, 'x')).toEqual([]);
    expect(() => productsOf(200, '<html>')).toThrow();
  });
});

const state = (p: Partial<DownloadProgress>): DownloadProgress => ({
  phase: 'downloading',
  bytes: 0,
  total: 0,
  qac_id: null,
  error: null,
  warm_completed: 0,
  warm_total: 0,
  current_node: null,
  ...p,
});

describe('job panel', () => {
  const product: Product = { id: 'p', title: 'P', size_bytes: 4096 };

  it('measures a download against its total, else the catalogue size, else not at all', () => {
    expect(jobPanel(state({ bytes: 1024, total: 2048 }), product)).toEqual({
      text: '1 КБ из 2 КБ',
      bar: { value: 1024, max: 2048, label: 'Скачивание QAC' },
      canCancel: true,
    });
    expect(jobPanel(state({ bytes: 2048, total: null as unknown as number }), product)).toEqual({
      text: '2 КБ из 4 КБ · размер по каталогу',
      bar: { value: 2048, max: 4096, label: 'Скачивание QAC' },
      canCancel: true,
    });
    expect(jobPanel(state({ bytes: 9000 }), product).bar).toEqual({ value: 4096, max: 4096, label: 'Скачивание QAC' });
    expect(jobPanel(state({ bytes: 100 }), { id: 'q', title: 'Q' })).toEqual({
      text: '100 Б',
      bar: { label: 'Скачивание QAC: общий размер неизвестен' },
      canCancel: true,
    });
  });

  it('shows installing and warming without a cancel', () => {
    expect(jobPanel(state({ phase: 'installing' }), product)).toMatchObject({
      text: 'Проверка и установка…',
      canCancel: false,
      bar: { label: 'Проверка и установка' },
    });
    expect(
      jobPanel(state({ phase: 'warming', warm_completed: 1, warm_total: 3, current_node: 'C:\\p\\nodes\\n_chat\\node.container.v1' }), product),
    ).toEqual({
      text: 'Подготовка к запуску · 1/3',
      bar: { value: 1, max: 3, label: 'Подготовка к запуску' },
      canCancel: false,
      node: 'node.container.v1',
    });
    const empty = jobPanel(state({ phase: 'warming' }), product);
    expect(empty.text).toBe('Подготовка к запуску · 0/0');
    expect(empty.bar.value).toBeUndefined();
    expect(empty.node).toBeUndefined();
  });
});

describe('ended jobs', () => {
  it.each<[Partial<DownloadProgress>, boolean, string, boolean]>([
    [{ phase: 'done' }, false, 'Установлено в библиотеку', true],
    [{ phase: 'done' }, true, 'Куплено и установлено в библиотеку', true],
    [{ phase: 'cancelled' }, true, 'Скачивание отменено', false],
    [{ phase: 'error', error: 'integrity: подпись автора недействительна' }, false, 'Ошибка установки: integrity: подпись автора недействительна', false],
    [{ phase: 'error' }, false, 'Ошибка установки: неизвестно', false],
  ])('%j (bought %j) says %j', (p, bought, text, ok) => {
    expect(endMessage('p', state(p), bought)).toEqual({ id: 'p', text, ok });
  });
});

describe('action button', () => {
  const free: Product = { id: 'f', title: 'F', price_minor: 0 };
  const paid: Product = { id: 'p', title: 'P', price_minor: 99000 };
  const base: CardState = { owned: false, signedIn: true, connecting: false, busy: false, blocked: false };

  it.each<[Product, Partial<CardState>, string, boolean, boolean]>([
    [paid, { owned: true }, 'Установить', true, false],
    [paid, { owned: true, connecting: true, blocked: true }, 'Подключение…', true, true],
    [paid, { owned: true, busy: true }, 'Устанавливаем…', true, true],
    [free, {}, 'Получить', false, false],
    [paid, {}, `Купить · 990 ₽`, false, false],
    [paid, { signedIn: false }, 'Нужен вход', false, true],
    [paid, { connecting: true, blocked: true }, 'Подключение…', false, true],
    [paid, { busy: true }, '…', false, true],
    [free, { blocked: true }, 'Получить', false, true],
  ])('%j %j reads %j', (p, s, text, owned, disabled) => {
    expect(actionButton(p, { ...base, ...s })).toEqual({ text, owned, disabled });
  });
});
