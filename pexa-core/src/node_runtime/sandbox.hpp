// The policy data of one node run's sandbox: which paths, hosts and programs the node's host calls
// may reach, read from the node's config.
#pragma once

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "node_runtime/path_walk.hpp"
#include "wasm/engine.hpp"

namespace pexa::node_runtime {

struct ProcPolicy {
  static constexpr std::uint32_t kTimeoutDefault = 10000;
  static constexpr std::uint32_t kTimeoutMax = 30000;
  static constexpr std::uint32_t kStdoutMax = 65536;
  static constexpr std::uint32_t kStderrMax = 16384;

  std::string security_level = "deny";
  std::vector<std::string> allowed_binaries;
  std::vector<std::string> allowed_cwd_roots;
  std::uint32_t timeout_ms = kTimeoutDefault;
  std::uint32_t stdout_max_bytes = kStdoutMax;
  std::uint32_t stderr_max_bytes = kStderrMax;

  // Keys that are absent or of another kind keep their defaults; numbers are lowered to their bounds.
  // A config that is not an object gives all defaults.
  static ProcPolicy from_config(const json::Json& config);

  // The canonical program that argv[0] names, when the level admits it; else "denied-argv".
  // Bare names are looked up only in the fixed tool folders, never in the user's search path.
  Result<std::filesystem::path> executable(std::string_view program) const;
};

// When the node run that a host call serves must end: at its deadline, or earlier when its stop (the
// store's interrupt handle) is pulled. A host call that blocks ends at either.
struct RunLimit {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<wasm::InterruptHandle> stop;

  bool over() const { return (stop && stop->interrupted()) || (deadline && Clock::now() >= *deadline); }
  // The earlier of `t` and the deadline.
  Clock::time_point cap(Clock::time_point t) const { return deadline && *deadline < t ? *deadline : t; }
  // Readable once the run is stopped; -1 without a stop.
  int stop_fd() const { return stop ? stop->wait_fd() : -1; }
  // Whether the deadline is what bounds a wait that would otherwise last `bound` from now.
  bool caps(Clock::duration bound) const { return deadline && *deadline <= Clock::now() + bound; }
  // A host call that ran into the run's end stops the run itself, so that the run ends there whichever
  // comes first, its own watchdog or the call's return.
  void end() const {
    if (stop) stop->interrupt();
  }
};

// Where a file operation acts. With allowed paths: the walked path, its folder held open and its last
// component opened with O_NOFOLLOW, so that the operation reaches what the rule admitted. Without: the
// path as the node gave it.
struct FileTarget {
  bool confined = false;
  WalkedPath walked;  // confined
  std::string given;  // not confined

  // The arguments of an openat(2) for the target, and the O_NOFOLLOW it needs.
  int dir() const { return confined ? walked.dir.get() : AT_FDCWD; }
  const char* name() const { return confined ? (walked.name.empty() ? "." : walked.name.c_str()) : given.c_str(); }
  int nofollow() const { return confined ? O_NOFOLLOW : 0; }
  // The system's error for a folder on the way that is missing (0 when there is none).
  int missing() const { return confined ? walked.missing : 0; }
};

// One node run's sandbox store data. Kept a plain struct so that the run's WASI context and resource
// table can sit beside the policy.
struct NodeCtx {
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_paths;
  ProcPolicy proc;
  RunLimit limit;  // set by the node runner; none: host calls end only by their own time-outs

  static NodeCtx from_config(const json::Json& config);

  // Where a file operation on `path` acts, or the refusal text. With no allowed paths every path
  // passes unchanged; otherwise the path is resolved (symbolic links followed, a missing tail taken
  // from its nearest existing ancestor) and must lie inside one of the entries.
  static Result<FileTarget> file_target(const std::vector<std::string>& allowed_paths, std::string_view path);
  Result<FileTarget> file_target(std::string_view path) const { return file_target(allowed_paths, path); }

  // The resolved path that the rule checks (the path unchanged without allowed paths), or the refusal.
  static Result<std::filesystem::path> check_path(const std::vector<std::string>& allowed_paths,
                                                  std::string_view path);
  Result<std::filesystem::path> check_path(std::string_view path) const {
    return check_path(allowed_paths, path);
  }

  // Whether `host` (already lower-cased by the URL parser) passes `allowed_hosts`; an empty list
  // admits every host.
  static bool host_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host);
  bool host_allowed(std::string_view host) const { return host_allowed(allowed_hosts, host); }
};

// The config keys a node's sandbox is built from: what its file, HTTP and process calls may reach.
inline constexpr std::array<std::string_view, 8> kSandboxKeys = {
    "security_level",    "allowed_paths", "allowed_hosts",    "allowed_binaries",
    "allowed_cwd_roots", "timeout_ms",    "stdout_max_bytes", "stderr_max_bytes"};

// Whether the sandbox key `key` set to `value` admits nothing that it admits set to `bound` (each a
// config member, nullptr when absent), read as from_config and the host calls read it: a lower
// security level (deny < standard < readonly < full), lower limits, and lists whose every entry lies
// within an entry of the other (an empty path or host list admits every path or host; empty program
// and working-folder lists admit none). Entries are compared by what they resolve to now, links followed
// as they are now, as the host calls read them at each call. Where that cannot be told, false, unless
// the other list holds the same entry: a key that is no sandbox key, an entry that does not resolve now,
// and a path entry that is relative or has a "." or ".." component (its reach can change with the file
// system, or with the current folder of the process that runs the node).
bool admits_no_more(std::string_view key, const json::Json* value, const json::Json* bound);

// Refusal texts of the two lists.
std::string path_refused(std::string_view path);
std::string host_refused(std::string_view host);

}  // namespace pexa::node_runtime
