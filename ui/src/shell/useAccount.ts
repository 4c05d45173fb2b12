// The account: the sign-in state, polled for the life of the page, the balance that follows it, and
// signing in, out and topping up.
import { useEffect, useState } from 'react';
import { UiApi } from '../api/uiApi';
import { desktopFace } from '../api/native';
import { openSignIn, signInStatus, signOut } from '../api/auth';
import type { AccountStatus } from '../api/types';
import { errorText } from '../lib/errors';
import { FINANCE_URL, openInNewTab } from '../lib/hosts';

const AUTH_POLL_MS = 15_000;

export function useAccount(setNotice: (text: string) => void) {
  const [auth, setAuth] = useState<AccountStatus>({ logged_in: false, email: null });
  const [balance, setBalance] = useState<number | null>(null);

  // The sign-in status, at once and every 15 seconds, for the life of the page; failures keep the state.
  useEffect(() => {
    let alive = true;
    const poll = () =>
      signInStatus()
        .then((s) => {
          if (alive) setAuth((old) => (old.logged_in === s.logged_in && old.email === s.email ? old : s));
        })
        .catch(() => {});
    poll();
    const timer = setInterval(poll, AUTH_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  // The balance follows the sign-in state (browser face); an answer for an earlier state is dropped.
  useEffect(() => {
    if (!auth.logged_in) {
      setBalance(null);
      return;
    }
    if (desktopFace) return;
    let alive = true;
    UiApi.marketGet('/market/entitlements')
      .then(([status, body]) => {
        if (!alive || status !== 200) return;
        const v = JSON.parse(body);
        setBalance(typeof v?.balanceMinor === 'number' ? v.balanceMinor : null);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [auth.logged_in]);

  const actions = {
    topUp: () => openInNewTab(FINANCE_URL),
    signIn: async () => {
      try {
        await openSignIn();
      } catch (e) {
        setNotice(`Ошибка входа: ${errorText(e)}`);
      }
    },
    signOut: async () => {
      try {
        await signOut();
        setNotice('Вы вышли из аккаунта');
      } catch (e) {
        setNotice(`Ошибка выхода: ${errorText(e)}`);
      }
    },
  };

  return { auth, balance, actions };
}
