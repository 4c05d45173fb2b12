// The marketplace page (view "market"): the catalogue through the daemon's marketplace proxy, the
// balance with its top-up, favourites, purchases, and installs through the daemon's install jobs with
// their progress, cancel and reattachment after a lost connection.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { DownloadProgress } from '../api/types';
import { UiApi } from '../api/uiApi';
import { errorText } from '../lib/errors';
import { money } from '../lib/format';
import { FINANCE_URL, openInNewTab } from '../lib/hosts';
import {
  ACTIVE_PHASES,
  actionButton,
  END_PHASES,
  endMessage,
  entitlementsOf,
  favoritesOf,
  filterProducts,
  jobPanel,
  NO_FUNDS_TEXT,
  NO_JOB_TEXT,
  productsOf,
  sizeText,
  type Filter,
  type MarketData,
  type Message,
  type Product,
} from '../lib/market';
import { InstallChoiceDialog, type Choice } from './market/InstallChoiceDialog';
import './market/market.css';

export interface MarketViewProps {
  signedIn: boolean;
  libraryEmpty: boolean;
  onInstalled: (id: string) => void;
}

const JOB_POLL_MS = 500;
const TOP_UP_POLL_MS = 5000;
const TOP_UP_ROUNDS = 24;
const LOAD_ID = '_load';

interface Job {
  id: string;
  progress: DownloadProgress;
}

interface Lost {
  id: string;
  reason: string;
}

const favoritePath = (id: string) => `/market/favorites/${encodeURIComponent(id)}`;

function ProgressBar({ bar }: { bar: { value?: number; max?: number; label: string } }) {
  return bar.value !== undefined ? (
    <progress className="pexa-install-progress" value={bar.value} max={bar.max} aria-label={bar.label} />
  ) : (
    <progress className="pexa-install-progress" aria-label={bar.label} />
  );
}

function JobPanel(props: {
  product: Product;
  connecting: boolean;
  job: Job | null;
  lost: Lost | null;
  cancelling: boolean;
  onCancel: () => void;
  onReattach: () => void;
}) {
  const { product, job, lost } = props;
  if (lost)
    return (
      <div className="qp-job" data-testid="job-panel">
        <div className="qp-job-lost">Связь с PEXA потеряна: {lost.reason}</div>
        <button type="button" className="qp-button small" onClick={props.onReattach}>
          Восстановить связь
        </button>
      </div>
    );
  if (props.connecting && !job)
    return (
      <div className="qp-job" data-testid="job-panel">
        Подключение к PEXA…
      </div>
    );
  if (!job) return null;
  const model = jobPanel(job.progress, product);
  return (
    <div className="qp-job" data-testid="job-panel" data-phase={job.progress.phase}>
      <div className="qp-job-line">
        <span data-testid="job-text">{model.text}</span>
        {model.canCancel && (
          <button type="button" className="qp-button small" disabled={props.cancelling} onClick={props.onCancel}>
            {props.cancelling ? 'Отменяем…' : 'Отменить'}
          </button>
        )}
      </div>
      <ProgressBar bar={model.bar} />
      {model.node && <div className="qp-job-node">{model.node}</div>}
    </div>
  );
}

