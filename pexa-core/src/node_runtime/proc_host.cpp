/*
 * Runs one program for a node under a policy and reports its exit code, output and duration.
 * `exec_run` picks the working folder, has `checked_run` test the program, arguments, folder and
 * limits in that order, and logs the outcome, refused or not. `proc_spawn` starts the process only
 * once those tests have passed, and does none of its own. Program and folder are compared as
 * canonical paths, and the resolved form is also what gets started. One start time, taken before
 * the checks, serves both the deadline and the reported duration.
 */
#include "node_runtime/proc_host.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "process/process.hpp"

namespace pexa::node_runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Canonical form resolves symbolic links and needs the path to exist, so a missing file gives
// `nullopt`. A relative path is taken from this process's current folder.
std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A system call ends a string at its first NUL, so text with one would be checked in full but used
// only in part.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Compared exactly, case included; callers refuse whatever is not one of these three, so a
// misspelt level admits nothing.
bool known_level(std::string_view level) {
  return level == "full" || level == "readonly" || level == "standard";
}

bool is_builtin_tool(std::string_view name) {
  return std::any_of(std::begin(proc_host::kBuiltinTools), std::end(proc_host::kBuiltinTools),
                     [&](const char* t) { return name == t; });
}

// Worked out on each call, so that a tool installed or removed meanwhile counts as it is now.
std::vector<std::pair<std::string_view, fs::path>> builtin_tool_paths() {
  // The name is the built-in one and the path is where it leads, so a tool found in two folders
  // can appear twice.
  std::vector<std::pair<std::string_view, fs::path>> out;
  for (const char* tool : proc_host::kBuiltinTools) {
    for (const char* folder : proc_host::kToolFolders) {
      if (auto p = resolved_path(fs::path(folder) / tool)) out.emplace_back(tool, *p);
    }
  }
  return out;
}

// The built-in tool that `program` is, if any.
std::optional<std::string_view> builtin_tool(const fs::path& program) {
  // Compares whole paths, so `program` must already be canonical.
  for (const auto& [tool, path] : builtin_tool_paths())
    if (path == program) return tool;
  return std::nullopt;
}

// Arguments with which a built-in tool would run another program or write a file: a read-only level
// refuses them. `long_options` also catch their abbreviations, as getopt_long takes any unique prefix.
struct ToolRefusals {
  std::string_view tool;
  std::vector<std::string_view> words;         // exact arguments
  std::vector<std::string_view> long_options;  // "--name", matched by prefix from "--" plus one letter
  std::string_view short_letters;              // letters of short options, also inside a cluster
};
// A tool without an entry here has no refused arguments. The actions of `find` are whole words
// behind a single dash, so they are matched exactly and its letter set stays empty; otherwise a
// harmless "-name" would be read as a cluster of letters.
const ToolRefusals kReadonlyRefusals[] = {
    {"find",
     {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"},
     {},
     ""},
    {"file", {}, {"--compile"}, "C"},
};

// Looks at every argument after the program name, whatever its place, so a file operand that looks
// like a refused option is refused too.
bool refused_at_readonly(std::string_view tool, const std::vector<std::string>& argv) {
  for (const ToolRefusals& r : kReadonlyRefusals) {
    if (r.tool != tool) continue;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (std::find(r.words.begin(), r.words.end(), a) != r.words.end()) return true;
      if (a.size() >= 3 && a.substr(0, 2) == "--") {
        // The part from "=" on is dropped before the prefix test: "--comp=x" gives "--comp", which
        // begins "--compile" and is refused. A bare "--" is too short to get here.
        std::string_view name = a.substr(0, a.find('='));
        for (std::string_view opt : r.long_options)
          if (opt.substr(0, name.size()) == name) return true;
      } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
        // A cluster is searched letter by letter, so "-bC" is refused for `file` just as "-C" is.
        if (a.substr(1).find_first_of(r.short_letters) != std::string_view::npos && !r.short_letters.empty())
          return true;
      }
    }
  }
  return false;
}

bool listed(const std::vector<std::string>& allowed_binaries, const fs::path& program) {
  for (const std::string& entry : allowed_binaries) {
    // Relative entries are skipped, since their meaning would change with the current folder.
    if (has_nul(entry) || !fs::path(entry).is_absolute()) continue;
    // The whole path must be equal, so an entry that names a folder does not admit the programs in
    // it.
    if (auto p = resolved_path(entry); p && *p == program) return true;
  }
  return false;
}

