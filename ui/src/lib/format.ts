// Number, money, date and port formats of the interface.

/** Money in minor units: "{amount / 100 in ru-RU} ₽". */
export function money(minor: number): string {
  return `${(minor / 100).toLocaleString('ru-RU')} ₽`;
}

/** The sidebar balance line: no currency sign, a dash while unknown. */
export function balanceLine(minor: number | null | undefined): string {
  return minor === null || minor === undefined ? 'Баланс: —' : `Баланс: ${(minor / 100).toLocaleString('ru-RU')}`;
}

/** Today's date as the launcher's console shows it (dd.mm.yyyy in ru-RU). */
export function consoleDate(d: Date): string {
  return d.toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: 'numeric' });
}

export const DEFAULT_PORT = 50106;

/** The field read as a decimal integer, or null when it holds no number. */
export function parseDecimal(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

/** The port a poll or button uses: the field's number, else the default port. */
export function portOrDefault(text: string): number {
  return parseDecimal(text) ?? DEFAULT_PORT;
}

/** A port the user may move the daemon to, or null. */
export function validPort(text: string): number | null {
  const n = parseDecimal(text);
  return n !== null && n >= 1024 && n <= 65535 ? n : null;
}

export const PORT_RANGE_TEXT = 'Порт должен быть числом 1024–65535';
