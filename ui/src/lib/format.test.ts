import { describe, expect, it } from 'vitest';
import { balanceLine, consoleDate, money, parseDecimal, portOrDefault, validPort } from './format';

// ru-RU groups thousands with a no-break space and uses a decimal comma.
const nb = '\u00a0';

describe('money', () => {
  it('shows minor units as roubles in ru-RU', () => {
    expect(money(123456)).toBe(`1${nb}234,56 ₽`);
    expect(money(0)).toBe('0 ₽');
    expect(money(50)).toBe('0,5 ₽');
  });

  it('shows the sidebar balance without a currency sign, a dash while unknown', () => {
    expect(balanceLine(null)).toBe('Баланс: —');
    expect(balanceLine(250000)).toBe(`Баланс: 2${nb}500`);
  });
});

describe('ports', () => {
  it.each([
    ['50106', 50106, 50106, 50106],
    [' 2048 ', 2048, 2048, 2048],
    ['80', 80, null, 80],
    ['70000', 70000, null, 70000],
    ['0', 0, null, 0],
    ['abc', null, null, 50106],
    ['', null, null, 50106],
    ['1e4', null, null, 50106],
    ['-5', null, null, 50106],
  ])('%j: parsed %j, valid %j, polled %j', (text, parsed, valid, polled) => {
    expect(parseDecimal(text)).toBe(parsed);
    expect(validPort(text)).toBe(valid);
    expect(portOrDefault(text)).toBe(polled);
  });
});

describe('console date', () => {
  it('has a two-digit day and month and a four-digit year', () => {
    expect(consoleDate(new Date(2025, 2, 3))).toBe('03.03.2025');
  });
});
