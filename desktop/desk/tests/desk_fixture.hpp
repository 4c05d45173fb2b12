// What the desktop tests share: a sandbox standing for the per-user data folder (the environment
// points there too, so that a daemon the desktop starts keeps its files in it), a Desk over it with a
// recording browser opener and scripted pickers, free and held ports, the fake node registry, and the
// cleanup of daemons the desktop started.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/http_fetch.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/temp_dir.hpp"
#include "desk/children.hpp"
#include "desk/commands.hpp"
#include "desk/desk.hpp"
#include "packages/installer.hpp"
#include "process/process.hpp"

namespace pexa::desk::testing {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using pexa::testing::ScopedEnv;
using pexa::testing::TempDir;

inline fs::path build_bin() { return fs::path(PEXA_BINARY_DIR) / "bin"; }

// A port nothing listens on at the moment of asking.
inline std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port bound and not listening: connections are refused and nobody else can bind it.
class HeldPort {
 public:
  explicit HeldPort(bool listening = false) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_.get(), 16), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The browser opener and the pickers of a shell, recorded and scripted.
struct RecordingPlatform {
  std::mutex mu;
  std::vector<std::string> opened;
  Result<std::optional<std::string>> folder = std::optional<std::string>();
  Result<std::optional<std::string>> qac_file = std::optional<std::string>();

  Platform make() {
    Platform p;
    p.open_url = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu);
      opened.push_back(url);
      return {};
    };
    p.pick_folder = [this] { return folder; };
    p.pick_qac_file = [this] { return qac_file; };
    return p;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// D of one test, with HOME, XDG_DATA_HOME and QUORVANE_DESK_HOME pointing into it.
struct DeskSandbox {
  TempDir tmp{"pexa-desk"};
  ScopedEnv env;
  fs::path d, home, daemon_catalog;
  Variant variant;
  Locations where;
  RecordingPlatform platform;
  std::vector<std::string> account_lines;
  std::mutex lines_mu;

  explicit DeskSandbox(fs::path exe_dir = build_bin()) {
    d = tmp.path() / "data";
    home = tmp.path() / "home";
    daemon_catalog = tmp.path() / "daemon-catalog";
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", d.string());
    env.set("QUORVANE_DESK_HOME", daemon_catalog.string());
    env.unset("PEXA_APP_DATA");
    env.unset("PEXA_PRODUCT");
    where = Locations::under(d, variant, std::move(exe_dir));
  }
  ~DeskSandbox() { end_started_daemons(); }

  DeskOptions options(const std::string& account_base = "http://127.0.0.1:9",
                      const std::string& registry_base = "http://127.0.0.1:9") {
    DeskOptions o;
    o.import.registry_base = registry_base;
    o.import.integrity.data_dir = where.data_root;
    o.import.integrity.author_key = packages::author_pubkey();
    o.import.log = [](const std::string&) {};
    o.account_base = [account_base] { return account_base; };
    o.account_log = [this](std::string_view line) {
      std::lock_guard lock(lines_mu);
      account_lines.emplace_back(line);
    };
    return o;
  }
  std::unique_ptr<Desk> desk(DeskOptions o) {
    return std::make_unique<Desk>(where, variant, platform.make(), std::move(o));
  }
  std::unique_ptr<Desk> desk() { return desk(options()); }

  void write_config(const std::string& text) const {
    fs::create_directories(where.data_root);
    ASSERT_TRUE(files::write_in_place(where.data_root / "config.json", text));
  }
  // A free port, written as config.json's only member.
  std::uint16_t write_free_port() const {
    const std::uint16_t port = free_port();
    write_config(R"({"port":)" + std::to_string(port) + "}");
    return port;
  }
  std::string config() const { return pexa::testing::slurp(where.data_root / "config.json"); }
  std::optional<Json> lock() const {
    auto v = json::parse(pexa::testing::slurp(where.data_root / "daemon.lock"));
    return v ? std::optional<Json>(*v) : std::nullopt;
  }

  // The daemons this process started and still holds end with the test.
  void end_started_daemons() {
    if (auto l = lock(); l && (*l)["pid"].is_number_integer())
      Children::instance().kill((*l)["pid"].get<pid_t>());
    Children::instance().reap();
  }
};

// The fake node registry (tests/fakes/node-registry.cjs).
class FakeRegistry {
 public:
  explicit FakeRegistry(bool start = true) {
    if (!start) return;
    process::Options o;
    o.program = "node";
    o.args = {std::string(PEXA_SOURCE_DIR) + "/tests/fakes/node-registry.cjs"};
    o.out = process::Stream::pipe();
    o.contain = true;
    auto child = process::spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    if (auto line = pexa::testing::first_line(child_.stdout_fd()))
      port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }
  bool running() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The registry's answer for a component hash: {status, body}.
  void answer(const std::string& sha256, int status, const Json& body) {
    account::FetchRequest req("POST", url() + "/__control/nodes", std::chrono::seconds(30));
    req.json_body(Json{{sha256, {{"status", status}, {"body", body}}}}.dump());
    EXPECT_TRUE(account::fetch_text(req));
  }
  Json requests() {
    auto a = account::fetch_text(
        account::FetchRequest("GET", url() + "/__control/requests", std::chrono::seconds(30)));
    if (!a || !a->body) return Json::array();
    auto v = json::parse(*a->body);
    return v ? (*v)["requests"] : Json::array();
  }

 private:
  process::Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace pexa::desk::testing
