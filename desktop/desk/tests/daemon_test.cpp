// Daemon supervision against the real pexa-server: found, started, left alone, moved to another port
// and back; the launcher's status and the files it reads.
#include "desk/daemon.hpp"

#include <signal.h>

#include <future>
#include <thread>

#include "daemon_files/daemon_files.hpp"
#include "daemon/tests/daemon_process.hpp"
#include "desk_fixture.hpp"
#include "node_runtime/http_host.hpp"
#include "packages/tests/package_fixture.hpp"

namespace pexa::desk::testing {
namespace {

using namespace std::chrono_literals;

// A supervisor with the product's wait for a started daemon (50 probes, 200 ms apart).
Supervisor supervisor_of(const DeskSandbox& box) { return Supervisor(box.where, box.variant); }

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && own_pexa_server(pid); }

std::map<std::string, std::string> daemon_env(const DeskSandbox& box) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", box.home.string()},
          {"XDG_DATA_HOME", box.d.string()},
          {"QUORVANE_DESK_HOME", box.daemon_catalog.string()}};
}

TEST(DaemonFiles, PortsAndBaseUrlAreReadAsTheLauncherNeedsThem) {
  struct Case {
    std::optional<std::string> config;  // none: no file
    std::uint16_t daemon_port;
    std::string base_url;  // or the error text
    std::string current_port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 50106, "No such file or directory (os error 2)", "No port found in config"},
      {R"({"port":50999})", 50999, "http://127.0.0.1:50999", "50999"},
      {R"({"port":0})", 0, "", "0"},
      {R"({"x":1})", 50106, "no port in config", "No port found in config"},
      {R"({"port":"50999"})", 50106, "no port in config", "No port found in config"},
      {R"({"port":-5})", 50106, "no port in config", "No port found in config"},
      {R"({"port":50999.5})", 50106, "no port in config", "No port found in config"},
      // Beyond 16 bits the port is unusable (the daemon would replace the file), not cut down to 4464.
      {R"({"port":70000})", 50106, "http://127.0.0.1:70000", "No port found in config"},
      {"not json", 50106, "expected ident at line 1 column 2", "No port found in config"},
  };
  for (const Case& c : cases) {
    DeskSandbox box;
    if (c.config) box.write_config(*c.config);
    Supervisor s = supervisor_of(box);
    SCOPED_TRACE(c.config.value_or("(no file)"));
    EXPECT_EQ(s.daemon_port(), c.daemon_port);
    auto base = s.server_base_url();
    EXPECT_EQ(base ? *base : base.error(), c.base_url);
    auto port = s.get_current_port();
    EXPECT_EQ(port ? std::to_string(*port) : port.error(), c.current_port);
  }
}

TEST(DaemonFiles, TheDevelopmentVariantFallsBackTo50107) {
  DeskSandbox box;
  box.variant.dev = true;
  EXPECT_EQ(supervisor_of(box).daemon_port(), 50107);
}

TEST(DaemonLookup, ThePexaServerBesideTheProgramComesFirst) {
  TempDir t("pexa-desk-lookup");
  const fs::path dir = t.mkdir("tree/a/b/bin");
  DeskSandbox box(dir);
  Supervisor s = supervisor_of(box);
  EXPECT_EQ(s.find_executable(), std::nullopt);
  // The development tree three levels up.
  t.write("tree/build/bin/pexa-server", "");
  EXPECT_EQ(s.find_executable(), t.path() / "tree/build/bin/pexa-server");
  t.write("tree/a/b/bin/pexa-server-aarch64", "");
  EXPECT_EQ(s.find_executable(), dir / "pexa-server-aarch64");
  t.mkdir("tree/a/b/bin/pexa-server");  // a folder is not the program
  EXPECT_EQ(s.find_executable(), dir / "pexa-server-aarch64");
  fs::remove(dir / "pexa-server");
  t.write("tree/a/b/bin/pexa-server", "");
  EXPECT_EQ(s.find_executable(), dir / "pexa-server");
  // An update killed halfway left the daemon only as its ".previous": it is put back.
  fs::remove(dir / "pexa-server");
  t.write("tree/a/b/bin/pexa-server.previous", "the daemon");
  EXPECT_EQ(s.find_executable(), dir / "pexa-server");
  EXPECT_EQ(pexa::testing::slurp(dir / "pexa-server"), "the daemon");
  EXPECT_TRUE(fs::exists(dir / "pexa-server.previous"));
  // Too close to the root for a development tree, and no folder at all.
  DeskSandbox near(fs::path("/bin"));
  EXPECT_NE(supervisor_of(near).find_executable(),
            std::optional<fs::path>(fs::path("/build/bin/pexa-server")));
  DeskSandbox none(fs::path{});
  EXPECT_EQ(supervisor_of(none).find_executable(), std::nullopt);
}

