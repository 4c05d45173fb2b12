// A rewrite killed between writing its temporary file and renaming it leaves the temporary file (made
// with the mode the file will have: the user's files are theirs alone from the start); the next start
// removes it, and nothing else: not a user's file that merely ends in ".tmp", not the temporary file of
// a writer still at work, nothing behind a link.
#include "daemon/interrupted_writes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "../../http/tests/raw_client.hpp"
#include "common/files.hpp"
#include "common/testing/file_modes.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;

// No process has this id: it lies beyond the largest the kernel hands out.
const std::string kGone = "99999999";

TEST(InterruptedWrites, OnlyTemporaryFilesOfRewrittenFilesWhoseWriterIsGoneAreRemoved) {
  Sandbox box;
  RewrittenFolders at{box.data, box.root, box.desk, box.desk / "chats", box.desk / "wasm-cache"};
  const std::string alive = std::to_string(::getppid());
  struct Case {
    fs::path file;
    bool removed;
  };
  const std::vector<Case> cases = {
      {box.data / ("settings.json." + kGone + "-0.tmp"), true},
      {box.data / "stats" / ("p.json." + kGone + "-1.tmp"), true},
      {box.data / "snapshots" / "p" / ("snap.json." + kGone + "-2.tmp"), true},
      {box.root / ("activities.json." + kGone + "-3.tmp"), true},
      {box.desk / "chats" / "p" / "main" / ("s1-2-3." + kGone + "-4.tmp"), true},
      {box.desk / "chats" / "__invalid__" / ("s4-5-6." + kGone + "-5.tmp"), true},
      {box.desk / "p" / "canvases" / "main" / ("manifest.json." + kGone + "-6.tmp"), true},
      {box.desk / "p" / "nodes" / "n_x" / ("node.json." + kGone + "-7.tmp"), true},
      {box.desk / "p" / "canvases" / "main" / "nodes" / "n_y" / ("node.json." + kGone + "-8.tmp"), true},
      {box.desk / "p" / ("manifest.json." + kGone + "-9.tmp"), true},
      {box.desk / "p" / (".installed-files.json." + kGone + "-10.tmp"), true},
      {box.desk / "wasm-cache" / ("0a1b.wcache." + kGone + "-11.tmp"), true},
      {box.desk / "chats" / "p" / "main" / ("s7-8-9.json." + kGone + "-12.tmp"), true},
      // A writer still at work.
      {box.data / ("settings.json." + alive + "-0.tmp"), false},
      {box.desk / "p" / "canvases" / "main" / ("manifest.json." + alive + "-1.tmp"), false},
      // Files of the user or of a package that merely look alike.
      {box.data / "settings.json.tmp", false},
      {box.data / ("notes.txt." + kGone + "-0.tmp"), false},
      {box.data / "stats" / ("notes.txt." + kGone + "-0.tmp"), false},
      {box.root / ("settings.json." + kGone + "-0.tmp"), false},
      {box.desk / "chats" / "p" / "main" / ("not_a_session." + kGone + "-4.tmp"), false},
      {box.desk / "chats" / "p" / "main" / ("not_a_session.json." + kGone + "-4.tmp"), false},
      {box.desk / "chats" / "p" / "main" / ("s7-8-9.txt." + kGone + "-4.tmp"), false},
      {box.desk / "p" / "docs" / ("manifest.json." + kGone + "-6.tmp"), false},
      {box.desk / "p" / "canvases" / "main" / ("data.bin." + kGone + "-6.tmp"), false},
      {box.desk / "p" / "canvases" / "main" / "docs" / "x" / ("node.json." + kGone + "-6.tmp"), false},
      {box.home / ("settings.json." + kGone + "-0.tmp"), false},
      // The system's own folders beside the packages are no package.
      {box.desk / ".pexa-install" / "x" / ("manifest.json." + kGone + "-0.tmp"), false},
      // Behind links: a package, a canvas folder and a snapshot folder that lead elsewhere.
      {box.root / "elsewhere" / "pkg" / "canvases" / "main" / ("manifest.json." + kGone + "-0.tmp"), false},
      {box.root / "elsewhere" / "canvas" / ("manifest.json." + kGone + "-0.tmp"), false},
      {box.root / "elsewhere" / "snaps" / ("s.json." + kGone + "-0.tmp"), false},
  };
  for (const Case& c : cases) write_file(c.file, "{}");
  fs::create_directory_symlink(box.root / "elsewhere" / "pkg", box.desk / "linked");
  fs::create_directory_symlink(box.root / "elsewhere" / "canvas", box.desk / "p" / "canvases" / "linked");
  fs::create_directory_symlink(box.root / "elsewhere" / "snaps", box.data / "snapshots" / "q");
  // A link of a temporary file's name, and a folder of one.
  write_file(box.root / "elsewhere" / "target.json", "kept");
  fs::create_symlink(box.root / "elsewhere" / "target.json",
                     box.data / ("settings.json." + kGone + "-20.tmp"));
  fs::create_directories(box.data / ("settings.json." + kGone + "-21.tmp"));

  EXPECT_EQ(remove_interrupted_writes(at), 13u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
  EXPECT_TRUE(fs::is_symlink(box.data / ("settings.json." + kGone + "-20.tmp")));
  EXPECT_EQ(slurp(box.root / "elsewhere" / "target.json"), "kept");
  EXPECT_TRUE(fs::is_directory(box.data / ("settings.json." + kGone + "-21.tmp")));
  // Missing folders are no fault.
  EXPECT_EQ(remove_interrupted_writes({box.root / "none", box.root / "none", box.root / "none", {}, {}}), 0u);
}

// The chat store and the compile cache are the system's own folders: a link in their place is never
// followed by the start's sweep, which leaves what lies where it leads alone, while it goes on
// elsewhere.
TEST(InterruptedWrites, TheStartEntersNoLinkInPlaceOfTheChatStoreOrTheCompileCache) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  const fs::path chats = box.root / "elsewhere" / "chats", cache = box.root / "elsewhere" / "cache";
  const std::vector<fs::path> behind_links = {
      chats / "p" / "main" / ("s1-2-3.json." + kGone + "-1.tmp"),
      chats / "__invalid__" / ("s4-5-6." + kGone + "-2.tmp"),
      cache / ("0a1b.wcache." + kGone + "-3.tmp"),
  };
  for (const fs::path& file : behind_links) write_file(file, "{}");
  fs::create_directories(box.desk);
  fs::create_directory_symlink(chats, box.desk / "chats");
  fs::create_directory_symlink(cache, box.desk / "wasm-cache");
  // The sweep runs: its own kind of leftover in the data folder goes.
  const fs::path settings_tmp = box.data / ("settings.json." + kGone + "-0.tmp");
  write_file(settings_tmp, "{}");

  DaemonProcess daemon(box.env());
  ASSERT_TRUE(daemon.wait_listening());
  EXPECT_FALSE(fs::exists(settings_tmp));
  for (const fs::path& file : behind_links) EXPECT_EQ(slurp(file), "{}") << file;
  EXPECT_TRUE(fs::is_symlink(box.desk / "chats"));
  EXPECT_TRUE(fs::is_symlink(box.desk / "wasm-cache"));
}

