#include "node_runtime/proc_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace pexa::node_runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<fs::path> resolved_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool known_level(std::string_view level) {
  return level == "full" || level == "readonly" || level == "standard";
}

bool is_builtin_tool(std::string_view name) {
  return std::any_of(std::begin(proc_host::kBuiltinTools), std::end(proc_host::kBuiltinTools),
                     [&](const char* t) { return name == t; });
}

// Worked out on each call, so that a tool installed or removed meanwhile counts as it is now.
std::vector<fs::path> builtin_tool_paths() {
  std::vector<fs::path> out;
  for (const char* tool : proc_host::kBuiltinTools) {
    for (const char* folder : proc_host::kToolFolders) {
      if (auto p = resolved_path(fs::path(folder) / tool)) out.push_back(*p);
    }
  }
  return out;
}

bool listed(const std::vector<std::string>& allowed_binaries, const fs::path& program) {
  for (const std::string& entry : allowed_binaries) {
    if (has_nul(entry) || !fs::path(entry).is_absolute()) continue;
    if (auto p = resolved_path(entry); p && *p == program) return true;
  }
  return false;
}

bool within(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

std::uint32_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// What one reader thread hands to the supervisor.
struct Capture {
  std::string text;
  bool truncated = false;
  bool ok = true;
};

// Reads `fd` to its end, keeping the first `cap` bytes and draining the rest so that the child never
// blocks on a full pipe. When `stop_fd` becomes readable (the supervisor gave up waiting for the end)
// it takes what the pipe still holds and ends; a writer that keeps filling the pipe cannot hold it,
// as that last drain reads at most a few pipe buffers.
void read_stream(int fd, int stop_fd, std::size_t cap, std::promise<Capture> done) {
  constexpr int kLastReads = 32;
  Capture c;
  std::string kept;
  char buf[8192];
  bool stopping = false;
  int last_reads = 0;
  while (true) {
    if (stopping && ++last_reads > kLastReads) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (!stopping) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        c.ok = false;
        break;
      }
      if (fds[0].revents == 0 && fds[1].revents != 0) stopping = true;
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) break;
        continue;
      }
      c.ok = false;
      break;
    }
    if (n == 0) break;
    std::size_t take = std::min(static_cast<std::size_t>(n), cap - std::min(cap, kept.size()));
    kept.append(buf, take);
    if (take < static_cast<std::size_t>(n)) c.truncated = true;
  }
  c.text = utf8::lossy(kept);
  done.set_value(std::move(c));
}

// A descriptor at 3 or above, so that placing the child's standard streams never overwrites another.
int above_std(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = above_std(p[0]);
  write_end.fd = above_std(p[1]);
  return read_end.fd >= 0 && write_end.fd >= 0;
}

// Starts the child; its pid, or an error.
std::optional<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                           int out_w, int err_w) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/local/bin", "HOME=" + cwd.native(),
                                  "TMPDIR=" + cwd.native()};
  std::vector<char*> argv;
  std::string prog = program.native();
  argv.push_back(prog.data());
  std::vector<std::string> rest(args);
  for (auto& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::nullopt;
  }
  // glibc's sigfillset leaves out its two internal signals, and its spawn then starts the child with
  // them ignored; every bit set puts them back to their default too.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // Only the three standard streams reach the child: every other descriptor is closed, whatever
  // other threads opened without close-on-exec.
  bool ok = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&fa, out_w, 1) == 0 &&
            posix_spawn_file_actions_adddup2(&fa, err_w, 2) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0 &&
            posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str()) == 0 &&
            posix_spawnattr_setflags(
                &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
            posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
            posix_spawnattr_setsigmask(&attr, &none) == 0;
  pid_t pid = -1;
  if (ok) ok = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (!ok) return std::nullopt;
  return pid;
}

