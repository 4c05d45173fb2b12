// Replaces a view that failed to render by an error page with a report button; stays until reload.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { buildCrashReport, browserInfo, enqueueCrashReport, postCrashReport } from '../lib/crash';

interface State {
  error: Error | null;
  componentStack: string | null;
  sent: boolean;
}

export class InterfaceErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: null, sent: false };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(_error: unknown, info: ErrorInfo) {
    this.setState({ componentStack: info.componentStack ?? null });
  }

  private send = async () => {
    const report = buildCrashReport(
      this.state.error?.message || 'UI Error',
      { version: 'unknown', canvas: null },
      browserInfo(),
      this.state.componentStack ?? '',
    );
    try {
      await postCrashReport(report);
    } catch {
      enqueueCrashReport(report);
    }
    this.setState({ sent: true });
  };

  render() {
    const { error, componentStack, sent } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="qp-boundary" data-testid="error-boundary">
        <h1 className="qp-boundary-title">Ошибка в интерфейсе</h1>
        <p>Произошла ошибка при отображении интерфейса.</p>
        <details className="qp-boundary-details">
          <summary>Детали ошибки</summary>
          <div className="qp-boundary-label">Сообщение:</div>
          <pre>{error.message}</pre>
          <div className="qp-boundary-label">Стек вызовов:</div>
          <pre>{componentStack?.replace(/^\n+/, '') || 'Нет информации о стеке'}</pre>
        </details>
        <button type="button" className="qp-button danger" disabled={sent} onClick={() => void this.send()}>
          {sent ? 'Отчёт отправлен' : 'Отправить отчет'}
        </button>
      </div>
    );
  }
}
