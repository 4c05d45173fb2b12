// The script the shell puts into every page of its own origin before any page script runs: the
// global bridge object. It sends {command, args} as JSON to the shell's message handler and settles
// with the command's result, or rejects with its error text.
#pragma once

namespace pexa::desk::shell {

inline constexpr const char* kBridgeHandler = "quorvaneDesk";

inline constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorvaneDesk;
  if (!handler) return;
  const invoke = async (command, args) => {
    const message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    const answer = JSON.parse(await handler.postMessage(message));
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  Object.defineProperty(window, '__QUORVANE_DESK__', {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

}  // namespace pexa::desk::shell
