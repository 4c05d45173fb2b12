// Files that hold the user's settings, keys, conversations, statistics, snapshots, uploads and crash
// reports are the user's alone (0600), and the folders made for them 0700, whatever the umask the daemon
// starts with; one found wider (an earlier version's) is narrowed when the daemon writes into it again.
// The port and lock files keep the usual modes.
#include <gtest/gtest.h>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "common/testing/file_modes.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::Connection;
using pexa::testing::DaemonProcess;
using pexa::testing::mode_of;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;

const std::string kDemo = "quorvane-demo";
const std::string kSession = "s1-1-1";  // the session a found-wider run goes on with

struct Expected {
  std::string path;  // within the sandbox
  int mode;
};

// Every entry the test's requests leave, with its mode.
std::vector<Expected> expected() {
  return {
      {"data/settings.json", 0600},
      {"activities.json", 0600},
      {"data/mcp_token", 0600},
      {"desk/" + kDemo + "/nodes/n_chat/node.json", 0600},
      {"data/stats", 0700},
      {"data/stats/" + kDemo + ".json", 0600},
      {"desk/chats", 0700},
      {"desk/chats/" + kDemo, 0700},
      {"desk/chats/" + kDemo + "/default", 0700},
      {"data/snapshots", 0700},
      {"data/snapshots/" + kDemo, 0700},
      {"data/snapshots/" + kDemo + "/mine.json", 0600},
      {"data/uploads", 0700},
      {"data/crashes", 0700},
      {"data/crash_logs", 0700},
      // Not the user's: a port and a process id for other programs of the user to find.
      {"data/config.json", 0644},
      {"data/daemon.lock", 0644},
  };
}

// The folders whose every file is the user's alone, with how many files the requests leave in each.
const std::pair<const char*, std::size_t> kFilled[] = {
    {"desk/chats/quorvane-demo/default", 2},  // the run's session and the one the route makes
    {"data/uploads", 1},
    {"data/crashes", 1},
    {"data/crash_logs", 1},
};

// What an earlier version left, readable by everyone: rewritten by the requests below.
void leave_wide_files(const Sandbox& box) {
  write_file(box.data / "settings.json", R"({"theme":"old"})");
  write_file(box.root / "activities.json", "{}");
  write_file(box.data / "stats" / (kDemo + ".json"), "{}");
  write_file(box.data / "snapshots" / kDemo / "mine.json", R"({"data":{},"name":"mine"})");
  write_file(box.desk / "chats" / kDemo / "default" / (kSession + ".json"),
             R"({"id":")" + kSession + R"(","title":"old","created":1,"updated":1,"messages":[]})");
  for (const char* folder : {"uploads", "crashes", "crash_logs"}) fs::create_directories(box.data / folder);
  for (const auto& e : fs::recursive_directory_iterator(box.root))
    ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0) << e.path();
}

class PrivateFiles : public ::testing::TestWithParam<bool> {};

TEST_P(PrivateFiles, AreTheUsersAloneUnderUmask022) {
  const bool found_wide = GetParam();
  pexa::testing::ScopedUmask mask(022);  // the usual one; the daemon inherits it
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  fs::create_directories(box.desk);
  fs::copy(fs::path(PEXA_DEMO_CATALOG) / kDemo, box.desk / kDemo, fs::copy_options::recursive);
  if (found_wide) leave_wide_files(box);
  // The node declaration as a package installs it.
  const fs::path node = box.desk / kDemo / "nodes" / "n_chat" / "node.json";
  ASSERT_EQ(::chmod(node.c_str(), 0644), 0);

  auto env = box.env();
  env["PEXA_TEST_PANIC_ROUTE"] = "1";
  DaemonProcess daemon(env);
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);
  const std::string json_type = "Content-Type: application/json\r\n";
  auto ok = [&](const std::string& method, const std::string& target, const std::string& body) {
    auto a = request(*port, method, target, json_type, body);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body();
    return a.body();
  };
  ok("PUT", "/api/settings", R"({"theme":"dark","provider_key":"sk-settings"})");
  ok("POST", "/api/ui/activities", R"({"qac_id":")" + kDemo + R"(","canvas":"default","on":false})");
  // The inspector's way: the tool call, with a key among the node's settings.
  ok("POST", "/api/tool/set_node_config",
     R"({"qac_id":")" + kDemo + R"(","canvas":"default","node_id":"n_chat","patch":{"api_key":"sk-node"}})");
  EXPECT_NE(slurp(node).find("sk-node"), std::string::npos);
  // A run: its chat session and the package's statistics.
  {
    const std::string body = R"({"entry_port":"in","message":"мир")" +
                             (found_wide ? R"(,"session_id":")" + kSession + "\"" : std::string()) + "}";
    Connection c(*port, std::chrono::seconds(180));
    auto a =
        c.exchange("POST /api/ui/qacs/" + kDemo +
                   "/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n" + json_type +
                   "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_EQ(a.status, 200) << a.body();
    auto answer = json::parse(a.body());
    ASSERT_TRUE(answer.ok()) << a.body();
    const std::string sid = (*answer)["session_id"];
    EXPECT_EQ(sid == kSession, found_wide) << "only a found-wider run goes on with the old session";
  }
  ok("POST", "/api/ui/qacs/" + kDemo + "/chats/default/sessions", "{}");
  ok("POST", "/api/ui/qacs/" + kDemo + "/snapshots", R"({"name":"mine","data":{"n":1}})");
  ok("POST", "/api/ui/upload?filename=notes.txt", "private notes");
  ok("POST", "/api/ui/crash-report", R"({"context":"what the user was doing"})");
  EXPECT_EQ(request(*port, "GET", "/api/debug/panic").status, 0);
  daemon.wait_err("deliberate failure for the crash-report test");

  for (const Expected& e : expected())
    EXPECT_EQ(mode_of(box.root / e.path), e.mode)
        << std::oct << e.path << " is 0" << mode_of(box.root / e.path);
  for (const auto& [folder, count] : kFilled) {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(box.root / folder)) {
      ++files;
      EXPECT_EQ(mode_of(entry.path()), 0600) << entry.path();
    }
    EXPECT_EQ(files, count) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, PrivateFiles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FoundWider" : "MadeAfresh"; });

}  // namespace
}  // namespace pexa::daemon
