// Child processes: every program the system starts goes through here.
//
// A child gets exactly the three standard streams it is given (a pipe, /dev/null or a descriptor the
// caller names; never this process's own standard input or output) and nothing else, the default
// disposition of every signal, an empty signal mask and a process group of its own (or a session of its
// own). Waiting uses a pidfd, so it can be combined with other descriptors in one poll and given a
// deadline. `kill` ends the child's whole process group.
//
// A contained child (`Options::contain`) goes further: it runs under a small supervisor process that
// is a child subreaper, so that every process it leaves behind, also one that called setsid or
// double-forked, stays under the supervisor; `kill`, and the end of the `Child` handle, end all of
// them, and so does the death of this process.
//
//   process::Options o;
//   o.program = "/bin/ls";
//   o.args = {"-l"};
//   o.contain = true;
//   process::RunOptions ro;
//   ro.stdout_cap = 65536;
//   ro.deadline = process::Clock::now() + 10s;
//   auto r = process::run(o, ro);      // r->status.code(), r->out, r->timed_out
//
//   auto child = process::spawn(o);    // or a handle: pipes, wait_until(deadline), kill()
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace pexa::process {

using Clock = std::chrono::steady_clock;

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { kNull, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // kFd: a descriptor of this process, duplicated into the child (never 0 or 1)

  static Stream null() { return {}; }
  static Stream pipe() { return {Kind::kPipe, -1}; }
  static Stream fd_of(int fd) { return {Kind::kFd, fd}; }
};

struct Options {
  // An absolute or relative path, or a bare name looked up in this process's PATH.
  std::filesystem::path program;
  std::vector<std::string> args;     // after argv[0]
  std::optional<std::string> argv0;  // default: the program as given
  // The whole environment, "NAME=value" each; nullopt: this process's environment.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path cwd;  // empty: this process's current folder
  Stream in, out, err;
  bool new_session = false;  // a session of its own instead of only a process group
  bool contain = false;      // under a supervisor: nothing the child starts outlives the handle
};

// This process's environment with `set` applied (a value replaces the variable's old one).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set);

// How a child ended (a wait status).
struct ExitStatus {
  int wait_status = 0;

  bool exited() const;
  int exit_code() const;  // when exited()
  bool signaled() const;
  int signal() const;  // when signaled()
  // The exit status, the negated signal number, or -1.
  int code() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child's group (contained: every process under it) unless it has been reaped or released.
  ~Child();

  pid_t pid() const { return pid_; }
  bool contained() const { return supervisor_ >= 0; }

  // This process's ends of the piped streams, -1 for streams that are not piped. The handle owns them.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Readable when `try_wait` may have news (a pidfd, or the supervisor's socket).
  int wait_fd() const { return wait_fd_; }

  // The exit status once the child has ended (reaped then), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits until the child ends or the deadline passes (nullopt).
  Result<std::optional<ExitStatus>> wait_until(Clock::time_point deadline);
  Result<ExitStatus> wait();

  // A signal to the child's process group (nothing once the child has been reaped).
  void signal(int sig);
  // SIGKILL to the child's process group, or, contained, to every process under the supervisor; then
  // waits until the child has ended (contained: until all of them have). Returns the child's status
  // when it is known.
  std::optional<ExitStatus> kill();

  // Gives up the handle and leaves the child running on its own (not for contained children, whose
  // tree ends with the handle). Returns its process id.
  pid_t release();

 private:
  friend Result<Child> spawn(const Options& options);
  void reset();
  Result<std::optional<ExitStatus>> poll_supervisor();

  pid_t pid_ = -1;
  pid_t supervisor_ = -1;  // contained only
  int wait_fd_ = -1;       // pidfd (direct) or control socket (contained)
  int in_ = -1, out_ = -1, err_ = -1;
  bool all_gone_ = false;
  std::optional<ExitStatus> status_;
};

// Starts a child. The error names the program and the system's reason.
Result<Child> spawn(const Options& options);

// What a finished child wrote and how it ended.
struct Captured {
  ExitStatus status;
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  bool timed_out = false;  // the deadline passed: the child was killed
  bool stopped = false;    // `stop_fd` became readable: the child was killed
};

struct RunOptions {
  std::size_t stdout_cap = SIZE_MAX;  // bytes beyond a cap are read and dropped
  std::size_t stderr_cap = SIZE_MAX;
  std::optional<std::string> input;  // written to standard input, which is then closed
  std::optional<Clock::time_point> deadline;
  int stop_fd = -1;  // when readable, the child is killed as at the deadline
  // After a kill, how long the pipes may still be drained: a process that left the group (not
  // contained) can hold them open for ever.
  std::chrono::milliseconds drain_after_kill{500};
};

// Starts the child with its standard output and error on pipes (and its input too when `input` is
// given), reads both to their ends on the calling thread, and waits for it. At the deadline, or when
// `stop_fd` becomes readable, the child is killed (see `Child::kill`) and what it wrote so far is kept.
Result<Captured> run(Options options, const RunOptions& run_options);
// The same for a child already started with its standard output and error on pipes (and its input,
// when `input` is given), so that a failure to start can be told from a failure while it runs.
Result<Captured> run(Child& child, const RunOptions& run_options);

}  // namespace pexa::process
