// Asked when a product is already in the library: update it, add a copy or restore it.
import { useState } from 'react';

export interface Choice {
  id: string;
  source: string;
}

const CHOICES = [
  { answer: 'update', label: 'Обновить', className: 'update' },
  { answer: 'copy', label: 'Добавить копию', className: 'copy' },
  { answer: 'restore', label: 'Восстановить', className: 'restore' },
] as const;

export function InstallChoiceDialog(props: { id: string; onChoose: (answer: string) => void; onCancel: () => void }) {
  const [chosen, setChosen] = useState(false);
  return (
    <div className="qp-overlay" onClick={props.onCancel}>
      <div
        className="qp-dialog qp-choice"
        role="dialog"
        aria-label="Пакет уже установлен"
        data-testid="install-choice"
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="qp-dialog-title">Пакет уже установлен</h2>
        <p>
          Пакет <b>{props.id}</b> уже есть в библиотеке. Выберите, что сделать:
        </p>
        <p className="qp-muted qp-choice-explain">
          «Обновить» — ставит новую версию поверх; «Добавить копию» — параллельную копию, не трогая оригинал;
          «Восстановить» — переустановить текущую версию заново.
        </p>
        <div className="qp-dialog-buttons">
          {CHOICES.map((c) => (
            <button
              key={c.answer}
              type="button"
              className={`qp-button qp-choice-${c.className}`}
              disabled={chosen}
              onClick={() => {
                setChosen(true);
                props.onChoose(c.answer);
              }}
            >
              {c.label}
            </button>
          ))}
          <button type="button" className="qp-button" disabled={chosen} onClick={props.onCancel}>
            Отмена
          </button>
        </div>
      </div>
    </div>
  );
}