void log_call(const ProcPolicy& policy, const std::vector<std::string>& argv, const std::string& cwd,
              Clock::time_point start, const Result<ExecResult>& result) {
  auto logger = spdlog::default_logger_raw();
  if (!logger->should_log(spdlog::level::info)) return;
  json::Json line = json::Json::object();
  line["argv[0]"] = argv.empty() ? json::Json(nullptr) : json::Json(argv.front());
  line["cwd"] = cwd;
  line["duration-ms"] = elapsed_ms(start);
  line["error"] = result ? json::Json(nullptr) : json::Json(result.error());
  line["exit-code"] = result ? json::Json(result->exit_code) : json::Json(nullptr);
  line["killed"] = result ? result->killed_on_timeout : false;
  line["security_level"] = policy.security_level;
  logger->info("proc-host {}", json::compact(line));
}

}  // namespace

Result<fs::path> ProcPolicy::executable(std::string_view program) const {
  if (!known_level(security_level) || program.empty() || has_nul(program)) return err(proc_host::kDeniedArgv);
  std::optional<fs::path> resolved;
  if (program.find('/') != std::string_view::npos) {
    resolved = resolved_path(fs::path(program));
  } else {
    if (security_level != "full" && !is_builtin_tool(program)) return err(proc_host::kDeniedArgv);
    for (const char* folder : proc_host::kToolFolders) {
      if ((resolved = resolved_path(fs::path(folder) / program))) break;
    }
  }
  if (!resolved) return err(proc_host::kDeniedArgv);
  bool admitted = false;
  if (security_level == "full") {
    admitted = true;
  } else if (security_level == "readonly") {
    auto tools = builtin_tool_paths();
    admitted = listed(allowed_binaries, *resolved) ||
               std::find(tools.begin(), tools.end(), *resolved) != tools.end();
  } else {
    admitted = listed(allowed_binaries, *resolved);
  }
  if (!admitted) return err(proc_host::kDeniedArgv);
  return *resolved;
}

