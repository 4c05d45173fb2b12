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
const ITEM_HEIGHT = 34;
const MARGIN = 8;

/** Where the menu goes: at the pointer, moved to stay 8 px inside the window. */
export function menuPosition(x: number, y: number, items: number, width: number, height: number) {
  const h = items * ITEM_HEIGHT + 12;
  return {
    left: Math.max(MARGIN, Math.min(x, width - MENU_WIDTH - MARGIN)),
    top: Math.max(MARGIN, Math.min(y, height - h - MARGIN)),
  };
}

export function ContextMenu({ menu, onClose }: { menu: MenuRequest; onClose: () => void }) {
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
  const pos = menuPosition(menu.x, menu.y, menu.items.length, window.innerWidth, window.innerHeight);
  return (
    <div ref={ref} className="qp-menu" role="menu" style={{ left: pos.left, top: pos.top, width: MENU_WIDTH }}>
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