// Compares by component, so /srv/app holds /srv/app/x and itself but not /srv/application. Both
// paths must be canonical, as ".." is not resolved here.
bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Held within 0 and the largest 32-bit value, about 49.7 days, so a long run cannot wrap round to
// a small number.
std::uint32_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// One record per call under the node runtime's target, so that it can be told from the rest.
void log_call(const ProcPolicy& policy, const std::vector<std::string>& argv, const std::string& cwd,
              Clock::time_point start, const Result<ExecResult>& result) {
  // Leaves before the record is built when info records are off.
  if (!spdlog::default_logger_raw()->should_log(spdlog::level::info)) return;
  json::Json line = json::Json::object();
  // Only the program name is logged; the other arguments are left out.
  line["argv[0]"] = argv.empty() ? json::Json(nullptr) : json::Json(argv.front());
  line["cwd"] = cwd;
  line["duration-ms"] = elapsed_ms(start);
  line["error"] = result ? json::Json(nullptr) : json::Json(result.error());
  line["exit-code"] = result ? json::Json(result->exit_code) : json::Json(nullptr);
  line["killed"] = result ? result->killed_on_timeout : false;
  line["security_level"] = policy.security_level;
  spdlog::default_logger()->clone("pexa_core::node_runtime")->info("proc-host {}", json::compact(line));
}

}  // namespace

// Turns a program name into the file to run, or refuses it. Every refusal gives the same error, so
// the caller cannot tell a missing program from a forbidden one.
Result<fs::path> ProcPolicy::executable(std::string_view program) const {
  if (!known_level(security_level) || program.empty() || has_nul(program)) return err(proc_host::kDeniedArgv);
  std::optional<fs::path> resolved;
  if (program.find('/') != std::string_view::npos) {
    resolved = resolved_path(fs::path(program));
  } else {
    // Below "full", a bare name must be a built-in tool's. At "standard" that only allows the
    // lookup: the file found must still be in `allowed_binaries`.
    if (security_level != "full" && !is_builtin_tool(program)) return err(proc_host::kDeniedArgv);
    for (const char* folder : proc_host::kToolFolders) {
      // The first folder that has the name wins; the PATH variable plays no part.
      if ((resolved = resolved_path(fs::path(folder) / program))) break;
    }
  }
  if (!resolved) return err(proc_host::kDeniedArgv);
  bool admitted = false;
  if (security_level == "full") {
    admitted = true;
  } else if (security_level == "readonly") {
    admitted = listed(allowed_binaries, *resolved) || builtin_tool(*resolved);
  } else {
    admitted = listed(allowed_binaries, *resolved);
  }
  if (!admitted) return err(proc_host::kDeniedArgv);
  return *resolved;
}

namespace proc_host {

namespace {

// Each test returns at its first failure, so nothing has been started when a call is refused.
Result<ExecResult> checked_run(const ProcPolicy& policy, const std::vector<std::string>& argv,
                               const std::string& cwd_text, std::uint32_t timeout_ms,
                               std::uint32_t stdout_limit, std::uint32_t stderr_limit,
                               Clock::time_point start, const RunLimit& limit) {
  if (argv.empty() || argv.front().empty() ||
      std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return has_nul(a); }))
    return err(kDeniedArgv);
  if (!known_level(policy.security_level)) return err(kDeniedArgv);
  auto program = policy.executable(argv.front());
  if (!program) return err(std::move(program).error());
  // A read-only level neither runs other programs nor writes, also not through its own tools.
  if (policy.security_level == "readonly") {
    // Judged by the resolved file, so a built-in tool reached by its full path, or admitted
    // through `allowed_binaries`, has its arguments checked as well.
    if (auto tool = builtin_tool(*program); tool && refused_at_readonly(*tool, argv)) return err(kDeniedArgv);
  }