namespace proc_host {

namespace {

Result<ExecResult> checked_run(const ProcPolicy& policy, const std::vector<std::string>& argv,
                               const std::string& cwd_text, std::uint32_t timeout_ms,
                               std::uint32_t stdout_limit, std::uint32_t stderr_limit,
                               Clock::time_point start) {
  if (argv.empty() || argv.front().empty() ||
      std::any_of(argv.begin(), argv.end(), [](const std::string& a) { return has_nul(a); }))
    return err(kDeniedArgv);
  if (!known_level(policy.security_level)) return err(kDeniedArgv);
  auto program = policy.executable(argv.front());
  if (!program) return err(std::move(program).error());

  if (has_nul(cwd_text)) return err(kDeniedCwd);
  auto cwd = resolved_path(fs::path(cwd_text));
  std::error_code ec;
  if (!cwd || !fs::is_directory(*cwd, ec)) return err(kDeniedCwd);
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

  if (timeout_ms > policy.timeout_ms || timeout_ms > ProcPolicy::kTimeoutMax) return err(kDeniedTimeoutLimit);
  if (stdout_limit > ProcPolicy::kStdoutMax || stderr_limit > ProcPolicy::kStderrMax)
    return err(kDeniedOutputLimit);
  std::uint32_t out_cap = std::min(stdout_limit, policy.stdout_max_bytes);
  std::uint32_t err_cap = std::min(stderr_limit, policy.stderr_max_bytes);

  std::vector<std::string> args(argv.begin() + 1, argv.end());
  return proc_spawn(*program, args, *cwd, timeout_ms, out_cap, err_cap, start);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

pid_t wait_blocking(pid_t pid, int* status) {
  while (true) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Result<ExecResult> exec_run(const ProcPolicy& policy, const std::vector<std::string>& argv,
                            std::string_view cwd, std::uint32_t timeout_ms, std::uint32_t stdout_limit,
                            std::uint32_t stderr_limit) {
  Clock::time_point start = Clock::now();
  std::string cwd_text = !cwd.empty()                        ? std::string(cwd)
                         : !policy.allowed_cwd_roots.empty() ? policy.allowed_cwd_roots.front()
                                                             : std::string(".");
  auto result = checked_run(policy, argv, cwd_text, timeout_ms, stdout_limit, stderr_limit, start);
  log_call(policy, argv, cwd_text, start, result);
  return result;
}

Result<ExecResult> proc_spawn(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& cwd, std::uint32_t timeout_ms, std::uint32_t stdout_cap,
                              std::uint32_t stderr_cap, Clock::time_point start) {
  Fd out_r, out_w, err_r, err_w, stop_r, stop_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(stop_r, stop_w))
    return err(kNotStarted);
  // The readers poll, so that they can give up on a pipe that a vanished process keeps open.
  if (::fcntl(out_r.fd, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK) != 0)
    return err(kNotStarted);

  auto started = spawn(program, args, cwd, out_w.fd, err_w.fd);
  if (!started) return err(kNotStarted);
  const pid_t pid = *started;
  out_w.reset();
  err_w.reset();

  bool ended = false;
  int status = 0;
  auto kill_group = [&] { ::kill(-pid, SIGKILL); };

  std::promise<Capture> out_p, err_p;
  std::future<Capture> out_f = out_p.get_future(), err_f = err_p.get_future();
  std::thread out_t, err_t;
  try {
    out_t = std::thread(read_stream, out_r.fd, stop_r.fd, stdout_cap, std::move(out_p));
    err_t = std::thread(read_stream, err_r.fd, stop_r.fd, stderr_cap, std::move(err_p));
  } catch (const std::system_error&) {
    kill_group();
    wait_blocking(pid, &status);
    stop_w.reset();
    if (out_t.joinable()) out_t.join();
    return err(kNotStarted);
  }

  std::optional<Capture> out_c, err_c;
  auto take = [](std::future<Capture>& f, std::optional<Capture>& slot, Clock::time_point until) {
    if (slot || !f.valid()) return;
    if (f.wait_until(until) != std::future_status::ready) return;
    try {
      slot = f.get();
    } catch (const std::future_error&) {
      slot = Capture{{}, false, false};
    }
  };
  // Stops the readers (they take what the pipes still hold) and waits for the threads.
  auto finish_readers = [&] {
    stop_w.reset();
    out_t.join();
    err_t.join();
    take(out_f, out_c, Clock::now());
    take(err_f, err_c, Clock::now());
  };

  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  while (true) {
    take(out_f, out_c, Clock::now());
    take(err_f, err_c, Clock::now());
    if (!ended) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        ended = true;
      } else if (r < 0 && errno != EINTR) {
        kill_group();
        wait_blocking(pid, &status);
        finish_readers();
        return err(kNotStarted);
      }
    }
    if (ended && out_c && err_c) break;
    if (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    kill_group();
    killed = true;
    if (!ended) {
      if (wait_blocking(pid, &status) != pid) {
        finish_readers();
        return err(kNotStarted);
      }
      ended = true;
    }
    // The killed group's pipes close as its processes die; a process that left the group may keep
    // one open, so the wait for the end of the streams is bounded.
    auto drain_until = Clock::now() + kDrainAfterKill;
    take(out_f, out_c, drain_until);
    take(err_f, err_c, drain_until);
    break;
  }
  finish_readers();
  if (!out_c || !err_c || !out_c->ok || !err_c->ok) return err(kNotStarted);

  ExecResult r;
  r.exit_code = exit_code_of(status);
  r.stdout = std::move(out_c->text);
  r.stderr = std::move(err_c->text);
  r.stdout_truncated = out_c->truncated;
  r.stderr_truncated = err_c->truncated;
  r.duration_ms = elapsed_ms(start);
  r.killed_on_timeout = killed;
  return r;
}

}  // namespace proc_host

}  // namespace pexa::node_runtime
