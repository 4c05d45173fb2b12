// The palette: a rail with one button per category and a panel with that category's node types (or
// every type whose label holds the search text), each dragged onto the graph to add a node.
import { useMemo, useRef, useState } from 'react';
import { categoryIcon, paletteIcon } from './icons';
import { categoryLabel, paletteGroups, searchGroups, type PaletteEntry } from './nodeCatalog';

export const DRAG_TYPE = 'application/quorvane-node-type';

function TypeItem({ entry }: { entry: PaletteEntry }) {
  const Icon = paletteIcon(entry.icon, entry.category);
  return (
    <div
      className="qp-palette-item"
      draggable
      title={entry.description}
      data-testid={`palette-item-${entry.type}`}
      onDragStart={(e) => {
        e.dataTransfer.setData(DRAG_TYPE, entry.type);
        e.dataTransfer.setData('text/plain', entry.type);
        e.dataTransfer.effectAllowed = 'move';
      }}
    >
      <Icon size={16} color={entry.color} className="qp-palette-item-icon" />
      <span className="qp-palette-item-text">
        <span className="qp-palette-item-label">{entry.label}</span>
        {entry.description && <span className="qp-palette-item-description">{entry.description}</span>}
      </span>
    </div>
  );
}

export function Palette({ entries }: { entries: PaletteEntry[] }) {
  const groups = useMemo(() => paletteGroups(entries), [entries]);
  const [open, setOpen] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const searchRef = useRef<HTMLInputElement>(null);

  const toggle = (id: string) => {
    setOpen((old) => (old === id ? null : id));
    setSearch('');
    // The field exists only once the panel is drawn.
    requestAnimationFrame(() => searchRef.current?.focus());
  };

  const searching = search.trim() !== '';
  const shown = searching ? searchGroups(groups, search) : groups.filter((g) => g.id === open);

  return (
    <div className="qp-palette" data-testid="palette">
      <div className="qp-palette-rail">
        {groups.map((g) => {
          const Icon = categoryIcon(g.id);
          return (
            <button
              key={g.id}
              type="button"
              className={`qp-palette-category${open === g.id ? ' open' : ''}`}
              title={`${categoryLabel(g.id)} (${g.entries.length})`}
              data-testid={`palette-category-${g.id}`}
              onClick={() => toggle(g.id)}
            >
              <Icon size={18} />
            </button>
          );
        })}
      </div>
      {open !== null && (
        <div className="qp-palette-panel">
          <input
            ref={searchRef}
            className="qp-input"
            placeholder="Поиск…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {searching && shown.length === 0 && <div className="qp-muted qp-palette-empty">Ничего не найдено</div>}
          {shown.map((g) => (
            <div key={g.id}>
              {searching && <div className="qp-palette-heading">{categoryLabel(g.id)}</div>}
              {g.entries.map((e) => (
                <TypeItem key={e.type} entry={e} />
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
