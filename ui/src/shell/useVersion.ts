// The daemon's version, read once at start; null until it answers or when it does not.
import { useDaemonValue } from './useDaemonValue';

export const useVersion = (): string | null =>
  useDaemonValue<string | null>('/api/version', null, (v) => (typeof v?.server === 'string' ? v.server : null));
