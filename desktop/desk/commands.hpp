// The native commands that the window's pages call through the shell's bridge: one table of the 25
// commands with their argument names and types, and the dispatcher that reads a call's arguments and
// runs the command on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desk/desk.hpp"

namespace pexa::desk {

enum class ArgType {
  kText,          // a string
  kOptionalText,  // a string, or absent or null (both mean not given)
  kPort,          // an integer from 0 to 65535
  kBool,
};

struct ArgSpec {
  std::string_view name;  // camelCase, as the page sends it
  ArgType type;
};

// Where a command's work runs in the described system: in the call, on the async runtime, or as one
// task on the blocking pool (whose failure reads "join error: {}" or "join: {}"). Here every command
// runs on a worker thread, so none holds the window's thread.
enum class Runs { kSync, kAsync, kPool };

// A call's arguments after they were read against the command's list.
class Args {
 public:
  explicit Args(json::Json values) : values_(std::move(values)) {}
  std::string text(std::string_view name) const;
  std::optional<std::string> optional_text(std::string_view name) const;
  std::uint16_t port(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  json::Json values_;
};

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
  std::string_view join_prefix;  // the failure text of a pool task that failed
  Result<json::OrderedJson> (*run)(Desk& desk, const Args& args);
};

// The 25 commands in table order.
const std::vector<Command>& commands();
const Command* find_command(std::string_view name);

// The arguments of a call: a JSON object (null counts as empty). The error is the bridge's argument
// failure text, e.g. "invalid args `port` for command `system_status`: missing required key port".
Result<Args> read_args(const Command& command, const json::Json& args);

// The answer of a call: the result as JSON text, or the error text.
using Reply = std::function<void(Result<std::string> answer)>;

// Answers `reply` exactly once: at once for an unknown name ("command {} not found") or unreadable
// arguments, else from a worker thread when the command ends.
void dispatch(Desk& desk, std::string_view name, const json::Json& args, Reply reply);

// The same, waiting for the answer.
Result<json::OrderedJson> call(Desk& desk, std::string_view name,
                               const json::Json& args = json::Json::object());

}  // namespace pexa::desk
