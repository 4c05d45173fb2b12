// Receives the account server's answer at /auth/pexa-callback and hands the tokens to the daemon.
import { useEffect, useState } from 'react';
import { parseCallbackHash, storeTokens } from '../api/auth';
import { errorText } from '../lib/errors';

export const CALLBACK_PATH = '/auth/pexa-callback';
const RETURN_DELAY_MS = 800;

type Phase = { kind: 'storing' } | { kind: 'done' } | { kind: 'failed'; error: string };

export function AuthCallbackPage() {
  const [phase, setPhase] = useState<Phase>({ kind: 'storing' });

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tokens = parseCallbackHash(window.location.hash);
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
        timer = setTimeout(() => {
          window.history.replaceState(null, '', window.location.pathname + window.location.search);
          window.location.assign('/');
        }, RETURN_DELAY_MS);
      })
      .catch((e) => {
        if (alive) setPhase({ kind: 'failed', error: errorText(e) });
      });
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return (
    <div className="qp-callback" data-testid="auth-callback">
      {phase.kind === 'storing' && <span>Сохраняем вход…</span>}
      {phase.kind === 'done' && <span className="qp-callback-ok">Вход выполнен ✓</span>}
      {phase.kind === 'failed' && <span className="qp-callback-error">Ошибка входа: {phase.error}</span>}
    </div>
  );
}