// Each kind of rewrite, killed with SIGKILL between its temporary file's write and the rename.
struct Rewrite {
  const char* name;
  std::string file;  // the file rewritten, relative to the sandbox
  std::string before;
  std::string method, target, body;
  int mode;  // the temporary file's, beside a file of mode 0644: the user's alone from the start, or kept
};

const std::vector<Rewrite>& rewrites() {
  static const std::vector<Rewrite> all = {
      {"settings", "data/settings.json", R"({"k":"old"})", "PUT", "/api/settings", R"({"k":"new"})", 0600},
      {"activities", "activities.json", "{}", "POST", "/api/ui/activities",
       R"({"qac_id":"p","canvas":"main","on":false})", 0600},
      {"statistics", "data/stats/p.json", "{}", "POST", "/api/ui/qacs/p/run",
       R"({"entry_port":"message","canvas":"nowhere"})", 0600},
      {"chat_session", "desk/chats/p/main/s1-1-1.json",
       R"({"id":"s1-1-1","title":"old","created":1,"updated":1,"messages":[]})", "PATCH",
       "/api/ui/qacs/p/chats/main/sessions/s1-1-1", R"({"title":"new"})", 0600},
      {"snapshot", "data/snapshots/p/snap.json", R"({"data":{},"name":"snap"})", "POST",
       "/api/ui/qacs/p/snapshots", R"({"name":"snap","data":{"n":2}})", 0600},
      {"canvas_manifest", "desk/p/canvases/main/manifest.json",
       R"({"format":"quorvane-canvas/1","id":"main","title":"Main","graph":{"nodes":[{"id":"n_x","path":"nodes/n_x"}],"edges":[]}})",
       "POST", "/api/tool/set_positions", R"({"qac_id":"p","canvas":"main","positions":{"n_x":[5,6]}})",
       0644},
      {"node_config", "desk/p/nodes/n_x/node.json",
       R"({"id":"n_x","label":"X","kind":"local","position":[0,0],"code":"node.container.v1","config":{"k":"old"}})",
       "POST", "/api/tool/set_node_config",
       R"({"qac_id":"p","canvas":"main","node_id":"n_x","patch":{"k":"new"}})", 0600},
  };
  return all;
}

