// The script the shell puts into the top frame of its own origin before any page script runs: the
// global bridge object. It sends {key, command, args} as JSON to the shell's message handler and
// settles with the command's result, or rejects with its error text.
//
// The handler itself is reachable from every frame of the window, sandboxed ones and those of other
// origins included; only the script the shell put into its own top frame holds the window's key, so
// the shell answers only that frame (and pages of its own origin that it lets reach the object).
#pragma once

#include <string>
#include <string_view>

namespace pexa::desk::shell {

inline constexpr const char* kBridgeHandler = "quorvaneDesk";

// `key`: the window's secret, made of characters that need no quoting in a JavaScript string.
inline std::string bridge_script(std::string_view key) {
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorvaneDesk;
  if (!handler) return;
  const key = ')JS" + std::string(key) + R"JS(';
  const stringify = JSON.stringify, parse = JSON.parse, post = handler.postMessage.bind(handler);
  const invoke = async (command, args) => {
    const message = stringify({ key, command: String(command), args: args === undefined ? {} : args });
    const answer = parse(await post(message));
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
}

}  // namespace pexa::desk::shell