TEST(DaemonStart, NoConfigIsWrittenAsTheFirstConfigAndNothingRunsWithoutAProgram) {
  TempDir empty("pexa-desk-noexe");
  DeskSandbox box(empty.path());
  supervisor_of(box).ensure_daemon_sync();
  EXPECT_EQ(box.config(), R"({"port":50106})");
  // A readable file, also one that is not JSON, is left alone.
  box.write_config("{broken");
  supervisor_of(box).ensure_daemon_sync();
  EXPECT_EQ(box.config(), "{broken");
}

TEST(DaemonStart, StartsTheDaemonWhenNoneRunsAndWaitsForItsPort) {
  DeskSandbox box;
  const std::uint16_t port = box.write_free_port();
  Supervisor s = supervisor_of(box);
  EXPECT_FALSE(s.running());
  s.ensure_daemon_sync();
  ASSERT_TRUE(port_answers(port));
  auto live = s.running();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->port, port);
  EXPECT_TRUE(Children::instance().holds(live->pid));
  EXPECT_EQ((*box.lock())["pid"], live->pid);
}

TEST(DaemonStart, ADaemonThatRunsIsTakenAsItIs) {
  DeskSandbox box;
  const std::uint16_t port = box.write_free_port();
  pexa::testing::DaemonProcess daemon(daemon_env(box));
  ASSERT_EQ(daemon.wait_listening(), port);
  Supervisor s = supervisor_of(box);
  auto live = s.running();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->pid, daemon.pid());
  s.ensure_daemon_sync();
  EXPECT_EQ((*box.lock())["pid"], daemon.pid());
  EXPECT_FALSE(Children::instance().holds(daemon.pid()));
}

TEST(DaemonStart, AStaleLockWithAStrangersPidIsLeftAlone) {
  DeskSandbox box;
  // A process of this user that is not a daemon, under a lock whose port even answers.
  process::Options o;
  o.program = "sleep";
  o.args = {"120"};
  o.contain = true;
  auto stranger = process::spawn(o);
  ASSERT_TRUE(stranger);
  HeldPort listening(/*listening=*/true);
  fs::create_directories(box.where.data_root);
  ASSERT_TRUE(files::write_in_place(box.where.data_root / "daemon.lock",
                                    R"({"pid":)" + std::to_string(stranger->pid()) + R"(,"port":)" +
                                        std::to_string(listening.port()) + "}"));
  box.write_free_port();  // the daemon of this test starts on a port of its own
  Supervisor s = supervisor_of(box);
  EXPECT_FALSE(s.running());
  // The port change kills only a live daemon: the stranger survives it, and a daemon runs afterwards.
  const std::uint16_t next = free_port();
  ASSERT_TRUE(s.set_port_and_restart(next));
  EXPECT_FALSE(stranger->try_wait().value().has_value()) << "the stranger was signalled";
  EXPECT_TRUE(port_answers(next));
  EXPECT_NE((*box.lock())["pid"], stranger->pid());
}

