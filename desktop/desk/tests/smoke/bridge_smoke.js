// Run by the window's smoke test as a script of the launcher page (the body of an async function):
// calls native commands over the bridge like the page does, waits until the launcher shows a running
// daemon with its version, and answers what it saw.
const bridge = window.__QUORVANE_DESK__;
const out = { bridge: typeof bridge, frozen: bridge ? Object.isFrozen(bridge) : null, origin: location.origin };
if (!bridge) return out;
const call = async (name, args) => {
  try {
    return { ok: await bridge.invoke(name, args) };
  } catch (e) {
    return { error: typeof e === 'string' ? e : `not a text: ${e}` };
  }
};
out.get_current_port = await call('get_current_port');
out.server_base_url = await call('server_base_url');
out.system_status = await call('system_status', { port: out.get_current_port.ok });
out.open_web_ui = await call('open_web_ui', { port: out.get_current_port.ok, path: '?open=agents' });
out.unknown = await call('listCanvases', {});
out.bad_port = await call('set_port_and_restart', { port: 70000 });
// A sandboxed frame of the page reaches the shell's message handler too, but not the window's key.
out.framed = await new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = `<script>
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvaneDesk;
    const ask = (message) =>
      handler
        ? handler.postMessage(message).then((answer) => ({ answer }), (e) => ({ error: String((e && e.message) || e) }))
        : Promise.resolve({ error: 'no handler' });
    Promise.all([
      ask(JSON.stringify({ command: 'get_current_port', args: {} })),
      ask(JSON.stringify({ key: '0'.repeat(32), command: 'get_current_port', args: {} })),
    ]).then((asked) => parent.postMessage({ asked, bridge: typeof window.__QUORVANE_DESK__ }, '*'));
  <\/script>`;
  window.addEventListener('message', (e) => e.data && e.data.asked && resolve(e.data));
  setTimeout(() => resolve({ timeout: true }), 20000);
  document.body.append(frame);
});
const shown = () => document.body.innerText;
// A page of a development server cannot read the daemon's version (the daemon's CORS origins are the
// window's own): there the launcher's state alone is waited for.
const versionComes = location.protocol === 'quorvane:';
// Running on this program's own port: before its port is read, the launcher asks the default port, where
// another daemon of the person running the tests may answer.
const running = `запущен (порт ${out.get_current_port.ok})`;
const ready = () => shown().includes(running) && !(versionComes && shown().includes('версия неизвестна'));
const until = Date.now() + 60000;
while (Date.now() < until && !ready()) {
  await new Promise((resolve) => setTimeout(resolve, 100));
}
out.text = shown();
return out;
