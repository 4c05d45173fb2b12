/*
 * Answers the page's named calls: it looks the name up in one fixed table, checks the JSON
 * arguments against that row's list and runs the row's function on a worker. dispatch does this
 * and hands JSON text or an error text to the reply; call wraps it for a caller that wants to
 * wait. Failures arrive as error results or as exceptions, and both end as one error text. The
 * rows hold little logic of their own: they unpack arguments, call a part of the Desk and, where
 * the outcome is not JSON yet, convert it with helpers such as done and value.
 */
#include "desk/commands.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>

namespace pexa::desk {

namespace {

using json::Json;
using json::OrderedJson;

OrderedJson null() { return OrderedJson(nullptr); }

// For work that yields nothing on success: the page gets JSON null, which cannot be mistaken for a
// failure because that travels as an error.
Result<OrderedJson> done(Status s) {
  if (!s) return err(s.error());
  return null();
}

// Turns a plain result into JSON: a port 50106 becomes a number, a text becomes a JSON string.
template <class T>
Result<OrderedJson> value(Result<T> r) {
  if (!r) return err(std::move(r).error());
  return OrderedJson(std::move(*r));
}

// An unset picker is an error, while a picker that ends without a choice answers null. The lock is
// held until the picker returns, so two calls on different workers show their dialogs one after
// the other.
Result<OrderedJson> picked(Desk& d, const std::function<Result<std::optional<std::string>>()>& picker) {
  if (!picker) return err("no file dialogs in this shell");
  std::lock_guard turn(d.dialog_turn);
  auto r = picker();
  if (!r) return err(r.error());
  return *r ? OrderedJson(**r) : null();
}

// The test comes first because calling an empty std::function would throw.
Status open_url(Desk& d, const std::string& url) {
  if (!d.platform.open_url) return err("no browser opener in this shell");
  return d.platform.open_url(url);
}

// The catalog's pool rows use the first text and the market rows the second; rows without a prefix
// leave the choice of words to dispatch.
constexpr std::string_view kJoinError = "join error: ";
constexpr std::string_view kJoin = "join: ";

// One row per command: name, arguments, where it runs, the failure prefix of a pool task, its body.
// clang-format off
const std::vector<Command> kCommands = {
    {"server_base_url", {}, Runs::kSync, {},
     [](Desk& d, const Args&) { return value(d.supervisor.server_base_url()); }},
    {"get_current_port", {}, Runs::kSync, {},
     [](Desk& d, const Args&) { return value(d.supervisor.get_current_port()); }},
    {"system_status", {{"port", ArgType::kPort}}, Runs::kSync, {},
     [](Desk& d, const Args& a) -> Result<OrderedJson> { return d.supervisor.system_status(a.port("port")); }},
    {"set_port_and_restart", {{"port", ArgType::kPort}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return done(d.supervisor.set_port_and_restart(a.port("port"))); }},
    {"open_web_ui", {{"port", ArgType::kPort}, {"path", ArgType::kOptionalText}}, Runs::kAsync, {},
     [](Desk& d, const Args& a) -> Result<OrderedJson> {
       // The whole address is settled first, so a refused path never reaches the browser opener.
       auto url = Supervisor::web_ui_url(a.port("port"), a.optional_text("path"));
       if (!url) return err(url.error());
       return done(open_url(d, *url));
     }},
    {"list_canvases", {}, Runs::kSync, {}, [](Desk& d, const Args&) { return d.catalog.list_canvases(); }},
    {"list_qac_canvases", {{"canvasId", ArgType::kText}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return d.catalog.list_qac_canvases(a.text("canvasId")); }},
    {"open_canvas", {{"canvasId", ArgType::kText}, {"canvas", ArgType::kOptionalText}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return d.catalog.open_canvas(a.text("canvasId"), a.optional_text("canvas")); }},
    {"run_canvas",
     {{"canvasId", ArgType::kText},
      {"canvas", ArgType::kOptionalText},
      {"entryPort", ArgType::kText},
      {"message", ArgType::kText}},
     Runs::kPool, kJoinError,
     [](Desk& d, const Args& a) {
       return d.catalog.run_canvas(a.text("canvasId"), a.optional_text("canvas"), a.text("entryPort"),
                                   a.text("message"));
     }},
    {"read_agent_face", {{"canvasId", ArgType::kText}, {"canvasDir", ArgType::kText}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return value(d.catalog.read_agent_face(a.text("canvasId"))); }},
    {"import_canvas", {{"sourceDir", ArgType::kText}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return d.catalog.import_canvas(a.text("sourceDir")); }},
    {"import_qac", {{"qacPath", ArgType::kText}}, Runs::kPool, kJoinError,
     [](Desk& d, const Args& a) { return d.catalog.import_qac(a.text("qacPath")); }},
    {"pick_folder", {}, Runs::kSync, {}, [](Desk& d, const Args&) { return picked(d, d.platform.pick_folder); }},
    {"pick_qac_file", {}, Runs::kSync, {}, [](Desk& d, const Args&) { return picked(d, d.platform.pick_qac_file); }},
    {"list_activities", {}, Runs::kSync, {},
     [](Desk& d, const Args&) -> Result<OrderedJson> { return ordered(d.catalog.list_activities()); }},
    {"set_activity", {{"qacId", ArgType::kText}, {"canvas", ArgType::kText}, {"on", ArgType::kBool}}, Runs::kSync, {},
     [](Desk& d, const Args& a) {
       return done(d.catalog.set_activity(a.text("qacId"), a.text("canvas"), a.flag("on")));
     }},
    {"account_status", {}, Runs::kSync, {},
     [](Desk& d, const Args&) -> Result<OrderedJson> { return d.account.status(); }},
    {"account_logout", {}, Runs::kSync, {},
     [](Desk& d, const Args&) -> Result<OrderedJson> {
       d.account.logout();
       return null();
     }},
    {"account_device_start", {}, Runs::kSync, {}, [](Desk& d, const Args&) { return d.account.device_start(); }},
    {"account_device_poll", {{"deviceCode", ArgType::kText}}, Runs::kSync, {},
     [](Desk& d, const Args& a) { return d.account.device_poll(a.text("deviceCode")); }},
    {"account_open_browser", {{"url", ArgType::kText}}, Runs::kAsync, {},
     [](Desk& d, const Args& a) -> Result<OrderedJson> {
       const std::string url = a.text("url");
       // The address comes from the page, so it must pass this check before the platform is asked
       // to open it.
       if (Status s = DeskAccount::check_browser_url(url); !s) return err(s.error());
       return done(open_url(d, url));
     }},
    {"market_get", {{"path", ArgType::kText}}, Runs::kPool, kJoin,
     [](Desk& d, const Args& a) { return d.account.market_get(a.text("path")); }},
    {"market_post", {{"path", ArgType::kText}, {"body", ArgType::kText}}, Runs::kPool, kJoin,
     [](Desk& d, const Args& a) { return d.account.market_post(a.text("path"), a.text("body")); }},
    {"market_delete", {{"path", ArgType::kText}}, Runs::kPool, kJoin,
     [](Desk& d, const Args& a) { return d.account.market_delete(a.text("path")); }},
    {"market_download", {{"productId", ArgType::kText}}, Runs::kPool, kJoin,
     [](Desk& d, const Args& a) { return value(d.account.market_download(a.text("productId"), d.locations.data_root)); }},
};
// clang-format on

std::string expected(ArgType t) {
  switch (t) {
    case ArgType::kText:
    case ArgType::kOptionalText:
      return "a string";
    case ArgType::kPort:
      return "an integer from 0 to 65535";
    case ArgType::kBool:
      return "a boolean";
  }
  // Reached only by a value outside the enumeration, as the switch has a case for each listed
  // type.
  return "a value";
}

// Why `v` does not fit `t`, or nothing when it does.
std::optional<std::string> misfit(ArgType t, const Json& v) {
  switch (t) {
    case ArgType::kOptionalText:
      // Null fits only the optional type; a required text that is null ends in the type error
      // below.
      if (v.is_null()) return std::nullopt;
      [[fallthrough]];
    case ArgType::kText:
      if (v.is_string()) return std::nullopt;
      break;
    case ArgType::kPort:
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return std::nullopt;
      // The JSON library stores signed and unsigned integers apart: a parsed 8080 is unsigned,
      // while one built from a C++ int is signed. Both must pass.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
          v.get<std::int64_t>() <= 65535)
        return std::nullopt;
      // A whole number out of range, such as 70000 or -1, is reported as an invalid value; 80.5 or
      // a quoted "80" goes on to the invalid type text.
      if (v.is_number_integer()) return "invalid value: " + json::describe(v) + ", expected " + expected(t);
      break;
    case ArgType::kBool:
      if (v.is_boolean()) return std::nullopt;
      break;
  }
  return "invalid type: " + json::describe(v) + ", expected " + expected(t);
}

}  // namespace

