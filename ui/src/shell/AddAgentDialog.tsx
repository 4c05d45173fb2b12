// Installing an agent from a .qac file or a folder (desktop pickers; in the browser face they answer null).
import { useState } from 'react';
import { UiApi } from '../api/uiApi';
import type { CanvasEntry } from '../api/types';
import { errorText } from '../lib/errors';
import { MARKETPLACE_HOST } from '../lib/hosts';

export function AddAgentDialog(props: {
  onClose: () => void;
  onImported: (notice: string) => void;
  onError: (notice: string) => void;
}) {
  const [busy, setBusy] = useState(false);

  const importWith = async (
    pick: () => Promise<string | null>,
    load: (path: string) => Promise<CanvasEntry>,
    notice: string,
  ) => {
    const path = await pick();
    if (!path) return;
    setBusy(true);
    try {
      await load(path);
      props.onImported(notice);
    } catch (e) {
      props.onError(`Ошибка установки: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="qp-overlay" data-testid="add-agent-overlay" onClick={props.onClose}>
      <div className="qp-dialog" role="dialog" aria-label="Добавить агента" onClick={(e) => e.stopPropagation()}>
        <h2 className="qp-dialog-title">Добавить агента</h2>
        <div className="qp-placeholder">Маркет агентов ({MARKETPLACE_HOST}) — появится позже</div>
        <div className="qp-dialog-buttons">
          <button
            type="button"
            className="qp-button"
            disabled={busy}
            onClick={() => void importWith(UiApi.pickQacFile, UiApi.importQac, 'Агент установлен из .qac')}
          >
            Открыть .qac…
          </button>
          <button
            type="button"
            className="qp-button"
            disabled={busy}
            onClick={() => void importWith(UiApi.pickFolder, UiApi.importCanvas, 'Агент установлен')}
          >
            Открыть из папки…
          </button>
          <button type="button" className="qp-button" onClick={props.onClose}>
            Закрыть
          </button>
        </div>
      </div>
    </div>
  );
}
