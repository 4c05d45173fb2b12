/*
 * Starts programs with posix_spawn, waits for them, signals them and captures their output.
 * `spawn` prepares the child's descriptors, arguments and signal state, then hands the pipe ends
 * and a waitable descriptor to a `Child`, which owns them from then on. A direct child is waited
 * for and killed through its process id; a contained one through two-integer messages on a socket
 * to its supervisor, whose answers `Child` caches in `status_` and `all_gone_`. `run` sits on top:
 * one poll loop feeds input, drains both outputs and watches for the exit, the stop descriptor and
 * the deadline.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "common/unique_fd.hpp"
#include "process/supervisor_image.hpp"

extern char** environ;

namespace pexa::process {

namespace fs = std::filesystem;

namespace {

// Supervisor messages (see supervisor/supervisor.c).
enum : int32_t { kStarted = 1, kExecFailed = 2, kExited = 3, kAllGone = 4 };
// These two kinds travel to the supervisor, the four above come back from it. Both sets, and the
// two descriptor numbers below, are repeated in supervisor.c and must be changed there together.
enum : int32_t { kKillAll = 'K', kSignal = 'S' };
constexpr int kControlFd = 3;
constexpr int kImageFd = 4;
// Descriptors handed to posix_spawn's file actions are moved at or above this, so that placing the
// child's low descriptors never overwrites one that is still to be placed.
constexpr int kHighFd = 10;
// How long a killed tree may take to go before the supervisor itself is killed.
constexpr auto kSupervisorGrace = std::chrono::seconds(10);

std::string sys_error(int e) { return std::strerror(e); }

using Fd = UniqueFd;

// A close-on-exec copy of `fd` at or above kHighFd; the original is closed when `owned`.
Fd high(int fd, bool owned) {
  if (fd < 0) return Fd();
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  int e = errno;
  // close may overwrite errno, and callers report errno when the duplication failed, so the value
  // from fcntl is put back afterwards.
  if (owned) ::close(fd);
  errno = e;
  return Fd(moved);
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = high(p[0], true);
  write_end = high(p[1], true);
  return read_end && write_end;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The supervisor executable, in a sealed memory file made once per process.
Result<int> supervisor_fd() {
  static std::once_flag once;
  static int fd = -1;
  static int error = 0;
  // The body runs once, so its outcome is final: a failure is kept in `error` and returned to each
  // later caller without another try. On success the descriptor stays open for the life of the
  // process and is shared by all contained spawns, so callers must not close it.
  std::call_once(once, [] {
    std::span<const unsigned char> image = supervisor_image();
#ifndef MFD_EXEC
    constexpr unsigned kMfdExec = 0x0010U;  // newer kernels want executable memory files named so
#else
    constexpr unsigned kMfdExec = MFD_EXEC;
#endif
    int f = ::memfd_create("pexa-supervisor", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    // A kernel that does not know the exec flag rejects it with EINVAL, so the call is repeated
    // without it.
    if (f < 0 && errno == EINVAL) f = ::memfd_create("pexa-supervisor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (f < 0) {
      error = errno;
      return;
    }
    size_t done = 0;
    while (done < image.size()) {
      ssize_t n = ::write(f, image.data() + done, image.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        ::close(f);
        return;
      }
      done += static_cast<size_t>(n);
    }
    ::fcntl(f, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    Fd moved = high(f, true);
    if (!moved) {
      error = errno;
      return;
    }
    fd = moved.release();
  });
  if (fd < 0) return err("supervisor: " + sys_error(error));
  return fd;
}

// A bare name searched in PATH as execvp would (empty PATH entries meaning the current folder).
Result<std::string> resolve_program(const fs::path& program) {
  const std::string& text = program.native();
  if (text.empty()) return err(std::string("no program given"));
  if (text.find('/') != std::string::npos) return text;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/bin:/usr/bin";
  size_t start = 0;
  // The comparison includes the end of the string so that a trailing colon, or an empty PATH,
  // still yields one empty entry. With PATH "/a::/b" and the name "ls" the candidates are "/a/ls",
  // "./ls" and "/b/ls", in that order.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + text;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return err(text + ": not found in PATH");
}

// The pointers refer into the strings of `v`, so `v` must stay alive and unchanged for as long as
// the result is used. The closing null is what ends argv and envp for exec.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Reads one supervisor message; 0 when none is waiting, -1 at the end of the socket.
int read_message(int fd, int32_t (&msg)[2], bool block) {
  while (true) {
    ssize_t n = ::recv(fd, msg, sizeof msg, block ? 0 : MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof msg)) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
}

bool send_message(int fd, int32_t kind, int32_t value) {
  int32_t msg[2] = {kind, value};
  while (true) {
    ssize_t n = ::send(fd, msg, sizeof msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof msg)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

pid_t reap_blocking(pid_t pid, int* status) {
  while (true) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Rounds up, so that 0.3 ms left gives 1 and not a poll that returns at once and spins. A deadline
// already past gives 0, and two hours give 60000: a timeout from here does not prove that the
// deadline has come, so callers check the clock again.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// write(2) to a pipe without SIGPIPE for this process when the reader is gone.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow. Only when there was none
  // does the EPIPE branch below take the signal out of the queue, before the old mask is restored
  // and would deliver it.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  if (n < 0 && e == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' makes find return npos, and the whole entry is then taken as the name.
    std::string name(entry.substr(0, entry.find('=')));
    if (!set.count(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

bool ExitStatus::exited() const { return WIFEXITED(wait_status); }
int ExitStatus::exit_code() const { return WEXITSTATUS(wait_status); }
bool ExitStatus::signaled() const { return WIFSIGNALED(wait_status); }
int ExitStatus::signal() const { return WTERMSIG(wait_status); }
// For example, exit(3) gives 3 and a death by SIGKILL gives -9, so a negative value other than -1
// always means a signal; -1 can also mean a status that is neither.
int ExitStatus::code() const {
  if (exited()) return exit_code();
  if (signaled()) return -signal();
  return -1;
}

// ---------------------------------------------------------------------------------------------------

Result<Child> spawn(const Options& options) {
  auto program = resolve_program(options.program);
  if (!program) return err("spawn: " + program.error());
  auto failed = [&](int e) { return err("spawn " + *program + ": " + sys_error(e)); };

  // The child's three streams, and this process's ends of the pipes.
  Fd child_side[3];
  Fd parent_side[3];
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stream::Kind::kNull:
        break;
      case Stream::Kind::kPipe: {
        Fd r, w;
        if (!make_pipe(r, w)) return failed(errno);
        // Input flows the other way from output: the child reads stream 0 and writes streams 1 and
        // 2, so the ends are swapped for i == 0.
        child_side[i] = std::move(i == 0 ? r : w);
        parent_side[i] = std::move(i == 0 ? w : r);
        break;
      }
      case Stream::Kind::kFd:
        // This process's own standard input and output belong to it alone (they may carry a protocol).
        if (streams[i]->fd <= 1)
          return err("spawn " + *program + ": standard input and output are never passed on");
        // Only a duplicate is made, so the caller's descriptor stays open and remains the caller's
        // to close.
        child_side[i] = high(streams[i]->fd, false);
        if (!child_side[i]) return failed(errno);
        break;
    }
  }

  std::vector<std::string> argv_s;
  Fd control_parent, control_child;
  int image_fd = -1;
  std::string exec_path = *program;
  if (options.contain) {
    auto image = supervisor_fd();
    if (!image) return err("spawn " + *program + ": " + image.error());
    image_fd = *image;
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return failed(errno);
    control_parent = high(sp[0], true);
    control_child = high(sp[1], true);
    if (!control_parent || !control_child) return failed(errno);
    // The path is opened in the child after the file actions have run, so "self" is the child and
    // the number is where the image was placed there, not its number in this process.
    exec_path = "/proc/self/fd/" + std::to_string(kImageFd);
    argv_s = {"pexa-supervisor", options.new_session ? "session" : "group", *program};
  }
  // For "ls" with "-l", a contained child gets "pexa-supervisor", "group", "/bin/ls", "ls", "-l";
  // a direct one gets just "ls", "-l". The supervisor executes its third entry and passes on
  // everything from the fourth.
  argv_s.push_back(options.argv0 ? *options.argv0 : options.program.native());
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_s = options.env ? *options.env : environment_with({});
  std::vector<char*> argv = c_strings(argv_s);
  std::vector<char*> envp = c_strings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return failed(e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return failed(e);
  }
  // glibc's sigfillset leaves out its two internal signals, and its spawn then starts the child with
  // them ignored; every bit set puts them back to their default too.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  int rc = 0;
  // Keeps the first error and ignores the results of later steps; the spawn below is only tried
  // while `rc` is still 0.
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  // dup2 leaves the target without close-on-exec, which is how these descriptors survive the exec
  // while their high-numbered sources do not. A stream without a descriptor gets /dev/null.
  for (int i = 0; i < 3; ++i) {
    if (child_side[i])
      step(posix_spawn_file_actions_adddup2(&fa, child_side[i].get(), i));
    else
      step(posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
  }
  // Closing starts at 3 for a direct child and at 5 for a contained one, whose supervisor needs 3
  // and 4. It has to come after the dup2 steps, because it also closes their sources.
  int first_closed = 3;
  if (options.contain) {
    step(posix_spawn_file_actions_adddup2(&fa, control_child.get(), kControlFd));
    step(posix_spawn_file_actions_adddup2(&fa, image_fd, kImageFd));
    first_closed = kImageFd + 1;
  }
  // Nothing else reaches the child, whatever other threads opened without close-on-exec.
  step(posix_spawn_file_actions_addclosefrom_np(&fa, first_closed));
  if (!options.cwd.empty()) step(posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str()));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A contained child's supervisor sets up the program's group or session itself.
  if (options.contain || options.new_session)
    flags |= POSIX_SPAWN_SETSID;
  else
    flags |= POSIX_SPAWN_SETPGROUP;
  step(posix_spawnattr_setflags(&attr, flags));
  step(posix_spawnattr_setpgroup(&attr, 0));
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setsigmask(&attr, &none));
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, exec_path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(rc);
  // The child has its own copies now. If this process kept the write ends of the output pipes,
  // reading them would never reach an end; if it kept the supervisor's socket end, the death of
  // the supervisor would go unnoticed.
  for (Fd& f : child_side) f.reset();
  control_child.reset();

  Child child;
  child.in_ = parent_side[0].release();
  child.out_ = parent_side[1].release();
  child.err_ = parent_side[2].release();
  if (!options.contain) {
    child.pid_ = pid;
    child.wait_fd_ = pidfd_open(pid);  // -1 on kernels without pidfds: waiting then polls
    return child;
  }
  child.supervisor_ = pid;
  child.wait_fd_ = control_parent.release();
  int32_t msg[2];
  // Blocks until the supervisor knows whether its exec worked, so that a program that cannot be
  // started is an error of `spawn` and not an exit status found later.
  if (read_message(child.wait_fd_, msg, true) != 1) {
    child.reset();
    return err("spawn " + *program + ": the supervisor did not start");
  }
  if (msg[0] != kStarted) {
    // The supervisor sends the errno of the failing call as the value. `pid_` is still -1 here, so
    // `reset` sends no kill message: it closes the socket and reaps the supervisor.
    int e = msg[0] == kExecFailed ? msg[1] : EPROTO;
    child.reset();
    return failed(e);
  }
  child.pid_ = msg[1];
  return child;
}

// ---------------------------------------------------------------------------------------------------

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Whatever this handle held is killed and reaped first, which can block. The source is left with
// empty members, so its destructor has nothing to close or kill.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    supervisor_ = std::exchange(other.supervisor_, -1);
    wait_fd_ = std::exchange(other.wait_fd_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    all_gone_ = std::exchange(other.all_gone_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (pid_ > 0 || supervisor_ > 0) {
    // For a contained child a known exit status is not enough, since descendants may still be
    // running; only `all_gone_` settles it. For a direct child the status means it has been
    // reaped, and its process id must not be signalled again.
    if (contained() ? !all_gone_ : !status_) kill();
  }
  if (supervisor_ > 0) {
    // The supervisor ends right after reporting that its tree is gone; the grace covers a process
    // stuck in the kernel, after which the supervisor goes and the rest of its tree is orphaned.
    close_fd(wait_fd_);
    // Closing the socket above is itself an order to the supervisor: it takes the end of the
    // socket as a request to kill its tree.
    auto until = Clock::now() + kSupervisorGrace;
    int status = 0;
    while (::waitpid(supervisor_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(supervisor_, SIGKILL);
        reap_blocking(supervisor_, &status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close_fd(wait_fd_);
  pid_ = -1;
  supervisor_ = -1;
  all_gone_ = false;
  status_.reset();
}

void Child::close_stdin() { close_fd(in_); }
void Child::close_stdout() { close_fd(out_); }
void Child::close_stderr() { close_fd(err_); }

// Takes in all waiting messages without blocking. The program's exit and the end of its tree are
// separate facts, so a status can be returned while `all_gone_` is still false.
Result<std::optional<ExitStatus>> Child::poll_supervisor() {
  int32_t msg[2];
  while (!status_ || !all_gone_) {
    int r = read_message(wait_fd_, msg, false);
    if (r == 0) break;
    if (r < 0) {
      // With the socket at its end no further message can come, so this stops `kill` from waiting
      // for one. Without a status by then, the program's result is lost and the caller gets an
      // error.
      all_gone_ = true;
      if (!status_) return err(std::string("the supervisor of process ") + std::to_string(pid_) + " ended");
      break;
    }
    if (msg[0] == kExited) status_ = ExitStatus{msg[1]};
    if (msg[0] == kAllGone) all_gone_ = true;
  }
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // A child can be reaped only once, so the cached status answers all later calls. An empty handle
  // gives nullopt.
  if (status_ || pid_ <= 0) return status_;
  if (contained()) return poll_supervisor();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    status_ = ExitStatus{status};
    // `wait_fd()` is -1 from here on, so a caller must ask for it anew each time it builds a poll
    // set.
    close_fd(wait_fd_);
  } else if (r < 0) {
    return err("wait for process " + std::to_string(pid_) + ": " + sys_error(errno));
  }
  return status_;
}

// The status is checked before the clock, so a deadline already past still gets one look. Waking
// from poll is only a hint; the next `try_wait` decides.
Result<std::optional<ExitStatus>> Child::wait_until(Clock::time_point deadline) {
  while (true) {
    auto st = try_wait();
    if (!st || *st) return st;
    if (Clock::now() >= deadline) return std::optional<ExitStatus>();
    if (wait_fd_ >= 0) {
      pollfd p{wait_fd_, POLLIN, 0};
      ::poll(&p, 1, remaining_ms(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

Result<ExitStatus> Child::wait() {
  while (true) {
    // One hour is just the length of a slice: nullopt means that it passed, and the loop starts
    // another.
    auto st = wait_until(Clock::now() + std::chrono::hours(1));
    if (!st) return err(std::move(st).error());
    if (*st) return **st;
  }
}

void Child::signal(int sig) {
  // Once the child is reaped its number may be reused, and the signal could hit an unrelated
  // group.
  if (pid_ <= 0 || status_) return;
  if (contained()) {
    send_message(wait_fd_, kSignal, sig);
  } else {
    ::kill(-pid_, sig);
  }
}

// For a contained child the wait is limited by the grace period, so the result can be empty and
// `all_gone_` still false. A direct child is waited for without a limit. Calling it again after
// the end sends nothing and returns the stored status.
std::optional<ExitStatus> Child::kill() {
  if (pid_ <= 0) return status_;
  if (contained()) {
    if (all_gone_) return status_;
    send_message(wait_fd_, kKillAll, 0);
    auto until = Clock::now() + kSupervisorGrace;
    while (!all_gone_ && Clock::now() < until) {
      if (!poll_supervisor()) break;
      if (all_gone_) break;
      pollfd p{wait_fd_, POLLIN, 0};
      ::poll(&p, 1, remaining_ms(until));
    }
    return status_;
  }
  if (status_) return status_;
  // Unreaped, so its process id (and so its group's) cannot have been reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (reap_blocking(pid_, &status) == pid_) status_ = ExitStatus{status};
  close_fd(wait_fd_);
  return status_;
}

pid_t Child::release() {
  pid_t pid = pid_;
  // The handle stays intact here and still kills the tree when it is destroyed. In the direct case
  // below, the process remains a child of this one, so whoever takes the id also takes on reaping
  // it.
  if (contained()) return pid;  // a contained tree never outlives its handle
  close_stdin();
  close_stdout();
  close_stderr();
  close_fd(wait_fd_);
  pid_ = -1;
  return pid;
}

// ---------------------------------------------------------------------------------------------------

namespace {

// One output stream being read to its end (the descriptor stays the child handle's).
struct Sink {
  int fd = -1;
  std::string* text;
  std::size_t cap;
  bool* truncated;
  bool done = false;
  bool open() const { return !done; }
  // Reads what is there; done at the end of the stream or on an error.
  void drain() {
    // Reads until the descriptor would block, so it must be non-blocking or one quiet stream would
    // stall the whole loop. A descriptor of -1 fails to read and simply ends the sink.
    char buf[16384];
    while (!done) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        done = true;
        return;
      }
      // With a cap of 10, 8 bytes held and 5 read, `room` is 2: two bytes are appended, three
      // dropped and `truncated` set. Reading goes on past the cap so that the child does not block
      // on a full pipe.
      std::size_t room = cap - std::min(cap, text->size());
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      text->append(buf, take);
      if (take < static_cast<std::size_t>(n)) *truncated = true;
    }
  }
};

}  // namespace

Result<Captured> run(Options options, const RunOptions& ro) {
  options.out = Stream::pipe();
  options.err = Stream::pipe();
  if (ro.input) options.in = Stream::pipe();
  auto spawned = spawn(options);
  if (!spawned) return err(std::move(spawned).error());
  // `spawned` is destroyed on return, so for a contained child any descendants still running are
  // killed then.
  return run(*spawned, ro);
}

Result<Captured> run(Child& child, const RunOptions& ro) {
  Captured c;
  Sink sinks[2] = {{child.stdout_fd(), &c.out, ro.stdout_cap, &c.out_truncated},
                   {child.stderr_fd(), &c.err, ro.stderr_cap, &c.err_truncated}};
  for (Sink& s : sinks) ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
  std::string_view input = ro.input ? std::string_view(*ro.input) : std::string_view();
  int in_fd = child.stdin_fd();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // With nothing to write, the pipe is closed at once; a child reading its input would otherwise
    // wait for an end that does not come.
    if (input.empty()) {
      child.close_stdin();
      in_fd = -1;
    }
  }

  std::optional<ExitStatus> status;
  bool killed = false;
  auto kill_now = [&] {
    killed = true;
    if (auto s = child.kill()) status = s;
  };
  while (true) {
    if (!status) {
      auto st = child.try_wait();
      if (!st) {
        kill_now();
        return err(std::move(st).error());
      }
      status = *st;
    }
    // Both conditions are needed: a child can close its outputs long before it exits, and a
    // descendant can hold them open after it has.
    if (status && !sinks[0].open() && !sinks[1].open()) break;
    pollfd fds[5];
    int n = 0;
    for (Sink& s : sinks)
      if (s.open()) fds[n++] = {s.fd, POLLIN, 0};
    int in_at = -1, wait_at = -1, stop_at = -1;
    if (in_fd >= 0) fds[in_at = n++] = {in_fd, POLLOUT, 0};
    if (!status && child.wait_fd() >= 0) fds[wait_at = n++] = {child.wait_fd(), POLLIN, 0};
    if (ro.stop_fd >= 0) fds[stop_at = n++] = {ro.stop_fd, POLLIN, 0};
    int timeout = ro.deadline ? remaining_ms(*ro.deadline) : 60'000;
    // Without a descriptor to announce the exit, poll wakes at least every 2 ms so that `try_wait`
    // is asked again.
    if (!status && child.wait_fd() < 0) timeout = std::min(timeout, 2);  // no pidfd: poll the status
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) {
      kill_now();
      return err("poll: " + sys_error(errno));
    }
    // Both streams are read whatever woke the poll; an empty one just returns.
    for (Sink& s : sinks) s.drain();
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t w = write_no_sigpipe(in_fd, input.data(), input.size());
      // A pipe may take only part of the input: if 65536 of 100000 bytes go in, the remaining
      // 34464 wait for the next round.
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // A child that stops reading early is not a failure of the run: on EPIPE the rest of the
      // input is dropped and its output is still collected.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        child.close_stdin();
        in_fd = -1;
      }
    }
    // Checked before the deadline, so when both have come only `stopped` is set.
    if (stop_at >= 0 && fds[stop_at].revents) {
      c.stopped = true;
      kill_now();
      break;
    }
    if (ro.deadline && Clock::now() >= *ro.deadline) {
      c.timed_out = true;
      kill_now();
      break;
    }
  }
  if (killed) {
    // Killed: what the pipes still hold is kept; a holder outside the group may keep them open, so
    // the wait for their ends is bounded.
    auto until = Clock::now() + ro.drain_after_kill;
    // Drains before looking at the clock, so even a `drain_after_kill` of zero collects what is
    // already in the pipes.
    while (sinks[0].open() || sinks[1].open()) {
      for (Sink& s : sinks) s.drain();
      pollfd fds[2];
      int n = 0;
      for (Sink& s : sinks)
        if (s.open()) fds[n++] = {s.fd, POLLIN, 0};
      if (n == 0 || Clock::now() >= until) break;
      ::poll(fds, static_cast<nfds_t>(n), remaining_ms(until));
    }
  }
  // Reached without a status when `kill` gave up before learning it; the captured output is then
  // discarded in favour of the error.
  if (!status) return err("process " + std::to_string(child.pid()) + ": no exit status");
  c.status = *status;
  return c;
}

}  // namespace pexa::process
