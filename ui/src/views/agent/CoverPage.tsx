// The cover tab: title, version, the package's own face in an isolated frame, and its description.
import { useEffect, useMemo, useState } from 'react';
import { UiApi } from '../../api/uiApi';
import type { CanvasEntry } from '../../api/types';
import { inertFace } from '../../lib/face';

/** The first paragraph of docs/AGENT.md after a leading "#" line. */
export function descriptionOf(content: string): string {
  const lines = content.split('\n');
  if (lines[0]?.startsWith('#')) lines.shift();
  const rest = lines.join('\n').trim();
  return rest.split(/\n\s*\n/)[0] ?? '';
}

export function CoverPage(props: { qac: CanvasEntry; canvas: string; face: string | null; facePending: boolean }) {
  const { qac } = props;
  const [description, setDescription] = useState<string | null>(null);
  const face = useMemo(() => (props.face !== null ? inertFace(props.face) : null), [props.face]);

  useEffect(() => {
    let alive = true;
    setDescription(null);
    // A missing or unreadable document answers an empty object: no description.
    UiApi.readDoc(qac.id, 'docs/AGENT.md').then((doc) => {
      if (alive && typeof doc.content === 'string') setDescription(descriptionOf(doc.content) || null);
    });
    return () => {
      alive = false;
    };
  }, [qac.id]);

  return (
    <div className="qp-cover" data-testid="cover-page">
      <div className="qp-breadcrumb">Главная → {qac.title}</div>
      <h1 className="qp-cover-title">
        {qac.title}: {props.canvas}
      </h1>
      <div className="qp-muted qp-cover-version">v{qac.version}</div>
      {face !== null ? (
        // The package's own page: no scripts, no access to this page, its storage or the daemon.
        <iframe
          className="qp-face"
          title="agent face"
          sandbox=""
          referrerPolicy="no-referrer"
          srcDoc={face}
          data-testid="agent-face"
        />
      ) : props.facePending ? (
        <div className="qp-face-pending">Загружаю страницу пакета…</div>
      ) : qac.has_icon ? (
        <img className="qp-cover-icon" alt="" src={UiApi.qacAssetUrl(qac.id, 'icon.png')} />
      ) : null}
      {description && (
        <>
          <div className="qp-cover-heading">Описание</div>
          <div className="qp-cover-description">{description}</div>
        </>
      )}
    </div>
  );
}
