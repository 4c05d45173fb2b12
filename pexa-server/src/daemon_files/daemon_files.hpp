// The files by which the daemon is found, read and written by the daemon and the desktop program alike:
// config.json (the port) and daemon.lock (the single-instance record) in the daemon's folder, the
// default port of each variant and the daemon folders of this user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexa::daemon_files {

struct ServerConfig {
  std::uint16_t port = 0;
};

struct DaemonLock {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

// 50106, or 50107 in the development variant.
std::uint16_t default_port(bool dev);
// The default port of this process's variant.
std::uint16_t default_port();

// {"port": N} pretty, no final line feed.
std::string config_text(const ServerConfig& config);
// nullopt when not a JSON object with an integer port 0..65535 (other keys ignored).
std::optional<ServerConfig> parse_config(std::string_view text);

// {"pid":P,"port":N}
std::string lock_text(const DaemonLock& lock);
std::optional<DaemonLock> parse_lock(std::string_view text);

// The port of `dir`/config.json, or the default written anew when the file is missing or unreadable.
std::uint16_t load_or_init_config(const std::filesystem::path& dir);
// Rewrites config.json with only `port` (errors ignored).
void write_config(const std::filesystem::path& dir, std::uint16_t port);

// The ports a daemon of `dir` listens on or will: those of its daemon.lock and config.json (read only).
std::vector<std::uint16_t> daemon_ports(const std::filesystem::path& dir);

// The ports of every daemon of this user whose folder is known here: the data folder (PEXA_APP_DATA, or
// D/quorvane-pexa) and the folders of both variants, D/quorvane-pexa and D/pexa-dev. Node code never
// connects to any of them, whichever variant runs it.
std::vector<std::uint16_t> local_daemon_ports();

// The single-instance check: a live pexa-server named in `dir`/daemon.lock is answered (nothing is
// written); otherwise the lock is written with this process's pid and `port`, and nullopt answered.
std::optional<DaemonLock> acquire_lock(const std::filesystem::path& dir, std::uint16_t port);

}  // namespace pexa::daemon_files
