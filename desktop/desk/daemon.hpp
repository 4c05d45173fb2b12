// Daemon supervision: whether the pexa-server named in daemon.lock runs, where its executable lies,
// starting it and waiting for its port, the launcher's status, and moving the daemon to another port.
// Everything is read anew from config.json and daemon.lock in the data directory on every call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "desk/app.hpp"

namespace pexa::desk {

// How long a started daemon is given to open its port: `attempts` probes, `interval` after each failure.
struct ProbePolicy {
  int attempts = 50;
  std::chrono::milliseconds interval{200};
};

// A daemon found through daemon.lock that runs: a pexa-server process of this user (held by a pidfd,
// so a reused process id can never be signalled) whose port accepts a connection.
struct LiveDaemon {
  pid_t pid = 0;
  std::uint16_t port = 0;
  UniqueFd pidfd;
};

// Something accepts a TCP connection on 127.0.0.1 at the port.
bool port_answers(std::uint16_t port);

// The process is alive, not a zombie, runs as this user and its name contains "pexa-server".
bool own_pexa_server(pid_t pid);

// Node code that this process runs (the desktop's canvas runs, its stdio tool server) never connects to
// the server of the data directory `data_root`, nor to the one the daemon's own setting names; the
// ports are read anew at every request.
void forbid_daemon_ports(const fs::path& data_root);

class Supervisor {
 public:
  Supervisor(Locations locations, Variant variant, ProbePolicy probe = {});

  // The port of config.json, or the variant's default when it has none.
  std::uint16_t daemon_port() const;
  // The liveness test.
  std::optional<LiveDaemon> running() const;
  // The first existing of pexa-server and pexa-server-aarch64 beside the program, then the daemon of
  // the development tree whose root lies three levels above it.
  std::optional<fs::path> find_executable() const;

  // Takes a running daemon or starts one and waits for its port; reports nothing.
  void ensure_daemon_sync() const;

  // The native commands of the launcher. They run on worker threads: port changes take turns, and
  // config.json, which a port change writes in place, is never read while it is being written.
  Result<std::string> server_base_url() const;
  Result<std::uint16_t> get_current_port() const;
  json::OrderedJson system_status(std::uint16_t port) const;
  Status set_port_and_restart(std::uint16_t port) const;

  // "http://localhost:{port}{path}"; a path that could make it name another host is refused.
  static Result<std::string> web_ui_url(std::uint16_t port, const std::optional<std::string>& path);

  const Locations& locations() const { return locations_; }

 private:
  fs::path config_path() const { return locations_.data_root / "config.json"; }
  // config.json read or written whole, never both at once.
  Result<std::string> read_config() const;
  Status write_config(std::string_view text) const;
  // Starts the daemon; its pid, none when it could not be started.
  std::optional<pid_t> start(const fs::path& executable) const;
  bool await_port(std::uint16_t port) const;
  // Signals a live daemon with SIGKILL and waits until it has gone.
  void kill(LiveDaemon& daemon) const;

  Locations locations_;
  Variant variant_;
  ProbePolicy probe_;
  mutable std::mutex config_mu_;       // held for one read or write of config.json
  mutable std::mutex port_change_mu_;  // held for a whole port change
};

}  // namespace pexa::desk
