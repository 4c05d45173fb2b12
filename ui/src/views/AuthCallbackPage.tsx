// Receives the account server's answer at /auth/pexa-callback and hands the tokens to the daemon. Any
// page can send the browser here with tokens of its own choosing: only the answer that brings back the
// state of a sign-in this front end started keeps them at once; any other first shows whose account it
// is and waits for the user.
import { useEffect, useState } from 'react';
import { identifyToken, parseCallbackHash, storeTokens, takeSignInMark } from '../api/auth';
import { errorText } from '../lib/errors';

export const CALLBACK_PATH = '/auth/pexa-callback';
const RETURN_DELAY_MS = 800;

type Phase =
  | { kind: 'storing' }
  | { kind: 'checking' }
  | { kind: 'confirm'; email: string }
  | { kind: 'done' }
  | { kind: 'cancelled' }
  | { kind: 'failed'; error: string };

let takenHash: string | null = null;
let takenMark: boolean | null = null;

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

/** Whether this front end started the sign-in that ends here; asked once per page. */
function startedHere(hash: string): boolean {
  if (takenMark === null) takenMark = takeSignInMark(parseCallbackHash(hash)?.state);
  return takenMark;
}

export function AuthCallbackPage() {
  // Taken during the first render, before anything is painted or requested.
  const [hash] = useState(takeCallbackHash);
  const [ours] = useState(() => startedHere(hash));
  const [phase, setPhase] = useState<Phase>(() => ({ kind: ours ? 'storing' : 'checking' }));
  const [confirmed, setConfirmed] = useState(ours);

  // A sign-in started elsewhere: whose account is it?
  useEffect(() => {
    if (confirmed) return;
    let alive = true;
    const tokens = parseCallbackHash(hash);
    if (!tokens) {
      setPhase({ kind: 'failed', error: 'нет токена в адресе' });
      return;
    }
    identifyToken(tokens.token)
      .then((out) => {
        if (!alive) return;
        if (out.email !== undefined) setPhase({ kind: 'confirm', email: out.email });
        else setPhase({ kind: 'failed', error: out.error ?? 'rejected' });
      })
      .catch((e) => {
        if (alive) setPhase({ kind: 'failed', error: errorText(e) });
      });
    return () => {
      alive = false;
    };
  }, [hash, confirmed]);

  useEffect(() => {
    if (!confirmed) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tokens = parseCallbackHash(hash);
    if (!tokens) {
      setPhase({ kind: 'failed', error: 'нет токена в адресе' });
      return;
    }
    setPhase({ kind: 'storing' });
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
  }, [hash, confirmed]);

  useEffect(() => {
    if (phase.kind !== 'cancelled') return;
    const timer = setTimeout(() => window.location.replace('/'), RETURN_DELAY_MS);
    return () => clearTimeout(timer);
  }, [phase.kind]);

  return (
    <div className="qp-callback" data-testid="auth-callback">
      {phase.kind === 'storing' && <span>Сохраняем вход…</span>}
      {phase.kind === 'checking' && <span>Проверяем вход…</span>}
      {phase.kind === 'confirm' && (
        <div className="qp-callback-confirm" role="dialog" aria-label="Подтвердите вход">
          <div className="qp-callback-title">Подтвердите вход</div>
          <div>
            Войти в PEXA как <b data-testid="auth-callback-email">{phase.email}</b>?
          </div>
          <div className="qp-muted">
            PEXA не может подтвердить, что этот вход начат здесь. Если вы не входили в аккаунт сами только что,
            нажмите «Отмена».
          </div>
          <div className="qp-dialog-buttons qp-callback-buttons">
            <button className="qp-button" onClick={() => setPhase({ kind: 'cancelled' })}>
              Отмена
            </button>
            <button className="qp-button green" onClick={() => setConfirmed(true)}>
              Войти
            </button>
          </div>
        </div>
      )}
      {phase.kind === 'done' && <span className="qp-callback-ok">Вход выполнен ✓</span>}
      {phase.kind === 'cancelled' && <span>Вход отменён</span>}
      {phase.kind === 'failed' && <span className="qp-callback-error">Ошибка входа: {phase.error}</span>}
    </div>
  );
}