export function MarketView(props: MarketViewProps) {
  const { signedIn, libraryEmpty } = props;
  const [data, setData] = useState<MarketData | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const [choice, setChoice] = useState<Choice | null>(null);
  const [filter, setFilter] = useState<Filter>('agents');
  const [job, setJob] = useState<Job | null>(null);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [lost, setLost] = useState<Lost | null>(null);
  const reported = useRef(new Set<string>());
  const bought = useRef(new Set<string>());

  // Answers that arrive after the view left are dropped; callbacks read the state as it is now.
  const alive = useRef(true);
  const jobRef = useRef<Job | null>(null);
  const onInstalled = useRef(props.onInstalled);
  const topUpTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  jobRef.current = job;
  onInstalled.current = props.onInstalled;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(topUpTimer.current);
    };
  }, []);

  // The catalogue, and while signed in the owned products, balance and favourites.
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const products = productsOf(...(await UiApi.marketGet('/market/products')));
        let owned: string[] = [];
        let balanceMinor: number | null = null;
        let favorites: string[] = [];
        if (signedIn) {
          const ent = entitlementsOf(...(await UiApi.marketGet('/market/entitlements')));
          if (ent) ({ owned, balanceMinor } = ent);
          favorites = favoritesOf(...(await UiApi.marketGet('/market/favorites')));
        }
        if (live) setData({ products, owned, balanceMinor, favorites });
      } catch (e) {
        if (!live) return;
        setData(null);
        setMessage({ id: LOAD_ID, text: `Маркет недоступен: ${errorText(e)}`, ok: false });
      }
    })();
    return () => {
      live = false;
    };
  }, [signedIn]);

  const endJob = useCallback((id: string, progress: DownloadProgress) => {
    if (progress.phase === 'done' && !reported.current.has(id)) {
      reported.current.add(id);
      onInstalled.current(id);
    }
    setMessage(endMessage(id, progress, bought.current.has(id)));
    bought.current.delete(id);
    setJob(null);
    setCancelling(false);
  }, []);

  const applyState = useCallback(
    (id: string, progress: DownloadProgress) => {
      if (END_PHASES.has(progress.phase)) endJob(id, progress);
      else setJob({ id, progress });
    },
    [endJob],
  );

  // A job the daemon runs for a listed product is followed, whoever started it: this page before it was
  // left or reloaded, another window, or the maker's web page updating a package already in the library.
  // A product without a job answers 404. Asked whenever the market's data is set or changes.
  useEffect(() => {
    const products = data?.products;
    if (!products || jobRef.current) return;
    let live = true;
    (async () => {
      for (const p of products) {
        if (!live || jobRef.current) return;
        try {
          const s = await UiApi.installJobStatus(p.id);
          if (live && s && ACTIVE_PHASES.has(s.phase) && !jobRef.current) {
            setJob({ id: p.id, progress: s });
            return;
          }
        } catch {
          // this product is skipped; the next one is asked
        }
      }
    })();
    return () => {
      live = false;
    };
  }, [data]);

  // Following: asked at once, then 500 ms after each answer, until it ends or is lost.
  const followed = job?.id ?? null;
  const isLost = lost !== null;
  useEffect(() => {
    if (followed === null || isLost) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const s = await UiApi.installJobStatus(followed);
        if (!live) return;
        if (s === null) {
          setMessage({ id: followed, text: NO_JOB_TEXT, ok: false });
          setJob(null);
          setCancelling(false);
        } else if (END_PHASES.has(s.phase)) {
          endJob(followed, s);
        } else {
          setJob({ id: followed, progress: s });
          timer = setTimeout(ask, JOB_POLL_MS);
        }
      } catch (e) {
        if (live) setLost({ id: followed, reason: errorText(e) });
      }
    };
    void ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [followed, isLost, endJob]);

  const install = async (id: string, afterPurchase = false) => {
    // After a purchase its message stays while the installation starts.
    if (!afterPurchase) setMessage(null);
    setLost(null);
    reported.current.delete(id);
    setConnecting(id);
    let installed: string[];
    try {
      installed = (await UiApi.listCanvases()).map((p) => p.id);
    } catch (e) {
      if (!alive.current) return;
      setConnecting(null);
      setMessage({ id, text: `Ошибка проверки установки: ${errorText(e)}`, ok: false });
      return;
    }
    if (!alive.current) return;
    if (installed.includes(id)) {
      setConnecting(null);
      setMessage(null);
      bought.current.delete(id);
      setChoice({ id, source: id });
      return;
    }
    if (afterPurchase) bought.current.add(id);
    try {
      const state = await UiApi.startInstallJob(id);
      if (!alive.current) return;
      setConnecting(null);
      applyState(id, state);
    } catch (e) {
      if (!alive.current) return;
      setConnecting(null);
      setMessage(null);
      setLost({ id, reason: errorText(e) });
    }
  };

  const purchase = async (p: Product) => {
    setBusyId(p.id);
    setMessage(null);
    try {
      const [status, body] = await UiApi.marketPost('/market/purchase', { product_id: p.id });
      if (!alive.current) return;
      if (status === 200) {
        setMessage({ id: p.id, text: 'Куплено! Устанавливаем…', ok: true });
        await install(p.id, true);
      } else if (status === 402) {
        setMessage({ id: p.id, text: NO_FUNDS_TEXT, ok: false });
      } else {
        setMessage({ id: p.id, text: `Ошибка покупки: ${body}`, ok: false });
      }
    } catch (e) {
      if (alive.current) setMessage({ id: p.id, text: errorText(e), ok: false });
    } finally {
      if (alive.current) setBusyId(null);
    }
  };

  const cancel = async () => {
    const id = jobRef.current?.id;
    if (!id) return;
    setCancelling(true);
    try {
      const state = await UiApi.cancelInstallJob(id);
      if (alive.current) applyState(id, state);
    } catch (e) {
      if (!alive.current) return;
      setCancelling(false);
      setLost({ id, reason: errorText(e) });
    }
  };

  const reattach = async () => {
    if (!lost) return;
    const id = lost.id;
    try {
      const s = await UiApi.installJobStatus(id);
      if (!alive.current) return;
      setLost(null);
      if (s === null) {
        setJob(null);
        setCancelling(false);
        setMessage({ id, text: NO_JOB_TEXT, ok: false });
      } else if (END_PHASES.has(s.phase)) {
        endJob(id, s);
      } else {
        setJob({ id, progress: s });
      }
    } catch (e) {
      if (alive.current) setLost({ id, reason: errorText(e) });
    }
  };

  const decide = async (c: Choice, answer: string) => {
    setChoice(null);
    setBusyId(c.id);
    try {
      await UiApi.decideInstall(c.id, '0', c.source, answer);
      if (!alive.current) return;
      onInstalled.current(c.id);
      setMessage({ id: c.id, text: 'Готово: выбор применён', ok: true });
    } catch (e) {
      if (alive.current) setMessage({ id: c.id, text: `Отклонено: ${errorText(e)}`, ok: false });
    } finally {
      if (alive.current) setBusyId(null);
    }
  };

  const toggleFavorite = (id: string) => {
    const was = data?.favorites.includes(id) ?? false;
    setData((d) => d && { ...d, favorites: was ? d.favorites.filter((x) => x !== id) : [...d.favorites, id] });
    (was ? UiApi.marketDelete(favoritePath(id)) : UiApi.marketPost(favoritePath(id), {})).catch(() => {});
  };

  // The balance is polled for a while after the finance page opens, until it grows.
  const topUp = () => {
    openInNewTab(FINANCE_URL);
    const before = data?.balanceMinor ?? 0;
    clearTimeout(topUpTimer.current);
    let rounds = 0;
    const round = async () => {
      rounds += 1;
      try {
        const ent = entitlementsOf(...(await UiApi.marketGet('/market/entitlements')));
        if (!alive.current) return;
        if (ent && ent.balanceMinor !== null && ent.balanceMinor > before) {
          const grown = ent.balanceMinor;
          setData((d) => d && { ...d, balanceMinor: grown });
          return;
        }
      } catch {
        // the next round asks again
      }
      if (alive.current && rounds < TOP_UP_ROUNDS) topUpTimer.current = setTimeout(round, TOP_UP_POLL_MS);
    };
    topUpTimer.current = setTimeout(round, TOP_UP_POLL_MS);
  };

  if (!data)
    return (
      <div className="qp-centred qp-muted" data-testid="market-view">
        {message?.id === LOAD_ID ? message.text : 'Загрузка маркета…'}
      </div>
    );

  const blocked = job !== null || connecting !== null;
  const shown = filterProducts(data.products, filter);
  return (
    <div className="qp-market" data-testid="market-view">
      {choice && (
        <InstallChoiceDialog
          id={choice.id}
          onChoose={(answer) => void decide(choice, answer)}
          onCancel={() => setChoice(null)}
        />
      )}
      {(libraryEmpty || data.products.length === 0) && <div className="qp-hint">Установите первый QAC из маркета</div>}
      <div className="qp-market-head">
        <h1 className="qp-market-title">Маркет</h1>
        {data.balanceMinor !== null && (
          <div className="qp-market-balance" data-testid="market-balance">
            Баланс: <b>{money(data.balanceMinor)}</b>
            <button type="button" className="qp-button small" title="Пополнить баланс в кабинете" onClick={topUp}>
              Пополнить
            </button>
          </div>
        )}
      </div>
      <div className="qp-muted qp-market-tagline">Собери в PEXA из нод или возьми готового агента.</div>
      <div className="qp-market-filters">
        {(
          [
            ['agents', 'AI Агенты'],
            ['nodes', 'Ноды и компоненты'],
          ] as const
        ).map(([f, label]) => (
          <button
            key={f}
            type="button"
            className={`qp-market-filter${filter === f ? ' chosen' : ''}`}
            onClick={() => setFilter(f)}
          >
            {label}
          </button>
        ))}
      </div>
      <div className="qp-market-grid">
        {shown.map((p) => {
          const owned = data.owned.includes(p.id);
          const favorite = data.favorites.includes(p.id);
          const isConnecting = connecting === p.id;
          const button = actionButton(p, {
            owned,
            signedIn,
            connecting: isConnecting,
            busy: busyId === p.id,
            blocked,
          });
          const showPanel = isConnecting || job?.id === p.id || lost?.id === p.id;
          return (
            <div key={p.id} className="qp-product" data-testid={`product-${p.id}`}>
              <button
                type="button"
                className={`qp-product-heart${favorite ? ' favorite' : ''}`}
                title="в избранное"
                aria-pressed={favorite}
                onClick={() => toggleFavorite(p.id)}
              >
                ♥
              </button>
              <div className="qp-product-top">
                {p.icon_path ? (
                  <img className="qp-product-icon" src={p.icon_path} alt="" />
                ) : (
                  <div className="qp-product-icon placeholder">🧩</div>
                )}
                <div className="qp-product-title">{p.title}</div>
              </div>
              <div className="qp-product-chips">
                {p.version && <span className="qp-chip">v{p.version}</span>}
                {(p.downloads ?? 0) > 0 && <span className="qp-chip">{p.downloads} скачиваний</span>}
                <span className="qp-chip">{sizeText(p.size_bytes)}</span>
              </div>
              {p.description && <div className="qp-product-description">{p.description}</div>}
              <div className="qp-product-price">{money(p.price_minor ?? 0)}</div>
              {showPanel && (
                <JobPanel
                  product={p}
                  connecting={isConnecting}
                  job={job?.id === p.id ? job : null}
                  lost={lost?.id === p.id ? lost : null}
                  cancelling={cancelling}
                  onCancel={() => void cancel()}
                  onReattach={() => void reattach()}
                />
              )}
              <button
                type="button"
                className={`qp-button wide${button.owned ? ' green' : ' blue'}`}
                data-testid={`product-action-${p.id}`}
                disabled={button.disabled}
                onClick={() => void (owned ? install(p.id) : purchase(p))}
              >
                {button.text}
              </button>
              {message && message.id === p.id && (
                <div className={`qp-product-message${message.ok ? ' ok' : ''}`} data-testid={`product-message-${p.id}`}>
                  {message.text}
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
