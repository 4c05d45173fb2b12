/*
 * Stores the daemon's port in config.json and records the running daemon in daemon.lock. Both
 * files are small JSON objects whose text is made and parsed by paired functions, with numbers
 * checked by unsigned_member. load_or_init_config falls back to the default port and writes it
 * out. acquire_lock trusts an existing lock only when live_daemon, which asks the system tools
 * through run_tool, finds that process running.
 */
#include "daemon/config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

// POSIX leaves it to the program to declare this variable; run_tool passes it on so that the child
// gets this process's environment.
extern char** environ;

namespace pexa::daemon {

namespace fs = std::filesystem;

namespace {

// A missing key, a wrong type, a negative number and one above max all give nullopt: with max
// 65535, 70000 is treated like no port at all.
std::optional<std::uint64_t> unsigned_member(const json::Json& obj, const char* key, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= max) return v;
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

struct Child {
  // Stays -1 when the tool did not exit by itself, for example when a signal ended it.
  int status = -1;
  std::string out;
};

// Runs a system tool with its standard error discarded, standard input closed and a clean
// descriptor set; nullopt when it cannot be started.
std::optional<Child> run_tool(const std::vector<std::string>& argv, bool capture) {
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the tool; the copy that dup2 puts on descriptor 1
  // does not carry the flag and stays open.
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture)
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals pass through exec, so the tool gets an empty mask and default
  // actions whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the read loop below would never see the end of the
  // output.
  if (capture) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture) ::close(pipefd[0]);
    return std::nullopt;
  }
  Child child;
  if (capture) {
    char buf[4096];
    ssize_t n;
    // The output is drained before waiting: a tool blocked on a full pipe would never exit.
    while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      child.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
  }
  int status = 0;
  // A signal may interrupt the wait, which is then repeated; otherwise the child would be left
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return child;
}

std::string lower_lossy(std::string_view s) {
  std::string out = files::display(fs::path(std::string(s)));
  // Changes ASCII letters only: 'A' is 65 and becomes 97, 'a'. Other bytes stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool live_daemon(std::uint32_t pid) {
  // Signal 0 delivers nothing and just tests whether the process can be signalled.
  auto alive = run_tool({"kill", "-0", std::to_string(pid)}, false);
  if (!alive || alive->status != 0) return false;
  // A pid may have been reused by another program since the lock was written, so the name is
  // checked too. The empty title after "comm=" leaves out the heading line.
  auto ps = run_tool({"ps", "-p", std::to_string(pid), "-o", "comm="}, true);
  if (!ps || ps->status != 0) return false;
  return lower_lossy(ps->out).find("pexa-server") != std::string::npos;
}

}  // namespace

std::uint16_t default_port() { return paths::dev_variant() ? 50107 : 50106; }

std::string config_text(const ServerConfig& config) {
  json::OrderedJson j;
  j["port"] = config.port;
  return json::pretty(j);
}

std::optional<ServerConfig> parse_config(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto port = unsigned_member(*parsed, "port", 65535);
  if (!port) return std::nullopt;
  return ServerConfig{static_cast<std::uint16_t>(*port)};
}

std::string lock_text(const DaemonLock& lock) {
  json::OrderedJson j;
  j["pid"] = lock.pid;
  j["port"] = lock.port;
  return json::compact(j);
}

std::optional<DaemonLock> parse_lock(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto pid = unsigned_member(*parsed, "pid", 0xFFFFFFFFu);
  auto port = unsigned_member(*parsed, "port", 65535);
  if (!pid || !port) return std::nullopt;
  return DaemonLock{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*port)};
}

void write_config(const fs::path& dir, std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)files::write_in_place(dir / "config.json", config_text({port}));
}

// A missing, damaged or out-of-range config is replaced by one with the default port, so the next
// start finds a readable file.
std::uint16_t load_or_init_config(const fs::path& dir) {
  if (auto bytes = files::read(dir / "config.json"))
    if (auto config = parse_config(*bytes)) return config->port;
  std::uint16_t port = default_port();
  write_config(dir, port);
  return port;
}

// A returned value describes the daemon that already runs; nullopt means that none was found and
// the file now names this process. A lock left by a dead process is overwritten.
std::optional<DaemonLock> acquire_lock(const fs::path& dir, std::uint16_t port) {
  if (auto bytes = files::read(dir / "daemon.lock"))
    if (auto lock = parse_lock(*bytes); lock && live_daemon(lock->pid)) return lock;
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)files::write_in_place(dir / "daemon.lock", lock_text({static_cast<std::uint32_t>(::getpid()), port}));
  return std::nullopt;
}

}  // namespace pexa::daemon
