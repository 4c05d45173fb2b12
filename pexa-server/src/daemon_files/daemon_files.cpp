/*
 * Keeps the two small JSON files by which a daemon is found: one with its configured port, one
 * with the pid and port of the running instance. The text functions convert between structs and
 * JSON and refuse values out of range, and the file functions build on them. Starting up means
 * loading or creating the config and then trying the lock, which asks system tools whether the
 * recorded process is still a daemon. Port discovery only reads, so it can be used beside a
 * running daemon. Write errors are ignored throughout.
 */
#include "daemon_files/daemon_files.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "process/process.hpp"

namespace pexa::daemon_files {

namespace fs = std::filesystem;

namespace {

// Runs a system tool found in PATH, with no input, standard error discarded and a bounded wait;
// nullopt when it cannot be started or does not end in time.
std::optional<process::Captured> run_tool(std::vector<std::string> argv) {
  // argv must hold at least the program name, which is passed apart from its arguments.
  process::Options o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  process::RunOptions ro;
  ro.stdout_cap = 4096;
  ro.stderr_cap = 0;
  // The wait is bounded per tool, so a liveness check that runs two tools can take about twenty
  // seconds at worst.
  ro.deadline = process::Clock::now() + std::chrono::seconds(10);
  auto r = process::run(std::move(o), ro);
  if (!r || r->timed_out) return std::nullopt;
  return std::move(*r);
}

// Lowers ASCII letters only; the bytes first go through files::display, as a tool's output need
// not be valid text.
std::string lower_lossy(std::string_view s) {
  std::string out = files::display(fs::path(std::string(s)));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Signal 0 delivers nothing and only tests that the process exists and may be signalled. A pid can
// be reused after a crash, so the command name is checked too; otherwise a stale lock could point
// at an unrelated process and block startup. A tool that fails or times out counts as no live
// daemon.
bool live_daemon(std::uint32_t pid) {
  auto alive = run_tool({"kill", "-0", std::to_string(pid)});
  if (!alive || alive->status.code() != 0) return false;
  auto ps = run_tool({"ps", "-p", std::to_string(pid), "-o", "comm="});
  if (!ps || ps->status.code() != 0) return false;
  return lower_lossy(ps->out).find("pexa-server") != std::string::npos;
}

}  // namespace

std::uint16_t default_port(bool dev) { return dev ? 50107 : 50106; }

std::uint16_t default_port() { return default_port(paths::dev_variant()); }

std::string config_text(const ServerConfig& config) {
  json::OrderedJson j;
  j["port"] = config.port;
  return json::pretty(j);
}

std::optional<ServerConfig> parse_config(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // The bound makes the cast below lossless: 70000 is refused rather than wrapped to 4464. Port 0
  // passes.
  auto port = json::unsigned_member(*parsed, "port", 65535);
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
  auto pid = json::unsigned_member(*parsed, "pid", 0xFFFFFFFFu);
  auto port = json::unsigned_member(*parsed, "port", 65535);
  if (!pid || !port) return std::nullopt;
  return DaemonLock{static_cast<std::uint32_t>(*pid), static_cast<std::uint16_t>(*port)};
}

void write_config(const fs::path& dir, std::uint16_t port) {
  (void)files::make_private_dirs(dir, {});  // the data folder holds the user's files as well
  (void)files::write_in_place(dir / "config.json", config_text({port}));
}

std::uint16_t load_or_init_config(const fs::path& dir) {
  // A file that is missing and one that does not parse take the same path: both are overwritten
  // with the default, and the old text is lost.
  if (auto bytes = files::read(dir / "config.json"))
    if (auto config = parse_config(*bytes)) return config->port;
  std::uint16_t port = default_port();
  write_config(dir, port);
  return port;
}

// The lock's port comes first. No liveness check is made, so a stale lock still contributes its
// port, and one port may appear twice when both files agree.
std::vector<std::uint16_t> daemon_ports(const fs::path& dir) {
  std::vector<std::uint16_t> ports;
  if (auto text = files::read_regular(dir / "daemon.lock", 4096))
    if (auto lock = parse_lock(*text)) ports.push_back(lock->port);
  if (auto text = files::read_regular(dir / "config.json", 4096))
    if (auto config = parse_config(*text)) ports.push_back(config->port);
  return ports;
}

std::vector<std::uint16_t> local_daemon_ports() {
  std::vector<fs::path> dirs = {paths::app_data()};
  if (auto d = paths::user_data_dir()) {
    dirs.push_back(*d / paths::data_folder_name(false));
    dirs.push_back(*d / paths::data_folder_name(true));
  }
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Searches only the folders before this one. Without PEXA_APP_DATA the first entry usually
    // equals one of the two variant folders, which is then skipped.
    if (std::find(dirs.begin(), dirs.begin() + i, dirs[i]) != dirs.begin() + i) continue;
    for (std::uint16_t port : daemon_ports(dirs[i]))
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// A returned lock means another daemon is running and the caller should not serve. A lock that is
// unreadable or names a dead process is overwritten.
std::optional<DaemonLock> acquire_lock(const fs::path& dir, std::uint16_t port) {
  if (auto bytes = files::read(dir / "daemon.lock"))
    if (auto lock = parse_lock(*bytes); lock && live_daemon(lock->pid)) return lock;
  (void)files::make_private_dirs(dir, {});
  (void)files::write_in_place(dir / "daemon.lock", lock_text({static_cast<std::uint32_t>(::getpid()), port}));
  return std::nullopt;
}

}  // namespace pexa::daemon_files
