// The editor's header (brand, undo and redo, the "Canvas" menu, the product variant) and its canvas tabs.
import { Bot, FilePlus, FolderOpen, Redo2, Save, Trash2, Undo2, Download, Upload } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { SYSTEM_CANVAS, type CanvasTab } from './backend';

export interface Snapshot {
  id: string;
  name: string;
  updated_at?: string;
}

/** A snapshot's time in the "ru-RU" date-time format; the text as given when it is no date. */
function snapshotTime(v: string | undefined): string {
  if (!v) return '';
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? v : d.toLocaleString('ru-RU');
}

/** Calls `onOutside` for any mouse press outside the element of `ref`. */
function useOutside(ref: React.RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const outside = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onOutside();
    };
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('contextmenu', outside, true);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('contextmenu', outside, true);
    };
  }, [ref, active, onOutside]);
}

/** The dropdown's width where there is room for it, and its least distance from the editor's edges. */
const DROPDOWN_WIDTH = 280;
const DROPDOWN_MARGIN = 8;
const DROPDOWN_GAP = 4;

type Rect = Pick<DOMRectReadOnly, 'left' | 'right' | 'bottom' | 'width'>;

/**
 * Where the dropdown of the menu at `anchor` goes, inside `bounds` (the editor, whose ancestors clip
 * and would scroll to show what runs past them): under the menu, moved left as far as the right edge
 * needs, narrowed and cut short (to scroll) where the editor is smaller.
 */
export function dropdownPlace(anchor: Rect, bounds: Rect): CSSProperties {
  const width = Math.min(DROPDOWN_WIDTH, bounds.width - 2 * DROPDOWN_MARGIN);
  const right = bounds.right - DROPDOWN_MARGIN;
  const start = Math.max(bounds.left + DROPDOWN_MARGIN, Math.min(anchor.left, right - width));
  return {
    left: start - anchor.left,
    width,
    maxHeight: Math.max(0, bounds.bottom - DROPDOWN_MARGIN - anchor.bottom - DROPDOWN_GAP),
  };
}

export interface CanvasMenuActions {
  newEmpty: () => void;
  save: () => void;
  open: (s: Snapshot) => void;
  remove: (s: Snapshot) => void;
  exportJson: () => void;
  importJson: (file: File) => void;
}

function CanvasMenu({ snapshots, actions }: { snapshots: Snapshot[]; actions: CanvasMenuActions }) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<'open' | 'delete' | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const file = useRef<HTMLInputElement>(null);
  const close = () => {
    setOpen(false);
    setList(null);
  };
  useOutside(ref, open, close);

  // Placed before it is painted, and again when the window changes size.
  const [place, setPlace] = useState<CSSProperties>({});
  useLayoutEffect(() => {
    if (!open) return;
    const fit = () => {
      const menu = ref.current;
      const editor = menu?.closest('.qp-editor') ?? document.documentElement;
      if (menu) setPlace(dropdownPlace(menu.getBoundingClientRect(), editor.getBoundingClientRect()));
    };
    fit();
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [open]);

  const item = (icon: ReactNode, label: string, run: () => void, extra?: ReactNode) => (
    <>
      <button
        type="button"
        role="menuitem"
        className="qp-menu-item qp-editor-menu-item"
        onClick={run}
      >
        {icon} {label}
      </button>
      {extra}
    </>
  );
  const snapshotList = (kind: 'open' | 'delete') =>
    list === kind && (
      <div className={`qp-snapshot-list${kind === 'delete' ? ' danger' : ''}`}>
        {snapshots.length === 0 ? (
          <div className="qp-muted qp-snapshot-empty">Нет снапшотов</div>
        ) : (
          snapshots.map((s) => (
            <button
              key={s.id}
              type="button"
              className="qp-snapshot"
              onClick={() => {
                close();
                (kind === 'open' ? actions.open : actions.remove)(s);
              }}
            >
              <span title={s.name}>{s.name}</span>
              <span className="qp-muted">{snapshotTime(s.updated_at)}</span>
            </button>
          ))
        )}
      </div>
    );
  const then = (run: () => void) => () => {
    close();
    run();
  };

  return (
    <div className="qp-editor-menu" ref={ref}>
      <button type="button" className="qp-button small" onClick={() => (open ? close() : setOpen(true))}>
        Canvas
      </button>
      {open && (
        <div className="qp-editor-dropdown" role="menu" style={place}>
          {item(<FilePlus size={14} />, 'Новый', then(actions.newEmpty))}
          {item(<Save size={14} />, 'Сохранить', then(actions.save))}
          {item(<FolderOpen size={14} />, 'Открыть', () => setList(list === 'open' ? null : 'open'), snapshotList('open'))}
          {item(<Trash2 size={14} />, 'Удалить', () => setList(list === 'delete' ? null : 'delete'), snapshotList('delete'))}
          {item(<Download size={14} />, 'Экспорт', then(actions.exportJson))}
          {item(<Upload size={14} />, 'Импорт', () => file.current?.click())}
        </div>
      )}
      <input
        ref={file}
        type="file"
        accept="application/json"
        hidden
        data-testid="import-file"
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          close();
          if (f) actions.importJson(f);
        }}
      />
    </div>
  );
}