class RewriteKilled : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The temporary files beside `file`.
  static std::vector<fs::path> temporaries(const fs::path& file) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file.parent_path(), ec))
      if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
  }
};

TEST_P(RewriteKilled, ItsTemporaryFileIsNeverWiderAndTheNextStartRemovesIt) {
  const Rewrite& r = rewrites()[GetParam()];
  pexa::testing::ScopedUmask mask(022);  // the usual one, for the files below and the daemon
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  write_file(box.desk / "p" / "qac.json", R"({"id":"p","title":"P","version":"1"})");
  write_file(box.desk / "p" / "canvases" / "main" / "manifest.json", rewrites()[5].before);
  write_file(box.desk / "p" / "nodes" / "n_x" / "node.json", rewrites()[6].before);
  write_file(box.desk / "p" / "nodes" / "n_x" / "node.container.v1", "not run here");
  const fs::path file = box.root / r.file;
  write_file(file, r.before);

  const std::string step = "rewrite:" + file.filename().string();
  auto env = box.env();
  env["PEXA_TEST_PAUSE_AT"] = step;
  {
    DaemonProcess daemon(env);
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port);
    pexa::testing::Answer answer;  // none: the daemon is killed first
    std::thread client(
        [&] { answer = request(*port, r.method, r.target, "Content-Type: application/json\r\n", r.body); });
    const std::string said = daemon.wait_err("[pause] " + step, std::chrono::seconds(30));
    ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
    client.join();
    ASSERT_NE(said.find("[pause] " + step), std::string::npos) << said << answer.body();
    EXPECT_EQ(daemon.wait_exit().signal, SIGKILL);
  }
  ASSERT_EQ(temporaries(file).size(), 1u) << r.name;
  // Never readable by others on its way in, nor wider than the file it replaces.
  EXPECT_EQ(pexa::testing::mode_of(temporaries(file)[0]), r.mode) << r.name;
  EXPECT_EQ(pexa::testing::mode_of(file), 0644) << r.name;

  DaemonProcess daemon(box.env());
  ASSERT_TRUE(daemon.wait_listening());
  EXPECT_TRUE(temporaries(file).empty()) << r.name;
  EXPECT_EQ(slurp(file), r.before) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Files, RewriteKilled, ::testing::Range<std::size_t>(0, 7),
                         [](const auto& info) { return std::string(rewrites()[info.param].name); });

}  // namespace
}  // namespace pexa::daemon
