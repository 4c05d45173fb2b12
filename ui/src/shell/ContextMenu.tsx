// A floating menu at the pointer that stays 8 px inside the window.
import { useEffect, useRef } from 'react';

export interface MenuItem {
  label: string;
  danger?: boolean;
  run: () => void;
}

export interface MenuRequest {
  x: number;
  y: number;
  items: MenuItem[];
}

export const MENU_WIDTH = 210;
const MARGIN = 8;

/** A menu's width and the height it is counted with: per item, plus a fixed part, and at least. */
export interface MenuGeometry {
  width: number;
  itemHeight: number;
  extra: number;
  minHeight: number;
}

export const LIBRARY_MENU: MenuGeometry = { width: MENU_WIDTH, itemHeight: 34, extra: 12, minHeight: 0 };

/** Where the menu goes: at the pointer, moved to stay 8 px inside the window. */
export function menuPosition(x: number, y: number, items: number, width: number, height: number, g = LIBRARY_MENU) {
  const h = Math.max(g.minHeight, items * g.itemHeight + g.extra);
  return {
    left: Math.max(MARGIN, Math.min(x, width - g.width - MARGIN)),
    top: Math.max(MARGIN, Math.min(y, height - h - MARGIN)),
  };
}

export function ContextMenu({
  menu,
  onClose,
  geometry = LIBRARY_MENU,
}: {
  menu: MenuRequest;
  onClose: () => void;
  geometry?: MenuGeometry;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('contextmenu', outside, true);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('contextmenu', outside, true);
    };
  }, [onClose]);
  const pos = menuPosition(menu.x, menu.y, menu.items.length, window.innerWidth, window.innerHeight, geometry);
  return (
    <div ref={ref} className="qp-menu" role="menu" style={{ left: pos.left, top: pos.top, width: geometry.width }}>
      {menu.items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={item.danger ? 'qp-menu-item danger' : 'qp-menu-item'}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