export function EditorHeader(props: {
  canUndo: boolean;
  canRedo: boolean;
  onUndo: () => void;
  onRedo: () => void;
  variant: string;
  snapshots: Snapshot[];
  menu: CanvasMenuActions;
}) {
  return (
    <div className="qp-editor-header">
      <span className="qp-editor-brand" title="QUORVANE-PEXA">
        <Bot size={16} /> <span className="qp-editor-brand-name">QUORVANE-PEXA</span>
      </span>
      <button
        type="button"
        className="qp-button small"
        title="Отменить (Ctrl+Z)"
        disabled={!props.canUndo}
        onClick={props.onUndo}
      >
        <Undo2 size={13} /> Undo
      </button>
      <button
        type="button"
        className="qp-button small"
        title="Повторить (Ctrl+Shift+Z)"
        disabled={!props.canRedo}
        onClick={props.onRedo}
      >
        <Redo2 size={13} /> Redo
      </button>
      <CanvasMenu snapshots={props.snapshots} actions={props.menu} />
      <span className="qp-editor-variant" data-testid="editor-variant">
        {props.variant}
      </span>
    </div>
  );
}

function TabName(props: { tab: CanvasTab; onRename: (name: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(props.tab.name);
  const done = useRef(false);
  const system = props.tab.id === SYSTEM_CANVAS;
  if (!editing)
    return (
      <span
        className="qp-canvas-tab-name"
        onDoubleClick={() => {
          if (system) return;
          setText(props.tab.name);
          done.current = false;
          setEditing(true);
        }}
      >
        {system && (
          <span className="qp-system-mark" title="Системный канвас">
            ⬡{' '}
          </span>
        )}
        {props.tab.name}
      </span>
    );
  const commit = () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const name = text.trim();
    if (name) props.onRename(name);
  };
  return (
    <input
      className="qp-input qp-canvas-tab-input"
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
        if (e.key === 'Escape') {
          done.current = true;
          setEditing(false);
        }
      }}
    />
  );
}

export function CanvasTabs(props: {
  tabs: CanvasTab[];
  active: string;
  onSelect: (id: string) => void;
  onNew: () => void;
  onRename: (tab: CanvasTab, name: string) => void;
  onDelete: (tab: CanvasTab) => void;
}) {
  return (
    <div className="qp-canvas-tabs" role="tablist" data-testid="canvas-tabs">
      {props.tabs.map((t) => {
        const system = t.id === SYSTEM_CANVAS;
        return (
          <div
            key={t.id}
            role="tab"
            aria-selected={t.id === props.active}
            data-testid={`canvas-tab-${t.id}`}
            className={`qp-canvas-tab${t.id === props.active ? ' active' : ''}${system ? ' system' : ''}`}
            onClick={() => props.onSelect(t.id)}
          >
            <TabName tab={t} onRename={(name) => props.onRename(t, name)} />
            {props.tabs.length > 1 && !system && (
              <button
                type="button"
                className="qp-canvas-tab-delete"
                title="Удалить канвас"
                onClick={(e) => {
                  e.stopPropagation();
                  props.onDelete(t);
                }}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
      <button type="button" className="qp-canvas-tab-new" title="Новый канвас" onClick={props.onNew}>
        +
      </button>
    </div>
  );
}
