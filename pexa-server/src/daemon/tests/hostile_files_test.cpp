// Files that are not what they seem, against the real daemon: a FIFO or a file truncated under it where a
// package file is installed from, FIFOs in the catalog and the data folder, a canvas whose node path leads
// out of its package, and scratch folder names taken in advance in the shared temporary folder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "daemon_process.hpp"
#include "market/testing/market_packages.hpp"

namespace pexa::daemon {
namespace {

using json::Json;
using pexa::testing::DaemonProcess;
using pexa::testing::PackageSpec;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pexa::packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    write_file(box_.data / "config.json", R"({"port":0})");
    fs::create_directories(box_.root / "tmp");
  }

  void start() {
    auto env = box_.env();
    env["TMPDIR"] = (box_.root / "tmp").string();
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto port = daemon_->wait_listening();
    ASSERT_TRUE(port) << "the daemon did not start";
    port_ = *port;
  }

  pexa::testing::Answer send(const std::string& method, const std::string& target, const std::string& body = "") {
    return request(port_, method, target, body.empty() ? "" : "Content-Type: application/json\r\n", body);
  }
  pexa::testing::Answer install(const fs::path& file) {
    return send("POST", "/api/install/decide",
                Json{{"id", "p"}, {"source", "file:" + file.string()}, {"choice", "restore"}}.dump());
  }
  pexa::testing::Answer tool(const std::string& name, const Json& args) {
    return send("POST", "/api/tool/" + name, args.dump());
  }

  // The demo package, installed as `id` by copying its folder.
  fs::path copy_demo(const std::string& id) {
    const fs::path dir = box_.desk / id;
    fs::create_directories(box_.desk);
    fs::copy(pexa::testing::demo_package(), dir, fs::copy_options::recursive);
    auto m = json::parse(slurp(dir / "qac.json")).value();
    m["id"] = id;
    write_file(dir / "qac.json", m.dump());
    return dir;
  }

  fs::path work() const { return box_.root / "work"; }

  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

// A FIFO named as the package file would hold a pool thread for good; a folder or a device is no package
// file either. Each is answered at once, and nothing is left in the staging folder.
TEST_F(HostileFiles, FileInstallsTakeOnlyRegularFiles) {
  start();
  fs::create_directories(work());
  ASSERT_EQ(::mkfifo((work() / "pipe.qac").c_str(), 0600), 0);
  fs::create_directories(work() / "folder.qac");
  struct Case {
    fs::path file;
    std::string answer;
  } cases[] = {
      {work() / "pipe.qac", R"({"error":"not a regular file"})"},
      {"/dev/zero", R"({"error":"not a regular file"})"},
      {work() / "folder.qac", R"x({"error":"Is a directory (os error 21)"})x"},
      {work() / "missing.qac", R"x({"error":"No such file or directory (os error 2)"})x"},
  };
  // More than once each, so that a thread held by one would show in the next.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      auto a = install(c.file);
      EXPECT_EQ(a.status, 500) << c.file;
      EXPECT_EQ(a.body(), c.answer) << c.file;
    }
  }
  EXPECT_FALSE(fs::exists(box_.desk / ".pexa-install"));
  auto ok = install(pexa::testing::make_qac(work(), PackageSpec("p")));
  EXPECT_EQ(ok.status, 200) << ok.body();
}