// Throws when the name is absent or holds another type. read_args rules that out for names in the
// row's own list, so the name used in a row's body must match its list exactly; a mismatch shows
// up as an exception that dispatch turns into an error.
std::string Args::text(std::string_view name) const {
  return values_.at(std::string(name)).get<std::string>();
}

// Absent and null both give nullopt. A misspelt name therefore reads as not given instead of
// throwing, unlike in the other readers.
std::optional<std::string> Args::optional_text(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::uint16_t Args::port(std::string_view name) const {
  // The cast loses nothing, because misfit let through only 0 to 65535.
  return static_cast<std::uint16_t>(values_.at(std::string(name)).get<std::uint64_t>());
}

bool Args::flag(std::string_view name) const { return values_.at(std::string(name)).get<bool>(); }

const std::vector<Command>& commands() { return kCommands; }

// Matches the exact spelling, case included. The pointer leads into the constant table, so it
// stays valid while the worker runs.
const Command* find_command(std::string_view name) {
  auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

Result<Args> read_args(const Command& command, const Json& args) {
  const std::string cmd(command.name);
  if (!args.is_null() && !args.is_object())
    return err("invalid args for command `" + cmd + "`: invalid type: " + json::describe(args) +
               ", expected a map");
  // Only listed arguments are copied, so extra keys in the call are ignored without an error. The
  // first misfit in list order decides the error text.
  Json values = Json::object();
  for (const ArgSpec& spec : command.args) {
    const std::string name(spec.name);
    const std::string prefix = "invalid args `" + name + "` for command `" + cmd + "`: ";
    if (!args.is_object() || !args.contains(name)) {
      // Leaving the key out is enough, since optional_text treats a missing key as not given.
      if (spec.type == ArgType::kOptionalText) continue;
      return err(prefix + "missing required key " + name);
    }
    const Json& v = args.at(name);
    if (auto why = misfit(spec.type, v)) return err(prefix + *why);
    values[name] = v;
  }
  return Args(std::move(values));
}

void dispatch(Desk& desk, std::string_view name, const Json& args, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(err("command " + std::string(name) + " not found"));
    return;
  }
  auto read = read_args(*command, args);
  if (!read) {
    reply(err(std::move(read).error()));
    return;
  }
  // The task may run after this function has returned, so it owns the arguments and the reply and
  // does not touch name or args. The desk is held by reference and must outlive the task.
  auto shared_args = std::make_shared<Args>(std::move(*read));
  desk.run([&desk, command, shared_args, reply = std::move(reply)] {
    Result<std::string> answer = err(std::string());
    try {
      auto r = command->run(desk, *shared_args);
      answer = r ? Result<std::string>(json::compact(*r)) : Result<std::string>(err(std::move(r).error()));
    } catch (const std::exception& e) {
      // If the body throws "x", run_canvas answers "join error: x", market_get "join: x" and
      // list_canvases "internal error: x". An error the body returns gets no prefix.
      std::string prefix =
          command->join_prefix.empty() ? "internal error: " : std::string(command->join_prefix);
      answer = err(prefix + e.what());
    }
    // Stands outside the try block, so an exception from the reply itself cannot lead to a second
    // answer.
    reply(std::move(answer));
  });
}

Result<OrderedJson> call(Desk& desk, std::string_view name, const Json& args) {
  // Shared because Reply is a std::function, which needs a copyable target, and a promise can only
  // be moved.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  dispatch(desk, name, args,
           [promise](Result<std::string> answer) { promise->set_value(std::move(answer)); });
  Result<std::string> answer = future.get();
  if (!answer) return err(std::move(answer).error());
  // The answer travelled as compact text; parsing it into the ordered type keeps the keys in the
  // order the command wrote them.
  return OrderedJson::parse(*answer);
}

}  // namespace pexa::desk
