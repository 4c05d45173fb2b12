/*
 * Finds, starts, checks and replaces the local daemon, whose port is kept in a config file and
 * whose pid and port stand in daemon.lock. A daemon counts as running only when its lock entry,
 * its process identity and an open port agree; running then returns it with a pidfd, through which
 * kill can reach that very process. ensure_daemon_sync and set_port_and_restart share the path of
 * finding the executable, starting it and waiting for its port. One mutex guards single reads and
 * writes of the config, another a whole port change.
 */
#include "desk/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <thread>

#include "account/http_fetch.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "daemon_files/daemon_files.hpp"
#include "desk/children.hpp"
#include "node_runtime/http_host.hpp"
#include "process/process.hpp"
#include "redirect/redirect_policy.hpp"

namespace pexa::desk {

namespace {

// Names the same port as kFallbackPort below; the two must be changed together.
constexpr std::string_view kFirstConfig = "{\"port\":50106}";
constexpr std::uint16_t kFallbackPort = 50106;
constexpr std::chrono::milliseconds kStatusTimeout{3000};
// How long a killed daemon is given to be gone before its successor starts.
constexpr int kKillWaitMs = 5000;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// A missing file and malformed JSON both give nullopt, so callers cannot tell them apart.
std::optional<json::Json> read_json(const fs::path& path) {
  auto text = files::read(path);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<json::Json> parse_json(const Result<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Changes ASCII letters only and ignores the locale; the bytes of UTF-8 sequences stay as they
// are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

// Shows only that something on the loopback address accepts connections, not that it is the
// daemon. The socket is non-blocking so that the wait can be capped at two seconds; a timeout or a
// failed poll counts as no answer.
bool port_answers(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 2000) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // A refused connection makes the socket writable too, so only SO_ERROR tells whether the connect
  // succeeded.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Reads the kernel's status file for the process: it must belong to this user, bear the server's
// name and be neither a zombie (Z) nor dead (X). A file that cannot be read means no.
bool own_pexa_server(pid_t pid) {
  if (pid <= 0) return false;
  auto status = files::read(fs::path("/proc") / std::to_string(pid) / "status");
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line, name, state;
  long uid = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("Name:", 0) == 0) name = line.substr(5);
    if (line.rfind("State:", 0) == 0) state = line.substr(6);
    // Of the ids on this line strtol takes the first, the real user id, after skipping the tab.
    if (line.rfind("Uid:", 0) == 0) uid = std::strtol(line.c_str() + 4, nullptr, 10);
  }
  auto first = state.find_first_not_of(" \t");
  bool gone = first == std::string::npos || state[first] == 'Z' || state[first] == 'X';
  // Linux cuts the name to 15 bytes, so "pexa-server-aarch64" reads "pexa-server-aar"; a search
  // for the 11 characters of "pexa-server" still finds it.
  return !gone && uid == static_cast<long>(::getuid()) &&
         lower(utf8::lossy(name)).find("pexa-server") != std::string::npos;
}

// Installs a callback and not a fixed list, so the ports are collected afresh whenever it is
// called. It holds its own copy of data_root because it outlives this call. A port may appear more
// than once.
void forbid_daemon_ports(const fs::path& data_root) {
  node_runtime::http_host::set_own_port_source([data_root] {
    std::vector<std::uint16_t> ports = daemon_files::daemon_ports(data_root);
    // PEXA_APP_DATA moves the daemon's folder, not the desktop's; and a daemon of the other variant is
    // this user's server too.
    if (auto daemons = paths::variant_app_data(); daemons && *daemons != data_root)
      for (std::uint16_t port : daemon_files::daemon_ports(*daemons)) ports.push_back(port);
    for (std::uint16_t port : daemon_files::local_daemon_ports()) ports.push_back(port);
    return ports;
  });
}

Supervisor::Supervisor(Locations locations, Variant variant, ProbePolicy probe)
    : locations_(std::move(locations)), variant_(variant), probe_(probe) {}

// The lock covers this one read, not a read followed by a write; set_port_and_restart holds
// port_change_mu_ for that.
Result<std::string> Supervisor::read_config() const {
  std::lock_guard lock(config_mu_);
  return files::read(config_path());
}

Status Supervisor::write_config(std::string_view text) const {
  std::lock_guard lock(config_mu_);
  return files::write_in_place(config_path(), text);
}

// Does not fail: an unreadable config or one without a usable port gives the variant's default,
// where get_current_port reports an error.
std::uint16_t Supervisor::daemon_port() const {
  if (auto config = parse_json(read_config()))
    if (auto port = json::unsigned_member(*config, "port", 65535)) return static_cast<std::uint16_t>(*port);
  return variant_.default_port();
}

std::optional<LiveDaemon> Supervisor::running() const {
  // Collecting ended children first keeps a daemon of ours that has exited from lingering under
  // its pid as a zombie.
  Children::instance().reap();
  auto lock = read_json(locations_.data_root / "daemon.lock");
  if (!lock) return std::nullopt;
  // A pid of 0, or one beyond the positive range, would name a process group when signalled.
  auto pid = json::unsigned_member(*lock, "pid", INT_MAX);
  auto port = json::unsigned_member(*lock, "port", 65535);
  if (!pid || *pid == 0 || !port) return std::nullopt;
  LiveDaemon d{static_cast<pid_t>(*pid), static_cast<std::uint16_t>(*port),
               UniqueFd(pidfd_open(static_cast<pid_t>(*pid)))};
  if (!d.pidfd) return std::nullopt;
  // The identity is read while the pidfd holds the process; still alive afterwards means it was this one.
  if (!own_pexa_server(d.pid) || pidfd_send_signal(d.pidfd.get(), 0) != 0) return std::nullopt;
  // Comes last because it can take two seconds. A daemon that is still starting and does not
  // listen yet is thus not reported as running.
  if (!port_answers(d.port)) return std::nullopt;
  return d;
}

namespace {

// A self-update that a kill interrupted (in builds that moved the running file aside first) may have
// left the daemon only as "{name}.previous" beside its path: it is put back, as a second link or else a
// copy made complete under another name before it takes the path.
void restore_previous(const fs::path& exe) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the path counts as present and is left
  // alone. Any failure other than "no such file" also ends the attempt.
  if (::lstat(exe.c_str(), &st) == 0 || errno != ENOENT) return;
  fs::path previous = exe;
  previous += ".previous";
  if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::error_code ec;
  if (::link(previous.c_str(), exe.c_str()) == 0) return;
  fs::path partial = exe;
  partial += ".restoring";
  fs::copy_file(previous, partial, fs::copy_options::overwrite_existing, ec);
  // The rename replaces the path in one step, so nobody can start a half-copied file.
  if (!ec) fs::rename(partial, exe, ec);
  if (ec) fs::remove(partial, ec);
}

}  // namespace

std::optional<fs::path> Supervisor::find_executable() const {
  const fs::path& dir = locations_.exe_dir;
  if (dir.empty()) return std::nullopt;
  std::vector<fs::path> candidates = {dir / "pexa-server", dir / "pexa-server-aarch64"};
  // Must come before the search below, which would otherwise miss a daemon that exists only under
  // its ".previous" name.
  for (const fs::path& p : candidates) restore_previous(p);
  fs::path root = dir.lexically_normal();
  // A trailing slash leaves an empty last part, which would use up one of the three steps up.
  if (root.filename().empty()) root = root.parent_path();
  int up = 0;
  // From "/w/a/b/c" three steps lead to "/w" and add "/w/build/bin/pexa-server". From "/usr/bin"
  // the root is reached after two, so no such candidate is added.
  for (; up < 3 && root.has_relative_path(); ++up) root = root.parent_path();
  if (up == 3) candidates.push_back(root / "build" / "bin" / "pexa-server");
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<pid_t> Supervisor::start(const fs::path& executable) const {
  process::Options o;
  o.program = executable;
  o.new_session = true;  // a daemon of its own: it outlives this program
  auto child = process::spawn(o);
  if (!child) return std::nullopt;
  pid_t pid = child->pid();
  // Keeping the child lets reap collect it later and lets a port change kill it by pid.
  Children::instance().keep(std::move(*child));
  return pid;
}

// With a port that refuses at once, the wait lasts about attempts times interval; each probe that
// gets no reply can add up to two seconds.
bool Supervisor::await_port(std::uint16_t port) const {
  for (int i = 0; i < probe_.attempts; ++i) {
    if (port_answers(port)) return true;
    std::this_thread::sleep_for(probe_.interval);
  }
  return false;
}

void Supervisor::kill(LiveDaemon& daemon) const {
  // A daemon this process started is killed through its kept handle, which also reaps it. One
  // started elsewhere is not our child, so it is signalled through the pidfd, which cannot hit a
  // later process that reuses the number.
  if (Children::instance().kill(daemon.pid)) return;
  if (pidfd_send_signal(daemon.pidfd.get(), SIGKILL) != 0) return;
  // A pidfd becomes readable when its process ends, so this waits for the exit, but no longer than
  // kKillWaitMs.
  pollfd p{daemon.pidfd.get(), POLLIN, 0};
  (void)::poll(&p, 1, kKillWaitMs);
}

void Supervisor::ensure_daemon_sync() const {
  auto text = read_config();
  // Only a config that cannot be read or is not valid UTF-8 is replaced. Valid text with broken
  // JSON stays, and daemon_port then uses the default.
  if (!text || !utf8::valid(*text)) {
    (void)files::make_private_dirs(locations_.data_root, {});
    (void)write_config(kFirstConfig);
  }
  if (running()) return;
  auto exe = find_executable();
  if (!exe) return;
  start(*exe);
  await_port(daemon_port());
}

Result<std::string> Supervisor::server_base_url() const {
  auto text = read_config();
  if (!text) return err(text.error());
  auto config = json::parse(*text);
  if (!config) return err(config.error());
  auto port = json::unsigned_member(*config, "port", UINT64_MAX);
  if (!port) return err("no port in config");
  // Port 0 answers an empty address as a success, not an error.
  if (*port == 0) return std::string();
  return "http://127.0.0.1:" + std::to_string(*port);
}

Result<std::uint16_t> Supervisor::get_current_port() const {
  if (auto config = parse_json(read_config()))
    if (auto port = json::unsigned_member(*config, "port", 65535)) return static_cast<std::uint16_t>(*port);
  return err("No port found in config");
}

// Reports on the port the caller names, not the one in the config. If the request fails, both
// counts stay 0 while daemon_running still tells whether the port answered.
json::OrderedJson Supervisor::system_status(std::uint16_t port) const {
  Children::instance().reap();
  std::uint64_t active = 0, total = 0;
  bool up = port_answers(port);
  if (up) {
    auto answer = account::fetch_text(account::FetchRequest(
        "GET", "http://127.0.0.1:" + std::to_string(port) + "/api/ui/activities", kStatusTimeout));
    if (answer && answer->head.status < 400 && answer->body)
      if (auto map = json::parse(*answer->body); map && map->is_object())
        for (const auto& [qac, canvases] : map->items()) {
          // {"a":{"x":true,"y":false},"b":5} gives a total of 2 and 1 active: "b" holds no object
          // and is skipped.
          if (!canvases.is_object()) continue;
          for (const auto& [canvas, on] : canvases.items()) {
            ++total;
            if (on.is_boolean() && on.get<bool>()) ++active;
          }
        }
  }
  json::OrderedJson out;
  out["agents_active"] = active;
  out["agents_total"] = total;
  out["daemon_running"] = up;
  out["port"] = port;
  return out;
}

// The config is read whole and only its port changed, so its other keys survive. The file is
// written before the restart because start passes no port to the new process.
Status Supervisor::set_port_and_restart(std::uint16_t port) const {
  if (port < 1024) return err("Port must be between 1024 and 65535");
  // Two changes at once would each kill and start daemons and write the file over the other's.
  std::lock_guard turn(port_change_mu_);
  json::Json config = json::Json::object();
  if (auto text = read_config()) {
    auto parsed = json::parse(*text);
    if (!parsed) return err(parsed.error());
    // Anything but an object (the daemon would replace it too) starts afresh.
    if (parsed->is_object()) config = std::move(*parsed);
  } else {
    config["port"] = kFallbackPort;
  }
  // Remembered before write_port overwrites it, for the way back; a missing port gives 50106.
  const std::uint16_t old_port =
      static_cast<std::uint16_t>(json::unsigned_member(config, "port", 65535).value_or(kFallbackPort));
  auto write_port = [&](std::uint16_t p) -> Status {
    config["port"] = p;
    return write_config(json::pretty(config));
  };
  if (Status s = write_port(port); !s) return s;

  if (auto live = running()) kill(*live);
  auto exe = find_executable();
  if (!exe) return err("No pexa-server binary found");
  auto started = start(*exe);
  if (await_port(port)) return {};

  // The new port never answered: back to the old one, with a daemon running on it again. The daemon
  // started for the new port goes first, so that it cannot come up late beside the old one.
  if (Status s = write_port(old_port); !s) return s;
  // If the new daemon has already ended and been reaped, this finds no child and does nothing.
  if (started) Children::instance().kill(*started);
  ensure_daemon_sync();
  // Returned even when the old port works again, since the change that was asked for did not
  // happen.
  return err("Failed to bind to new port");
}

Result<std::string> Supervisor::web_ui_url(std::uint16_t port, const std::optional<std::string>& path) {
  const std::string origin = "http://localhost:" + std::to_string(port);
  const std::string p = path.value_or("");
  if (!p.empty()) {
    // The text is appended straight after the port, so its first character must end the port: with
    // port 808, "0/x" would otherwise read as port 8080.
    bool starts_well = p[0] == '/' || p[0] == '?' || p[0] == '#';
    bool clean = true;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
    // refused as control characters.
    for (unsigned char c : p)
      if (c <= 0x20 || c == 0x7f || c == '\\') clean = false;
    if (!starts_well || !clean) return err("bad path: it must begin with \"/\", \"?\" or \"#\"");
  }
  std::string url = origin + p;
  // Parses the finished address once more, so a path that still shifts the host or port is
  // refused.
  if (redirect::origin_of(url) != origin) return err("bad path: it must begin with \"/\", \"?\" or \"#\"");
  return url;
}

}  // namespace pexa::desk
