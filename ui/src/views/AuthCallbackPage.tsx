// Receives the account server's answer at /auth/pexa-callback and hands the tokens to the daemon.
import { useEffect, useState } from 'react';
import { parseCallbackHash, storeTokens } from '../api/auth';
import { errorText } from '../lib/errors';

export const CALLBACK_PATH = '/auth/pexa-callback';
const RETURN_DELAY_MS = 800;

type Phase = { kind: 'storing' } | { kind: 'done' } | { kind: 'failed'; error: string };

let takenHash: string | null = null;

/**
 * The tokens' hash, taken out of the address and its history entry at once (read once per page, also
 * when the page's effects run twice): they are never kept in the page's URL.
 */
export function takeCallbackHash(): string {
  if (takenHash === null) {
    takenHash = window.location.hash;
    if (takenHash !== '') window.history.replaceState(null, '', window.location.pathname + window.location.search);
  }
  return takenHash;
}

export function AuthCallbackPage() {
  const [phase, setPhase] = useState<Phase>({ kind: 'storing' });
  // Taken during the first render, before anything is painted or requested.
  const [hash] = useState(takeCallbackHash);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tokens = parseCallbackHash(hash);
    if (!tokens) {
      setPhase({ kind: 'failed', error: 'нет токена в адресе' });
      return;
    }
    storeTokens(tokens.token, tokens.refresh)
      .then((out) => {
        if (!alive) return;
        if (!out.ok) {
          setPhase({ kind: 'failed', error: out.error ?? 'rejected' });
          return;
        }
        setPhase({ kind: 'done' });
        // The callback page leaves no history entry behind either.
        timer = setTimeout(() => window.location.replace('/'), RETURN_DELAY_MS);
      })
      .catch((e) => {
        if (alive) setPhase({ kind: 'failed', error: errorText(e) });
      });
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [hash]);

  return (
    <div className="qp-callback" data-testid="auth-callback">
      {phase.kind === 'storing' && <span>Сохраняем вход…</span>}
      {phase.kind === 'done' && <span className="qp-callback-ok">Вход выполнен ✓</span>}
      {phase.kind === 'failed' && <span className="qp-callback-error">Ошибка входа: {phase.error}</span>}
    </div>
  );
}
