#include "daemon/canvas_runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"
#include "common/names.hpp"
#include "daemon/chat_store.hpp"
#include "daemon/crash.hpp"
#include "daemon/stats.hpp"
#include "daemon/ui_body.hpp"
#include "daemon/ui_state.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "pexa/build_config.hpp"
#include "runtime/cancel.hpp"

namespace pexa::daemon {

namespace {

using json::Json;

struct RunBody {
  std::string entry_port;
  Json message = nullptr;
  std::optional<std::string> canvas;
  std::optional<std::string> session_id;
};

bool read_value(json::Reader& r, const std::string& path, RunBody& out) {
  json::Fields f(r, path, "struct RunBody");
  f.required("entry_port", out.entry_port);
  f.with_default("message", out.message);
  f.optional("canvas", out.canvas);
  f.optional("session_id", out.session_id);
  return f.finish();
}

bool contains_chat(const std::string& id) {
  std::string lower = id;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("chat") != std::string::npos;
}

// The text the statistics keep when the run task itself failed.
constexpr const char* kRunTaskFailed = "run task failed to finish";

}  // namespace

std::optional<std::string> chat_reply(const Json& result) {
  if (!result.is_array()) return std::nullopt;
  for (const Json& run : result) {
    if (!run.is_object()) continue;
    auto id = run.find("node_id");
    if (id == run.end() || !id->is_string() || !contains_chat(id->get_ref<const std::string&>())) continue;
    auto outputs = run.find("outputs");
    if (outputs == run.end() || !outputs->is_object()) return std::nullopt;
    auto reply = outputs->find("reply");
    if (reply == outputs->end() || !reply->is_string()) return std::nullopt;
    return reply->get<std::string>();
  }
  return std::nullopt;
}

std::filesystem::path cancel_flag_dir() {
  if (build::kDevOverrides)
    if (const char* dir = std::getenv("PEXA_TEST_CANCEL_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// The error of a failed run is kept in the statistics of its package, also when the canvas is not
// there; a package that is not installed gets no statistics file, as it gets no chat session: nothing
// is made on disk for a name that no package has.
void record_failure(const UiState& state, const std::string& qac_id, const std::string& canvas,
                    std::string_view text) {
  if (!mcp::stated_package(state.catalog.root, qac_id)) return;
  stats::record_error(qac_id, canvas, text);
}

Status write_stop_flag(const std::filesystem::path& file) {
  // /tmp is shared: what another user planted at the path is never followed, opened as a pipe or
  // truncated through a second name.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return err(files::os_error(errno));
  struct stat st {};
  Status s;
  if (::fstat(fd, &st) != 0) {
    s = err(files::os_error(errno));
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    s = err(files::os_error(EPERM));
  } else if (::ftruncate(fd, 0) != 0) {
    s = err(files::os_error(errno));
  } else {
    s = files::write_all(fd, "stop");
  }
  ::close(fd);
  return s;
}

http::Response run_route(const UiState& state, http::Request& req) {
  auto body = read_body<RunBody>(req);
  if (!body) return std::move(body).error();
  // From here on only the names as the name rule gives them: the run, its session and its statistics
  // all concern the one canvas they name.
  auto at = canvas_ref(req.param("qac_id"), body->canvas ? *body->canvas : "default");
  if (!at) return http::json(http::Status::ok, Json{{"error", at.error()}});
  const std::string& qac_id = at->qac_id;
  const std::string& canvas = at->canvas;

  const ChatStore chats = ChatStore::from_env();
  std::optional<std::string> session_id = body->session_id;
  // A session only for a canvas that is there; the run of one that is not answers as the tool says.
  if (!session_id) {
    if (auto created = chats.create_for_canvas(state.catalog.root, qac_id, canvas, std::nullopt))
      session_id = created->id;
    else if (!created.error().missing)
      spdlog::error("run of {}/{}: no chat session could be made: {}", qac_id, canvas, created.error().text);
  }

  Json args = {{"qac_id", qac_id},
               {"canvas", canvas},
               {"entry_port", body->entry_port},
               {"message", body->message},
               {"session_id", session_id ? Json(*session_id) : Json(nullptr)}};

  // The run on this thread of the blocking pool; the tool lists it for the cancel route while it lasts.
  Result<Json> result = err(std::string());
  std::optional<std::string> task_failure;
  try {
    result = mcp::dispatch(state.catalog, "run_canvas", args);
  } catch (...) {
    // Answered below like any failed run; the crash report is written all the same.
    auto failure = std::current_exception();
    report_request_failure(failure, std::string(req.method()) + " " + req.path);
    task_failure = failure_message(failure);
  }
  if (task_failure) {
    record_failure(state, qac_id, canvas, kRunTaskFailed);
    return http::json(http::Status::ok, Json{{"error", "run task failed: " + *task_failure}});
  }
  if (!result) {
    record_failure(state, qac_id, canvas, result.error());
    return http::json(http::Status::ok, Json{{"error", result.error()}});
  }

  stats::record(qac_id, canvas, *result);
  if (!session_id) return http::json(http::Status::ok, *result);
  const std::string user_text =
      body->message.is_string() ? body->message.get<std::string>() : json::compact(body->message);
  // The user's message and the reply in one rewrite of the session; a failure leaves the answer alone.
  std::vector<std::pair<std::string, std::string>> messages{{"user", user_text}};
  if (auto reply = chat_reply(*result)) messages.emplace_back("assistant", std::move(*reply));
  if (Status appended = chats.append(qac_id, canvas, *session_id, std::move(messages)); !appended)
    spdlog::error("run of {}/{}: chat session {} did not take the run's messages: {}", qac_id, canvas,
                  *session_id, appended.error());

  if (result->is_object()) {
    (*result)["session_id"] = *session_id;
    return http::json(http::Status::ok, *result);
  }
  return http::json(http::Status::ok, Json{{"runs", std::move(*result)}, {"session_id", *session_id}});
}

http::Response cancel_route(const UiState&, http::Request& req) {
  auto package = names::path_package_id(req.param("qac_id"));
  if (!package) return http::json(http::Status::ok, Json{{"ok", false}, {"error", "bad qac_id"}});
  const std::filesystem::path dir = cancel_flag_dir();
  Status one = write_stop_flag(dir / ("pexa_cancel_" + *package));
  Status all = write_stop_flag(dir / "pexa_cancel_flag");
  // The flags are for node code that looks for them; this process's own runs stop here.
  runtime::RunningRuns::process().cancel(*package);
  if (!one && !all)
    return http::json(http::Status::ok, Json{{"ok", false}, {"error", one.error() + "; " + all.error()}});
  return http::json(http::Status::ok, Json{{"ok", true}});
}

}  // namespace pexa::daemon