  if (has_nul(cwd_text)) return err(kDeniedCwd);
  auto cwd = resolved_path(fs::path(cwd_text));
  std::error_code ec;
  if (!cwd || !fs::is_directory(*cwd, ec)) return err(kDeniedCwd);
  // Only "standard" ties the folder to the roots. With no root that resolves, every folder is
  // refused.
  if (policy.security_level == "standard") {
    bool inside = false;
    for (const std::string& root : policy.allowed_cwd_roots) {
      if (has_nul(root)) continue;
      if (auto r = resolved_path(fs::path(root)); r && within(*cwd, *r)) {
        inside = true;
        break;
      }
    }
    if (!inside) return err(kDeniedCwd);
  }

  // A timeout above the policy's is refused, not shortened.
  if (timeout_ms > policy.timeout_ms || timeout_ms > ProcPolicy::kTimeoutMax) return err(kDeniedTimeoutLimit);
  if (stdout_limit > ProcPolicy::kStdoutMax || stderr_limit > ProcPolicy::kStderrMax)
    return err(kDeniedOutputLimit);
  // Output limits within the fixed maximum are lowered to the policy's instead: 5000 bytes asked
  // under a policy of 1000 runs with 1000.
  std::uint32_t out_cap = std::min(stdout_limit, policy.stdout_max_bytes);
  std::uint32_t err_cap = std::min(stderr_limit, policy.stderr_max_bytes);

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  return proc_spawn(*program, args, *cwd, timeout_ms, out_cap, err_cap, start, limit);
}

}  // namespace

Result<ExecResult> exec_run(const ProcPolicy& policy, const std::vector<std::string>& argv,
                            std::string_view cwd, std::uint32_t timeout_ms, std::uint32_t stdout_limit,
                            std::uint32_t stderr_limit, const RunLimit& limit) {
  Clock::time_point start = Clock::now();
  // An empty folder means the first allowed root, or "." without roots. The choice passes the same
  // checks as a given one, so at "standard" the "." is refused.
  std::string cwd_text = !cwd.empty()                        ? std::string(cwd)
                         : !policy.allowed_cwd_roots.empty() ? policy.allowed_cwd_roots.front()
                                                             : std::string(".");
  auto result = checked_run(policy, argv, cwd_text, timeout_ms, stdout_limit, stderr_limit, start, limit);
  log_call(policy, argv, cwd_text, start, result);
  return result;
}

Result<ExecResult> proc_spawn(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& cwd, std::uint32_t timeout_ms, std::uint32_t stdout_cap,
                              std::uint32_t stderr_cap, Clock::time_point start, const RunLimit& limit) {
  process::Options o;
  o.program = program;
  o.args = args;
  // HOME and TMPDIR both name the working folder, so a program that follows them keeps its files
  // there.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/local/bin", "HOME=" + cwd.native(),
                                   "TMPDIR=" + cwd.native()};
  o.cwd = cwd;
  // A session of its own (no terminal of the server's), under a supervisor: whatever the program
  // starts, also in another session, ends with the call.
  o.new_session = true;
  o.contain = true;
  process::RunOptions ro;
  ro.stdout_cap = stdout_cap;
  ro.stderr_cap = stderr_cap;
  // The node run's own end comes first when it is sooner.
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  // Worked out before the start, because afterwards a timeout alone does not say whose time ran
  // out.
  const bool run_bounds = limit.caps(start + timeout - Clock::now());
  ro.deadline = limit.cap(start + timeout);
  ro.stop_fd = limit.stop_fd();
  ro.drain_after_kill = kDrainAfterKill;
  auto ran = process::run(std::move(o), ro);
  if (!ran) return err(kNotStarted);
  // With a timeout of 5000 ms and 2000 ms left in the node run, a timeout is the run's end and
  // `limit.end()` is called. With 60000 ms left, only this call is over.
  if (ran->stopped || (ran->timed_out && run_bounds)) limit.end();

  ExecResult r;
  r.exit_code = ran->status.code();
  // The caps count bytes and may cut a character in two, and programs may print any bytes; the
  // text handed to the guest must still be valid UTF-8.
  r.stdout = utf8::lossy(ran->out);
  r.stderr = utf8::lossy(ran->err);
  r.stdout_truncated = ran->out_truncated;
  r.stderr_truncated = ran->err_truncated;
  r.duration_ms = elapsed_ms(start);
  // A timeout or stop is still a successful result with the output so far, as is a non-zero exit
  // code; the error case is for calls refused or not started.
  r.killed_on_timeout = ran->timed_out || ran->stopped;
  return r;
}

}  // namespace proc_host

}  // namespace pexa::node_runtime