// The package file shrinks while the daemon installs it (its owner truncates it): the install fails or
// completes, as the timing falls, and the daemon is never brought down by a file that shrank under it.
TEST_F(HostileFiles, AFileTruncatedDuringItsInstallLeavesTheDaemonUp) {
  start();
  const fs::path made = pexa::testing::make_qac(work(), PackageSpec("p").filler(16u << 20));
  const std::string bytes = slurp(made);
  const fs::path file = work() / "shrinking.qac";
  for (int round = 0; round < 3; ++round) {
    write_file(file, bytes);
    std::atomic<bool> done{false};
    pexa::testing::Answer answer;
    std::thread installer([&] {
      answer = install(file);
      done = true;
    });
    // Truncated as soon as the install has begun (its staging folder appears), or at the latest once
    // it has answered.
    while (!done && !fs::exists(box_.desk / ".pexa-install")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    fs::resize_file(file, 100);
    installer.join();
    EXPECT_TRUE(answer.status == 200 || answer.status == 500) << answer.status << " " << answer.body();
    EXPECT_EQ(send("GET", "/health").status, 200) << "round " << round;
  }
  write_file(file, bytes);
  EXPECT_EQ(install(file).status, 200);
}

// FIFOs where the catalog, the data folder and the token hold files: every reader answers at once (a
// regular file is all it reads), from start-up through the package list and the agent tools.
TEST_F(HostileFiles, FifosInTheCatalogAndDataFolderHoldNoThread) {
  copy_demo("p");
  fs::create_directories(box_.desk / "fifo-qac");
  ASSERT_EQ(::mkfifo((box_.desk / "fifo-qac/qac.json").c_str(), 0600), 0);
  fs::create_directories(box_.desk / "fifo-legacy");
  ASSERT_EQ(::mkfifo((box_.desk / "fifo-legacy/manifest.json").c_str(), 0600), 0);
  fs::create_directories(box_.desk / "p/canvases/piped");
  ASSERT_EQ(::mkfifo((box_.desk / "p/canvases/piped/manifest.json").c_str(), 0600), 0);
  fs::create_directories(box_.desk / "p/nodes/n_piped");
  ASSERT_EQ(::mkfifo((box_.desk / "p/nodes/n_piped/node.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((box_.data / "settings.json").c_str(), 0600), 0);

  // The token file a FIFO: the daemon starts, and a route that needs the token refuses at once.
  ASSERT_EQ(::mkfifo((box_.data / "mcp_token").c_str(), 0600), 0);
  start();
  auto refused = request(port_, "POST", "/api/mcp", "Content-Type: application/json\r\nAuthorization: Bearer x\r\n",
                         R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(refused.status, 401) << refused.body();
  daemon_.reset();
  fs::remove(box_.data / "mcp_token");
  start();

  auto list = send("GET", "/api/ui/qacs");
  EXPECT_EQ(list.status, 200);
  auto listed = json::parse(list.body()).value();
  ASSERT_EQ(listed.size(), 1u) << list.body();
  EXPECT_EQ(listed[0]["id"], "p");

  auto qacs = tool("list_qacs", Json::object());
  EXPECT_EQ(qacs.status, 200) << qacs.body();
  EXPECT_NE(qacs.body().find(R"("id":"p")"), std::string::npos) << qacs.body();
  auto piped = tool("open_canvas", {{"qac_id", "p"}, {"canvas", "piped"}});
  EXPECT_EQ(piped.status, 400) << piped.body();
  EXPECT_EQ(send("GET", "/api/ui/qacs/p/canvases").body(), R"(["default"])");
  EXPECT_EQ(send("GET", "/api/ui/qacs/p/open").status, 200);
  EXPECT_EQ(send("GET", "/api/settings").body(), "{}");
  auto info = send("GET", "/api/mcp-info");
  EXPECT_EQ(info.status, 200) << info.body();

  // An MCP session: the instructions of initialize list the packages.
  auto token = json::parse(info.body()).value()["auth"]["token"].get<std::string>();
  auto init = request(port_, "POST", "/api/mcp",
                      "Content-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n",
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init.status, 200) << init.body();
  EXPECT_EQ(send("GET", "/health").status, 200);
}

// A link planted in the staging folder as the folder an install put aside, with a journal naming an
// installed package: the daemon's start moves the link into the trash and carries nothing out of the
// folder it leads to.
TEST_F(HostileFiles, APlantedLinkInTheStagingFolderIsMovedNotFollowed) {
  copy_demo("p");
  for (const char* canvas : {"a", "b"})
    write_file(box_.root / "outside/canvases" / canvas / "manifest.json",
               R"({"format":"quorvane-canvas/1","id":"x","title":"X"})");
  const fs::path staging = box_.desk / ".pexa-install";
  write_file(staging / "pexa-install-0-1-2-p.journal", R"({"pid":0,"package":"p"})");
  fs::create_directory_symlink(box_.root / "outside", staging / "pexa-install-0-1-2-p.replaced");
  start();
  EXPECT_EQ(send("GET", "/api/ui/qacs/p/canvases").body(), R"(["default"])");
  EXPECT_TRUE(fs::exists(box_.root / "outside/canvases/a/manifest.json"));
  EXPECT_TRUE(fs::exists(box_.root / "outside/canvases/b/manifest.json"));
  EXPECT_FALSE(fs::exists(staging));
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(box_.data / ".trash")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(trashed[0]));
}

// remove_node reads the declarations of the nodes that stay, to keep the entry points they serve: a node
// path that leads out of the package is refused before anything outside is opened.
TEST_F(HostileFiles, RemoveNodeReadsNoDeclarationOutsideThePackage) {
  const fs::path dir = copy_demo("p");
  write_file(box_.root / "outside/n/node.json",
             R"({"id":"n_out","label":"O","kind":"cloud","call":{},"inputs":[{"port":"in"}],"outputs":[]})");
  auto m = json::parse(slurp(dir / "canvases/default/manifest.json")).value();
  m["graph"]["nodes"].push_back({{"id", "n_out"}, {"path", "../../outside/n"}});
  const std::string manifest = m.dump();
  write_file(dir / "canvases/default/manifest.json", manifest);
  start();

  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (box_.root / "outside/n").c_str(), IN_OPEN | IN_ACCESS), 0);
  auto a = tool("remove_node", {{"qac_id", "p"}, {"canvas", "default"}, {"node_id", "n_chat"}});
  EXPECT_EQ(a.status, 400) << a.body();
  EXPECT_NE(a.body().find("node n_out: path leaves the package: ../../outside/n"), std::string::npos) << a.body();
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the declaration outside the package was opened";
  EXPECT_EQ(slurp(dir / "canvases/default/manifest.json"), manifest);
}

// Scratch folders of canvas edits lie in the shared temporary folder: names that another user could
// foresee and take first would make every edit fail. Each edit gets a folder no one could name before.
TEST_F(HostileFiles, CanvasEditsTakeScratchFoldersNoOneCouldForesee) {
  copy_demo("p");
  start();
  // Every name of the form "qdk_validate_{pid}_{ms}_{n}" for the next seconds, taken in advance.
  const fs::path tmp = box_.root / "tmp";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string head = "qdk_validate_" + std::to_string(daemon_->pid()) + "_";
  for (long long ms = now; ms < now + 4000; ++ms)
    for (int n = 0; n < 2; ++n) fs::create_directory(tmp / (head + std::to_string(ms) + "_" + std::to_string(n)));
  std::size_t taken = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp)) ++taken;

  auto a = tool("set_entry_points", {{"qac_id", "p"}, {"canvas", "default"}, {"entry_points", {{{"port", "in"}}}}});
  EXPECT_EQ(a.status, 200) << a.body();
  auto b = tool("set_entry_points", {{"qac_id", "p"}, {"canvas", "default"}, {"entry_points", {{{"port", "in"}}}}});
  EXPECT_EQ(b.status, 200) << b.body();
  std::size_t after = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp)) ++after;
  EXPECT_EQ(after, taken) << "a scratch folder stayed behind";
}

}  // namespace
}  // namespace pexa::daemon
