// The notice pill (no timer: a click clears it) and the build label.
export const BUILD_STAMP = 'ui build 21.11 14:26';

export function Notice({ text, onClear }: { text: string | null; onClear: () => void }) {
  if (text === null) return null;
  return (
    <div className="qp-notice" data-testid="notice" onClick={onClear}>
      {text}
    </div>
  );
}

/** The build label at the bottom right, on a strip of its own so that it covers nothing. */
export function BuildLabel() {
  return (
    <div className="qp-build-label" data-testid="build-label">
      {BUILD_STAMP}
    </div>
  );
}
