// A small on/off switch.
export function Switch(props: { on: boolean; title: string; onToggle: () => void; testId?: string; small?: boolean }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      title={props.title}
      data-testid={props.testId}
      className={`qp-switch${props.on ? ' on' : ''}${props.small ? ' small' : ''}`}
      onClick={(e) => {
        e.stopPropagation();
        props.onToggle();
      }}
    >
      <span className="qp-switch-knob" />
    </button>
  );
}
