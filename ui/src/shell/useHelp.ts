// The help page as the daemon serves it, read once at start; a line saying so when it cannot be read.
import { useDaemonValue } from './useDaemonValue';

const HELP_UNAVAILABLE = '<p>Не удалось загрузить справку</p>';

export const useHelp = (): string =>
  useDaemonValue('/api/ui/help', '', (v) => (typeof v?.content === 'string' ? v.content : HELP_UNAVAILABLE), HELP_UNAVAILABLE);
