// The daemon's help page, sanitized before it is inserted as markup.
import DOMPurify from 'dompurify';
import { useMemo } from 'react';

export function HelpView({ html }: { html: string }) {
  const clean = useMemo(() => DOMPurify.sanitize(html), [html]);
  return (
    <div className="qp-page" data-testid="help-view">
      <h1 className="qp-page-title">Помощь по PEXA</h1>
      <div className="qp-help" dangerouslySetInnerHTML={{ __html: clean }} />
    </div>
  );
}
