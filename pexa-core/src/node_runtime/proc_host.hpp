// quorvane:node/proc-host: local programs for node code, admitted by the node's process policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "node_runtime/sandbox.hpp"

namespace pexa::node_runtime {

// The WIT record exec-result, fields in its order.
struct ExecResult {
  std::int32_t exit_code = -1;  // exit status, or the negated signal number
  std::string stdout;
  std::string stderr;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::uint32_t duration_ms = 0;
  bool killed_on_timeout = false;
};

namespace proc_host {

// Error codes of exec-run, in the order its checks run.
inline constexpr const char* kDeniedArgv = "denied-argv";
inline constexpr const char* kDeniedCwd = "denied-cwd";
inline constexpr const char* kDeniedTimeoutLimit = "denied-timeout-limit";
inline constexpr const char* kDeniedOutputLimit = "denied-output-limit";
inline constexpr const char* kNotStarted = "not-started";

// Built-in tools admitted at level "readonly", and the only folders a bare program name is looked
// up in, in their order.
inline constexpr const char* kBuiltinTools[] = {"cat", "ls", "head", "tail",  "wc", "find",
                                                "du",  "df", "file", "uname", "ps"};
inline constexpr const char* kToolFolders[] = {"/bin", "/usr/bin", "/usr/local/bin"};

// How long the pipes may still be drained after the program's processes were killed, before the
// output collected so far is taken.
inline constexpr std::chrono::milliseconds kDrainAfterKill{500};

// Runs argv[0] with the rest of argv in `cwd` when the policy admits it; blocks until the program
// has ended (or was killed at the time-out, or at the end of the node run) and its output is collected.
// Logs one info line.
Result<ExecResult> exec_run(const ProcPolicy& policy, const std::vector<std::string>& argv,
                            std::string_view cwd, std::uint32_t timeout_ms, std::uint32_t stdout_limit,
                            std::uint32_t stderr_limit, const RunLimit& limit = {});
inline Result<ExecResult> exec_run(const NodeCtx& ctx, const std::vector<std::string>& argv,
                                   std::string_view cwd, std::uint32_t timeout_ms, std::uint32_t stdout_limit,
                                   std::uint32_t stderr_limit) {
  return exec_run(ctx.proc, argv, cwd, timeout_ms, stdout_limit, stderr_limit, ctx.limit);
}

// Starts `program` in a session of its own with an environment of PATH, HOME and TMPDIR only, stdin
// from /dev/null and both outputs captured up to their caps. At the time-out every process it started
// is killed, those that left its group or session included; none outlives the call.
Result<ExecResult> proc_spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, std::uint32_t timeout_ms,
                              std::uint32_t stdout_cap, std::uint32_t stderr_cap,
                              std::chrono::steady_clock::time_point start, const RunLimit& limit = {});

}  // namespace proc_host

}  // namespace pexa::node_runtime
