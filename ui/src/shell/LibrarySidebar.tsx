// The library column: balance, add and market, favourite and installed packages with their canvases
// and switches, links, settings and help, and the account line.
import { useCallback, useState, type MouseEvent } from 'react';
import { Power } from 'lucide-react';
import type { CanvasEntry } from '../api/types';
import { desktopFace } from '../api/native';
import { balanceLine } from '../lib/format';
import { CABINET_URL, DOCS_URL, MARKETPLACE_ORIGIN } from '../lib/hosts';
import { ContextMenu, type MenuItem, type MenuRequest } from './ContextMenu';
import { Switch } from './Switch';
import type { RootModel } from './useRoot';

export function LibrarySidebar({ root }: { root: RootModel }) {
  const { packages, favorites, labels, activities, selected, selectedCanvas, canvases, view, auth, actions } = root;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);

  const anyOn = (id: string) => Object.values(activities[id] ?? {}).some((v) => v === true);
  const label = (p: CanvasEntry) => labels[p.id] || p.title;
  const highlightPackage = (p: CanvasEntry) => selected?.id === p.id && view !== 'settings' && view !== 'market';

  const toggleExpanded = (id: string) =>
    setExpanded((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const openMenu = (e: MouseEvent, items: MenuItem[]) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, items });
  };

  const packageMenu = (p: CanvasEntry): MenuItem[] => [
    {
      label: favorites.includes(p.id) ? 'убрать из избранного' : 'добавить в избранное',
      run: () => actions.toggleFavorite(p),
    },
    { label: 'развернуть/свернуть', run: () => toggleExpanded(p.id) },
    { label: 'переименовать', run: () => actions.rename(p) },
    { label: 'удалить', danger: true, run: () => void actions.deletePackage(p) },
    { label: 'выключить все канвасы', run: () => actions.allOff(p) },
    { label: 'статистика', run: () => void actions.openTab(p, 'default', 'stats') },
    { label: 'проверить обновление', run: () => void actions.checkUpdate(p) },
  ];

  const canvasMenu = (p: CanvasEntry, c: string): MenuItem[] => [
    { label: 'обложка', run: () => void actions.openTab(p, c, 'cover') },
    { label: 'чат', run: () => void actions.openTab(p, c, 'chat') },
    { label: 'канвас', run: () => void actions.openTab(p, c, 'canvas') },
    { label: 'статистика', run: () => void actions.openTab(p, c, 'stats') },
    {
      label: activities[p.id]?.[c] === true ? 'остановить' : 'запустить',
      run: () => void actions.switchCanvas(p, c),
    },
    { label: 'дублировать', run: () => void actions.duplicateCanvas(p, c) },
    { label: 'удалить', danger: true, run: () => void actions.deleteCanvas(p, c) },
  ];

  const row = (p: CanvasEntry) => {
    const on = anyOn(p.id);
    const open = expanded.has(p.id);
    return (
      <div key={p.id} className="qp-package" data-testid={`package-${p.id}`}>
        <div
          className={`qp-row${highlightPackage(p) ? ' selected' : ''}`}
          data-testid={`package-row-${p.id}`}
          onClick={() => actions.selectPackage(p)}
          onContextMenu={(e) => openMenu(e, packageMenu(p))}
        >
          <button
            type="button"
            className={`qp-chevron${open ? ' open' : ''}`}
            aria-label="развернуть/свернуть"
            onClick={(e) => {
              e.stopPropagation();
              toggleExpanded(p.id);
            }}
          >
            ▶
          </button>
          <span
            className={`qp-dot${on ? ' on' : ''}`}
            title={on ? 'есть активные канвасы' : 'нет активных канвасов'}
          />
          <span className="qp-label">{label(p)}</span>
          <Switch
            on={on}
            title="запустить/остановить все канвасы"
            testId={`package-switch-${p.id}`}
            onToggle={() => actions.switchPackage(p)}
          />
          <button
            type="button"
            className="qp-menu-sign"
            title="меню"
            onClick={(e) => openMenu(e, packageMenu(p))}
          >
            ☰
          </button>
        </div>
        {open &&
          selected?.id === p.id &&
          canvases.map((c) => (
            <div
              key={c}
              className={`qp-row qp-canvas-row${selectedCanvas === c ? ' selected' : ''}`}
              data-testid={`canvas-row-${p.id}-${c}`}
              onClick={() => void actions.selectCanvas(p, c)}
              onContextMenu={(e) => openMenu(e, canvasMenu(p, c))}
            >
              <span className="qp-label">{c}</span>
              <Switch
                small
                on={activities[p.id]?.[c] === true}
                title="запускать при старте"
                testId={`canvas-switch-${p.id}-${c}`}
                onToggle={() => void actions.switchCanvas(p, c)}
              />
              <button type="button" className="qp-menu-sign" title="меню" onClick={(e) => openMenu(e, canvasMenu(p, c))}>
                ☰
              </button>
            </div>
          ))}
      </div>
    );
  };

  const favs = packages.filter((p) => favorites.includes(p.id));
  const others = packages.filter((p) => !favorites.includes(p.id));
  const email = auth.email;

  return (
    <aside className="qp-sidebar" data-testid="library-sidebar">
      <div className="qp-card">
        <div className="qp-balance">
          <span data-testid="balance">{balanceLine(root.balance)}</span>
          <button type="button" className="qp-icon-button" title="пополнить" onClick={actions.topUp}>
            +
          </button>
        </div>
        <div className="qp-card-buttons">
          <button type="button" className="qp-button" onClick={actions.add}>
            + Добавить
          </button>
          <button type="button" className="qp-button" onClick={actions.market}>
            Маркет агентов
          </button>
        </div>
      </div>

      <div className="qp-list" data-testid="library-list">
        {favs.length > 0 && (
          <>
            <div className="qp-section">Избранное</div>
            {favs.map(row)}
          </>
        )}
        <div className="qp-section">Контейнеры QAC</div>
        {packages.length === 0 ? <div className="qp-empty">Нет установленных агентов</div> : others.map(row)}
      </div>

      {/* Only the package list takes the free height: links, settings and help stay at the bottom. */}
      <div className="qp-sidebar-foot" data-testid="sidebar-foot">
        <div className="qp-section">Ссылки</div>
        <a className="qp-link" href={MARKETPLACE_ORIGIN} target="_blank" rel="noopener noreferrer">
          Маркет
        </a>
        <a className="qp-link" href={CABINET_URL} target="_blank" rel="noopener noreferrer">
          Личный кабинет
        </a>
        <a className="qp-link" href={DOCS_URL} target="_blank" rel="noopener noreferrer">
          Документация
        </a>

        <div className="qp-section">Аккаунт</div>
        <div className={`qp-row${view === 'settings' ? ' selected' : ''}`} onClick={actions.settings}>
          <span className="qp-sign">⚙</span>
          <span className="qp-label">Настройки</span>
        </div>
        <div className={`qp-row${view === 'help' ? ' selected' : ''}`} onClick={actions.help}>
          <span className="qp-sign">?</span>
          <span className="qp-label">Помощь</span>
        </div>
      </div>

      <div className="qp-account" data-testid="account-line">
        <span className="qp-avatar">{email ? email.charAt(0).toUpperCase() : '?'}</span>
        <span className="qp-email">{email ?? 'не выполнен вход'}</span>
        {!auth.logged_in && !desktopFace && (
          <button type="button" className="qp-button small" title="войти" onClick={() => void actions.signIn()}>
            Войти
          </button>
        )}
        {/* The power sign "⏻" as an icon: many system fonts lack the character. */}
        <button type="button" className="qp-icon-button" title="выйти" aria-label="⏻" onClick={() => void actions.signOut()}>
          <Power size={14} strokeWidth={2.4} />
        </button>
      </div>

      {menu && <ContextMenu menu={menu} onClose={closeMenu} />}
    </aside>
  );
}
