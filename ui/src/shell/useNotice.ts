// The notice pill: the one short text that answers what the user did last, until a click clears it.
import { useState } from 'react';

export function useNotice() {
  const [notice, setNotice] = useState<string | null>(null);
  return { notice, setNotice, clearNotice: () => setNotice(null) };
}
