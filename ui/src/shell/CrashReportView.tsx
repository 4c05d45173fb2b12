// The error page shown instead of the interface while a page error is set.
import { buildCrashReport, browserInfo, enqueueCrashReport, postCrashReport, type CrashContext } from '../lib/crash';

export function CrashReportView(props: {
  error: string;
  reportSent: boolean;
  context: CrashContext;
  onSent: () => void;
  onBack: () => void;
}) {
  const send = () => {
    const report = buildCrashReport(props.error, props.context, browserInfo());
    props.onSent();
    postCrashReport(report)
      .then((res) => {
        if (!res.ok) enqueueCrashReport(report);
      })
      .catch(() => enqueueCrashReport(report));
  };
  return (
    <div className="qp-crash" data-testid="crash-view">
      <div className="qp-crash-text" data-testid="crash-text">Ошибка: {props.error}</div>
      <div className="qp-crash-buttons">
        {!props.reportSent && (
          <button type="button" className="qp-button danger" onClick={send}>
            Отправить отчёт о сбое
          </button>
        )}
        <button type="button" className="qp-button" onClick={props.onBack}>
          Назад
        </button>
      </div>
    </div>
  );
}
