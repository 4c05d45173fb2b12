// The notice pill (no timer: a click clears it) and the build label.
export const BUILD_STAMP = 'ui build 21.11 14:26';

export function Notice({ text, onClear }: { text: string | null; onClear: () => void }) {
  return (
    <>
      {text !== null && (
        <div className="qp-notice" data-testid="notice" onClick={onClear}>
          {text}
        </div>
      )}
      <div className="qp-build-label">{BUILD_STAMP}</div>
    </>
  );
}