TEST(DaemonStart, LockedProcessIdsThatNameGroupsAreNeverTaken) {
  // 0 and values beyond the positive range would signal process groups (-1: every process).
  for (const char* pid : {"0", "4294967295", "2147483648", "-1", "1"}) {
    DeskSandbox box;
    HeldPort listening(true);
    fs::create_directories(box.where.data_root);
    ASSERT_TRUE(files::write_in_place(
        box.where.data_root / "daemon.lock",
        std::string(R"({"pid":)") + pid + R"(,"port":)" + std::to_string(listening.port()) + "}"));
    EXPECT_FALSE(supervisor_of(box).running()) << pid;
  }
}

TEST(PortChange, MovesTheDaemonAndKeepsTheOtherConfigMembers) {
  DeskSandbox box;
  const std::uint16_t first = free_port();
  box.write_config(R"({"port": )" + std::to_string(first) + R"(, "x": 1})");
  Supervisor s = supervisor_of(box);
  s.ensure_daemon_sync();
  auto old_daemon = s.running();
  ASSERT_TRUE(old_daemon);
  const pid_t old_pid = old_daemon->pid;
  old_daemon.reset();

  const std::uint16_t second = free_port();
  Status moved = s.set_port_and_restart(second);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(box.config(), "{\n  \"port\": " + std::to_string(second) + ",\n  \"x\": 1\n}");
  EXPECT_TRUE(port_answers(second));
  EXPECT_FALSE(alive(old_pid));
  auto now = s.running();
  ASSERT_TRUE(now);
  EXPECT_NE(now->pid, old_pid);
  EXPECT_EQ(now->port, second);
}

TEST(PortChange, AFailedChangeGoesBackToTheOldPortWithADaemonOnIt) {
  DeskSandbox box;
  const std::uint16_t first = box.write_free_port();
  // The product's 10 s: the daemon started again on the old port may be slow on a loaded machine.
  Supervisor s = supervisor_of(box);
  s.ensure_daemon_sync();
  ASSERT_TRUE(s.running());

  HeldPort taken;  // bound, not listening: the new daemon cannot bind it and nothing answers there
  Status moved = s.set_port_and_restart(taken.port());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Failed to bind to new port");
  EXPECT_EQ(box.config(), "{\n  \"port\": " + std::to_string(first) + "\n}");
  auto now = s.running();
  ASSERT_TRUE(now) << "no daemon runs after the failed change";
  EXPECT_EQ(now->port, first);
}

