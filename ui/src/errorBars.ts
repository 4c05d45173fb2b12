// Window-level handlers installed before anything renders: each uncaught error or unhandled rejection
// sets the title and adds one more bar at the top of the page. The bars carry text, never markup.

function addBar(background: string, text: string): void {
  const bar = document.createElement('div');
  bar.className = 'qp-error-bar';
  bar.style.cssText =
    `position:fixed;top:0;left:0;right:0;background:${background};color:#fff;padding:8px;` +
    'font-size:11px;z-index:9999;white-space:pre-wrap;font-family:monospace';
  bar.textContent = text;
  document.body.appendChild(bar);
}

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.stack || String(reason);
  if (reason && typeof reason === 'object' && 'stack' in reason && typeof reason.stack === 'string')
    return reason.stack;
  return String(reason);
}

export function installErrorBars(): void {
  window.addEventListener('error', (ev: ErrorEvent) => {
    const message = ev.message;
    const stack = ev.error instanceof Error && ev.error.stack ? ev.error.stack : '';
    document.title = `JS ERROR: ${message}`;
    addBar('#e05252', `JS ERROR: ${message}\n${stack}`);
  });
  window.addEventListener('unhandledrejection', (ev: PromiseRejectionEvent) => {
    document.title = `PROMISE ERROR: ${String(ev.reason)}`;
    addBar('#b8860b', `PROMISE ERROR: ${reasonText(ev.reason)}`);
  });
}