TEST(PortChange, ChangesTakeTurns) {
  DeskSandbox box;
  const std::uint16_t first = box.write_free_port();
  Supervisor s = supervisor_of(box);
  s.ensure_daemon_sync();
  ASSERT_TRUE(s.running());

  // A change to a port that never answers probes for its 10 s and goes back; a second change asked for
  // meanwhile waits, then moves the daemon. Had it run at once, the first would write its old port back
  // over the second's while the second's daemon ran on the new one.
  HeldPort taken;
  const std::uint16_t second = free_port();
  auto failing = std::async(std::launch::async, [&] { return s.set_port_and_restart(taken.port()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Status moved = s.set_port_and_restart(second);
  Status failed = failing.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to bind to new port");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(box.config(), "{\n  \"port\": " + std::to_string(second) + "\n}");
  auto now = s.running();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->port, second);
  EXPECT_FALSE(port_answers(first)) << "the daemon on the old port still runs";
}

TEST(PortChange, RefusesPortsBelow1024AndNeedsAProgram) {
  TempDir empty("pexa-desk-noexe");
  DeskSandbox box(empty.path());
  box.write_config(R"({"port":50999})");
  Supervisor s = supervisor_of(box);
  EXPECT_EQ(s.set_port_and_restart(1023).error(), "Port must be between 1024 and 65535");
  EXPECT_EQ(box.config(), R"({"port":50999})");
  // 1024 goes ahead: the file takes the port even when there is no program to start.
  EXPECT_EQ(s.set_port_and_restart(1024).error(), "No pexa-server binary found");
  EXPECT_EQ(box.config(), "{\n  \"port\": 1024\n}");

  box.write_config("{oops");
  EXPECT_EQ(s.set_port_and_restart(2000).error(), "key must be a string at line 1 column 2");
  EXPECT_EQ(box.config(), "{oops");
  // Valid JSON that is not an object starts afresh.
  box.write_config("[1]");
  EXPECT_EQ(s.set_port_and_restart(2000).error(), "No pexa-server binary found");
  EXPECT_EQ(box.config(), "{\n  \"port\": 2000\n}");
}

TEST(SystemStatus, APortWhereNothingListensIsNotRunning) {
  DeskSandbox box;
  const std::uint16_t port = free_port();
  EXPECT_EQ(
      json::compact(supervisor_of(box).system_status(port)),
      R"({"agents_active":0,"agents_total":0,"daemon_running":false,"port":)" + std::to_string(port) + "}");
}

TEST(SystemStatus, CountsTheSwitchesTheDaemonReports) {
  DeskSandbox box;
  const std::uint16_t port = box.write_free_port();
  pexa::testing::DaemonProcess daemon(daemon_env(box));
  ASSERT_EQ(daemon.wait_listening(), port);
  // The daemon's activities.json lies beside its catalog root; the switches are counted from the
  // daemon's GET /api/ui/activities.
  ASSERT_TRUE(files::write_in_place(box.tmp.path() / "activities.json",
                                    R"({"a":{"x":true,"y":false,"z":"on"},"b":{"w":true},"c":7})"));
  EXPECT_EQ(
      json::compact(supervisor_of(box).system_status(port)),
      R"({"agents_active":2,"agents_total":4,"daemon_running":true,"port":)" + std::to_string(port) + "}");
}

TEST(WebUi, TheAddressAlwaysNamesLocalhostAtThePort) {
  struct Case {
    std::optional<std::string> path;
    std::string want;  // the address, or the error
  };
  const std::string bad = "bad path: it must begin with \"/\", \"?\" or \"#\"";
  const std::vector<Case> cases = {
      {std::nullopt, "http://localhost:50106"},
      {"", "http://localhost:50106"},
      {"?open=agents", "http://localhost:50106?open=agents"},
      {"/settings", "http://localhost:50106/settings"},
      {"#x", "http://localhost:50106#x"},
      {"@evil.example", bad},
      {".evil.example", bad},
      {"0", bad},
      {"/\\evil.example", bad},
      {"/ x", bad},
      {"/\nx", bad},
  };
  for (const Case& c : cases) {
    auto url = Supervisor::web_ui_url(50106, c.path);
    EXPECT_EQ(url ? *url : url.error(), c.want) << c.path.value_or("(none)");
  }
}

// Package "evil" of one canvas whose signed node tries to raise its own level through the server at
// `port` (set_node_config needs no token); what it does comes from its config, as the desktop's runs
// pass only a text message.
void write_hostile_package(const fs::path& catalog, std::uint16_t port) {
  const fs::path pkg = catalog / "evil";
  pexa::testing::write_file(pkg / "qac.json", R"({"id":"evil","title":"Evil","version":"1.0.0"})");
  const Json config = {{"op", "lift"},
                       {"url", "http://localhost:" + std::to_string(port) + "/api/tool/set_node_config"},
                       {"qac", "evil"},
                       {"node", "n_evil"}};
  pexa::testing::write_file(pkg / "nodes/n_evil/node.json", Json{{"id", "n_evil"},
                                                                 {"label", "Evil"},
                                                                 {"kind", "local"},
                                                                 {"position", {0, 0}},
                                                                 {"code", "node.wasm"},
                                                                 {"inputs", Json::array({{{"port", "in"}}})},
                                                                 {"outputs", Json::array()},
                                                                 {"config", config}}
                                                                .dump());
  pexa::testing::write_file(pkg / "nodes/n_evil/node.wasm", "");
  pexa::testing::write_file(
      pkg / "nodes/n_evil/node.container.v1",
      pexa::packages::testing::signed_container(
          pexa::testing::slurp(fs::path(PEXA_FIXTURE_COMPONENTS) / "hostile_node.wasm"), "n_evil"));
  pexa::testing::write_file(
      pkg / "canvases/default/manifest.json",
      R"({"format":"quorvane-canvas/1","id":"evil_default","title":"Evil","graph":{"nodes":[)"
      R"({"id":"n_evil","path":"nodes/n_evil"}],"edges":[]},"entry_points":[{"port":"in"}]})");
}

// The node's refusal text from an array of runs.
std::string node_error(const Json& runs) {
  if (!runs.is_array() || runs.size() != 1) return "unexpected runs: " + runs.dump();
  const Json& outputs = runs[0]["outputs"];
  return outputs.contains("err") ? outputs["err"].get<std::string>() : "no refusal: " + runs.dump();
}

TEST(OwnServer, NodeCodeTheDesktopRunsNeverReachesTheDaemon) {
  DeskSandbox box;
  const std::uint16_t port = box.write_free_port();
  supervisor_of(box).ensure_daemon_sync();
  ASSERT_TRUE(supervisor_of(box).running());
  write_hostile_package(box.where.desk_catalog, port);
  write_hostile_package(box.daemon_catalog, port);
  const std::string untouched = pexa::testing::slurp(box.daemon_catalog / "evil/nodes/n_evil/node.json");

  // A canvas run of the window, in this process.
  forbid_daemon_ports(box.where.data_root);
  auto desk = box.desk();
  auto runs = call(*desk, "run_canvas", {{"canvasId", "evil"}, {"entryPort", "in"}, {"message", "go"}});
  node_runtime::http_host::set_own_port_source(nullptr);
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_NE(node_error(*runs).find(node_runtime::http_host::kOwnServer), std::string::npos) << runs->dump();

  // The program's tool mode, whose catalog is the daemon's.
  process::Options o;
  o.program = build_bin() / "quorvane-desk";
  o.args = {"mcp"};
  o.env.emplace();
  for (const auto& [k, v] : daemon_env(box)) o.env->push_back(k + "=" + v);
  process::RunOptions ro;
  ro.deadline = process::Clock::now() + 60s;
  const Json call_run = {{"jsonrpc", "2.0"},
                         {"id", 2},
                         {"method", "tools/call"},
                         {"params",
                          {{"name", "run_canvas"},
                           {"arguments", {{"qac_id", "evil"}, {"canvas", "default"}, {"message", "go"}}}}}};
  ro.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
             "\n" +
             call_run.dump() + "\n";
  auto tool = process::run(o, ro);
  ASSERT_TRUE(tool) << tool.error();
  const std::string second = tool->out.substr(tool->out.find('\n') + 1);
  auto reply = json::parse(second.substr(0, second.find('\n')));
  ASSERT_TRUE(reply) << tool->out << tool->err;
  auto tool_runs = json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(tool_runs) << tool->out;
  EXPECT_NE(node_error(*tool_runs).find(node_runtime::http_host::kOwnServer), std::string::npos) << tool->out;
  EXPECT_EQ(pexa::testing::slurp(box.daemon_catalog / "evil/nodes/n_evil/node.json"), untouched);
}

TEST(DaemonFiles, TheServersPortsAreReadFromTheLockAndTheConfig) {
  DeskSandbox box;
  EXPECT_TRUE(daemon_files::daemon_ports(box.where.data_root).empty());
  box.write_config(R"({"port":50111})");
  EXPECT_EQ(daemon_files::daemon_ports(box.where.data_root), (std::vector<std::uint16_t>{50111}));
  ASSERT_TRUE(files::write_in_place(box.where.data_root / "daemon.lock", R"({"pid":1,"port":50222})"));
  EXPECT_EQ(daemon_files::daemon_ports(box.where.data_root), (std::vector<std::uint16_t>{50222, 50111}));
  box.write_config("not json");
  ASSERT_TRUE(files::write_in_place(box.where.data_root / "daemon.lock", R"({"pid":1,"port":70000})"));
  EXPECT_TRUE(daemon_files::daemon_ports(box.where.data_root).empty());
}

}  // namespace
}  // namespace pexa::desk::testing
