// The editor's snapshots: the store in process (file form, names, order, limits, concurrent saves)
// and its routes on the real daemon.
#include "daemon/snapshots.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <tuple>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "daemon_process.hpp"
#include "packages/tests/package_fixture.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::TempDir;
using pexa::testing::write_file;

// The smallest graph these tests need: one node and no edges. The store tests and the route tests
// both save it and compare whole JSON values against it, so changing it changes the expected file
// bytes too.
const Json kGraph = {{"nodes", Json::array({{{"id", "n_a"}, {"type", "n_a"}}})}, {"edges", Json::array()}};

// Sets a file's modification time to `seconds` after the epoch.
void touch(const fs::path& file, std::int64_t seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. The ASSERT leaves only this helper, so a failed call marks the test failed but the
  // caller runs on.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Keeps the order of the list, so a comparison of the result checks sorting as well as membership.
std::vector<std::string> ids(const std::vector<SnapshotMeta>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// gtest builds a new fixture for each test, so each starts with its own folder. `dir` must stay
// declared before `store`, which is built from its path and destroyed first.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  TempDir dir{"pexa-snapshots"};
  SnapshotStore store{dir.path()};
};

TEST_F(SnapshotStoreTest, SavedReadListedReplacedAndRemoved) {
  // The spaces on both sides are trimmed by the save: the id, the file name and the stored name
  // all come out without them.
  auto saved = store.save("pkg", "  снимок  ", kGraph);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->id, "снимок");
  // Compared byte for byte. The file holds just `data` and `name`; the id and `updated_at` that a
  // read returns are not written in it.
  EXPECT_EQ(slurp(dir.path() / "pkg" / "снимок.json"), Json({{"data", kGraph}, {"name", "снимок"}}).dump());

  auto read = store.read("pkg", "снимок");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["data"], kGraph);
  EXPECT_EQ((*read)["id"], "снимок");
  EXPECT_EQ((*read)["name"], "снимок");
  EXPECT_EQ((*read)["updated_at"], saved->updated_at);
  EXPECT_TRUE(std::regex_match(saved->updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << saved->updated_at;

  // The same name replaces the snapshot; other packages keep their own.
  ASSERT_TRUE(store.save("pkg", "снимок", Json{{"nodes", Json::array()}}));
  // The second save had no `edges`, and none come back: a save replaces the old data whole and
  // does not merge into it.
  EXPECT_EQ((*store.read("pkg", "снимок"))["data"], Json({{"nodes", Json::array()}}));
  ASSERT_TRUE(store.save("other", "снимок", kGraph));
  EXPECT_EQ(ids(*store.list("pkg")), std::vector<std::string>{"снимок"});

  auto gone = store.remove("pkg", "снимок");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(fs::exists(dir.path() / "pkg" / "снимок.json"));
  EXPECT_TRUE(store.list("pkg")->empty());
  // Removing twice is an error, not a silent success, whereas listing a package whose last
  // snapshot is gone gives an empty list.
  EXPECT_EQ(store.remove("pkg", "снимок").error().status, 404);
  EXPECT_EQ(store.read("pkg", "снимок").error().message, "snapshot not found: снимок");
  EXPECT_EQ(ids(*store.list("other")), std::vector<std::string>{"снимок"});
}

TEST_F(SnapshotStoreTest, ListsNewestFirstAndLeavesOutWhatIsNoSnapshot) {
  for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(store.save("pkg", name, kGraph));
  // Times are set by hand because saves made in a row could share a second. `b` is 300 seconds
  // newer than the other two, and `a` and `c` tie on purpose, so that the expected b, a, c also
  // fixes the order by name among equals.
  touch(dir.path() / "pkg" / "a.json", 1'700'000'000);
  touch(dir.path() / "pkg" / "b.json", 1'700'000'300);
  touch(dir.path() / "pkg" / "c.json", 1'700'000'000);
  // A writer's temporary file, another file, a folder and a name the rule refuses are none.
  write_file(dir.path() / "pkg" / "d.json.123-4.tmp", "{}");
  write_file(dir.path() / "pkg" / "notes.txt", "x");
  // The last two entries do end in `.json`, so the ending alone is not enough to be listed: one is
  // a folder, and `..json` without its ending leaves the name `.`, which a save refuses as well.
  fs::create_directories(dir.path() / "pkg" / "folder.json");
  write_file(dir.path() / "pkg" / "..json", "{}");
  auto list = store.list("pkg");
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"b", "a", "c"}));
  // 1'700'000'000 is 22:13:20 UTC on that day, and the 300 seconds added to `b` make it 22:18:20.
  EXPECT_EQ((*list)[0].updated_at, "2023-11-14T22:18:20Z");
  EXPECT_TRUE(store.list("nothing-saved")->empty());
}

TEST_F(SnapshotStoreTest, RefusesBadNamesAndDataAndKeepsAtMostTheLimit) {
  struct Case {
    std::string qac, name;
    Json data;
    int status;
    std::string message;
  };
  // Each row has one fault, so its message can come from one rule only. The explicit length 3
  // keeps the zero byte inside the name; without it the string would end after `a`.
  const std::vector<Case> cases = {
      {"..", "s", kGraph, 400, "bad qac_id"},
      {"a/b", "s", kGraph, 400, "bad qac_id"},
      {"pkg", "", kGraph, 400, "bad snapshot name"},
      {"pkg", "../s", kGraph, 400, "bad snapshot name"},
      {"pkg", ".", kGraph, 400, "bad snapshot name"},
      {"pkg", std::string("a\0b", 3), kGraph, 400, "bad snapshot name"},
      {"pkg", std::string(129, 'x'), kGraph, 400, "bad snapshot name"},
      {"pkg", "s", Json::array(), 400, "snapshot data must be a JSON object"},
      {"pkg", "s", "text", 400, "snapshot data must be a JSON object"},
      // No package takes the system's own folders as its id, so none has snapshots.
      {".trash", "s", kGraph, 400, "bad qac_id"},
      {"wasm-cache", "s", kGraph, 400, "bad qac_id"},
      {"chats", "s", kGraph, 400, "bad qac_id"},
      {".pexa-install", "s", kGraph, 400, "bad qac_id"},
      {".hidden", "s", kGraph, 400, "bad qac_id"},
      // A name that would show as another once listed.
      {"pkg", "evil\u202Egpj", kGraph, 400, "bad snapshot name"},
      {"pkg", "a\u2066b\u2069", kGraph, 400, "bad snapshot name"},
      {"pkg", "a\u061Cb", kGraph, 400, "bad snapshot name"},
      {"pkg", "a\u200Fb", kGraph, 400, "bad snapshot name"},
      {"pkg", "a\u0085b", kGraph, 400, "bad snapshot name"},
  };
  for (const Case& c : cases) {
    auto r = store.save(c.qac, c.name, c.data);
    ASSERT_FALSE(r) << c.qac << " " << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Many rows above name `pkg`, yet its folder does not exist: a save checks its input before it
  // creates anything on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "pkg"));
  // The other three operations must apply the id rule themselves. An empty list or a "not found"
  // here would mean that the reserved name had been accepted and looked up.
  for (const char* reserved : {".trash", "wasm-cache", "chats", ".pexa-install"}) {
    EXPECT_EQ(store.list(reserved).error().message, "bad qac_id") << reserved;
    EXPECT_EQ(store.read(reserved, "s").error().message, "bad qac_id") << reserved;
    EXPECT_EQ(store.remove(reserved, "s").error().message, "bad qac_id") << reserved;
  }

  for (std::size_t i = 0; i < kMaxSnapshots; ++i)
    ASSERT_TRUE(store.save("pkg", "s" + std::to_string(i), kGraph));
  auto one_more = store.save("pkg", "extra", kGraph);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().status, 409);
  // The text spells out 100 while the loop above follows `kMaxSnapshots`, so whoever changes the
  // constant must look at this line too.
  EXPECT_EQ(one_more.error().message, "too many snapshots: a package keeps at most 100");
  // Replacing one is no new one.
  EXPECT_TRUE(store.save("pkg", "s7", kGraph));
  EXPECT_EQ(store.list("pkg")->size(), kMaxSnapshots);
}

// A snapshot that an earlier build saved under a name now refused is still listed, read and deleted.
TEST_F(SnapshotStoreTest, NamesSavedBeforeStayReachable) {
  // Written straight to disk because `save` refuses this very name, as the table of the test above
  // shows. The name rule for saving is therefore stricter than the one for listing, reading and
  // removing, and tightening the latter would strand such files.
  const std::string name = "evil\u202Egpj";
  write_file(dir.path() / "pkg" / (name + ".json"), Json({{"data", kGraph}, {"name", name}}).dump());
  EXPECT_EQ(ids(*store.list("pkg")), std::vector<std::string>{name});
  EXPECT_EQ((*store.read("pkg", name))["data"], kGraph);
  EXPECT_TRUE(store.remove("pkg", name));
}

TEST_F(SnapshotStoreTest, ConcurrentSavesNeverPassTheLimit) {
  // Stops one short of the limit, leaving a single free place: with a limit of 100, 99 are saved.
  // Eight threads with different names then compete for it. If counting and writing were not one
  // step, two of them could both count 99 and leave 101 files.
  for (std::size_t i = 0; i + 1 < kMaxSnapshots; ++i)
    ASSERT_TRUE(store.save("pkg", "s" + std::to_string(i), kGraph));
  std::atomic<int> saved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      if (store.save("pkg", "late" + std::to_string(t), kGraph)) saved.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(store.list("pkg")->size(), kMaxSnapshots);
}

// Runs the real daemon in a sandbox. `SetUp` writes the settings and the package before the first
// start; tests then talk to the daemon over HTTP and look at the sandbox's folders directly, so
// both the answers and the effects on disk are checked. A test may call `start` again to see what
// a restart does with the files left behind.
class SnapshotRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so the real one is known only from
    // `wait_listening`.
    write_file(box_.data / "config.json", "{\"port\":0}");
    install_pkg();
    start();
  }

  // The package pkg with the canvas main.
  void install_pkg() {
    write_file(box_.desk / "pkg" / "qac.json", R"({"id":"pkg","title":"P","version":"1"})");
    write_file(box_.desk / "pkg" / "canvases" / "main" / "manifest.json",
               R"({"format":"quorvane-canvas/1","id":"main","title":"Main"})");
  }

  // (Re)starts the daemon; `pause_at` names a step to stop at.
  void start(const std::string& pause_at = "") {
    // Destroys the old process object before the new one is built. Assigning alone would do it the
    // other way round, with two daemons on the same sandbox for a moment.
    daemon_.reset();
    auto env = box_.env();
    // Set in the environment of this one process, so a later `start()` without an argument runs
    // with no pause.
    if (!pause_at.empty()) env["PEXA_TEST_PAUSE_AT"] = pause_at;
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
  }

  pexa::testing::Answer call(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    return request(port_, method, target, body.empty() ? "" : "Content-Type: application/json\r\n", body);
  }

  // Returns the ids in the order of the answer. A body that does not parse gives an empty vector.
  std::vector<std::string> listed(const std::string& qac = "pkg") {
    std::vector<std::string> out;
    auto list = json::parse(call("GET", "/api/ui/qacs/" + qac + "/snapshots").body());
    if (list)
      for (const Json& s : (*list)["snapshots"]) out.push_back(s["id"].get<std::string>());
    return out;
  }

  void save(const std::string& name, const std::string& qac = "pkg") {
    auto saved =
        call("POST", "/api/ui/qacs/" + qac + "/snapshots", Json{{"name", name}, {"data", kGraph}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body();
  }

  // The entries of the trash.
  std::vector<std::string> trash() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code keeps a missing trash folder from throwing: the loop then runs zero times.
    // Folder order is unspecified, hence the sort below.
    for (const auto& e : fs::directory_iterator(box_.data / ".trash", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before `daemon_` so that it is destroyed after it: the folders outlast the process
  // that uses them.
  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(SnapshotRoutes, SaveListShowDelete) {
  const std::string base = "/api/ui/qacs/pkg/snapshots";
  EXPECT_EQ(call("GET", base).body(), R"({"snapshots":[]})");

  auto saved = call("POST", base, Json{{"name", "первый"}, {"data", kGraph}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body();
  auto meta = json::parse(saved.body()).value();
  EXPECT_EQ(meta["id"], "первый");
  EXPECT_EQ(meta["name"], "первый");
  // Kept in the data folder, never in the package.
  EXPECT_TRUE(fs::exists(box_.data / "snapshots" / "pkg" / "первый.json"));
  EXPECT_FALSE(fs::exists(box_.desk / "pkg" / "snapshots"));

  auto list = json::parse(call("GET", base).body()).value();
  // The answer to the save is reused as the expected entry, so the list must carry exactly those
  // fields and no `data`; showing one snapshot adds `data` to the same fields.
  EXPECT_EQ(list, Json({{"snapshots", Json::array({meta})}}));
  // The name as percent-encoded UTF-8, two bytes a letter: %D0%BF is the first, `п`.
  auto shown = call("GET", base + "/%D0%BF%D0%B5%D1%80%D0%B2%D1%8B%D0%B9");
  ASSERT_EQ(shown.status, 200);
  Json want = meta;
  want["data"] = kGraph;
  EXPECT_EQ(json::parse(shown.body()).value(), want);

  auto gone = call("DELETE", base + "/%D0%BF%D0%B5%D1%80%D0%B2%D1%8B%D0%B9");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body(), R"({"ok":true})");
  EXPECT_EQ(call("GET", base).body(), R"({"snapshots":[]})");

  struct Refusal {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"GET", base + "/gone", "", 404, "snapshot not found: gone"},
      {"DELETE", base + "/gone", "", 404, "snapshot not found: gone"},
      {"GET", base + "/a%2Fb", "", 400, "bad snapshot name"},
      {"GET", "/api/ui/qacs/%2E%2E/snapshots", "", 400, "bad qac_id"},
      {"POST", "/api/ui/qacs/nope/snapshots", R"({"name":"s","data":{}})", 404, "qac not found: nope"},
      {"POST", base, R"({"name":"s","data":[]})", 400, "snapshot data must be a JSON object"},
      {"POST", base, R"({"name":"../s","data":{}})", 400, "bad snapshot name"},
      {"POST", base, R"({"name":"evil\u202Egpj","data":{}})", 400, "bad snapshot name"},
      {"POST", base, R"({"data":{}})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`…"},
      {"POST", base, "{not json", 400, "Failed to parse the request body as JSON: …"},
  };
  // Each refusal is {"error": reason}, which the editor shows as the reason.
  for (const Refusal& r : refusals) {
    auto a = call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.target;
    EXPECT_NE(a.header("Content-Type").find("application/json"), std::string::npos)
        << a.header("Content-Type");
    auto answer = json::parse(a.body());
    // Guards the lookup below: the tests joined by && stop at the first that fails, so `error` is
    // read only from an object that has this one field.
    ASSERT_TRUE(answer && answer->is_object() && answer->size() == 1 && (*answer)["error"].is_string())
        << r.method << " " << r.target << ": " << a.body();
    const std::string reason = (*answer)["error"].get<std::string>();
    if (r.text.ends_with("…"))
      EXPECT_TRUE(reason.starts_with(r.text.substr(0, r.text.size() - std::string("…").size()))) << reason;
    else
      EXPECT_EQ(reason, r.text) << r.method << " " << r.target;
  }
  EXPECT_FALSE(fs::exists(box_.data / "snapshots" / "nope"));

  // The system's own folders are no package on any route, whatever lies in the snapshot folder.
  write_file(box_.data / "snapshots" / "chats" / "s.json", Json({{"data", kGraph}, {"name", "s"}}).dump());
  for (const char* reserved : {".trash", "wasm-cache", "chats", ".pexa-install", ".hidden"}) {
    const std::string at = std::string("/api/ui/qacs/") + reserved + "/snapshots";
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", at, ""},
             {"POST", at, R"({"name":"s","data":{}})"},
             {"GET", at + "/s", ""},
             {"DELETE", at + "/s", ""}}) {
      auto a = call(method, target, body);
      // The status must be 400 even for `chats`, where a file `s.json` really exists: without the
      // check on the id, GET would find it and DELETE would remove it.
      EXPECT_EQ(a.status, 400) << method << " " << target;
      EXPECT_EQ(a.body(), R"({"error":"bad qac_id"})") << method << " " << target;
    }
  }
  EXPECT_TRUE(fs::exists(box_.data / "snapshots" / "chats" / "s.json"));

  // A body past the route's limit is refused before anything is written.
  std::string big = R"({"name":"big","data":{"pad":")" + std::string(3 * 1024 * 1024, 'x') + "\"}}";
  // The body is valid JSON with a valid name, so its size, a little over 3 MiB, is the only ground
  // for refusal.
  auto too_large = call("POST", base, big);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body(), R"({"error":"snapshot too large"})");
  EXPECT_FALSE(fs::exists(box_.data / "snapshots" / "pkg" / "big.json"));
}

// Snapshots belong to their package: a duplicated canvas shares them and an update keeps them, while a
// removal takes them to the trash beside the package (never deleted), so that a later package of the
// id starts with none.
TEST_F(SnapshotRoutes, TheyLeaveWithTheirPackageOnly) {
  save("s1");
  auto copy = call("POST", "/api/ui/qacs/pkg/canvases/main/duplicate", "{}");
  ASSERT_EQ(copy.status, 200) << copy.body();
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
  EXPECT_EQ(fs::directory_iterator(box_.data / "snapshots")->path().filename(), "pkg");

  // Signing needs the development keys. Without them only the update is left out; the removal
  // below is still tested.
  if (packages::testing::have_dev_keys()) {
    const fs::path dir = box_.root / "src";
    write_file(dir / "qac.json", R"({"id":"pkg","title":"P","version":"2"})");
    write_file(dir / "canvases" / "main" / "manifest.json",
               R"({"format":"quorvane-canvas/1","id":"main","title":"Main 2"})");
    packages::testing::sign_package(dir);
    write_file(box_.root / "pkg-2.qac", packages::testing::zip_folder(dir));
    DaemonProcess update(box_.env(), {"install-file", (box_.root / "pkg-2.qac").string()});
    auto done = update.wait_exit();
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
  }

  auto removed = call("DELETE", "/api/ui/qacs/pkg");
  ASSERT_EQ(removed.status, 200) << removed.body();
  // The answer gives the path of the package in the trash; its last part also names the snapshots'
  // folder, which is the same name with `.snapshots` added.
  const std::string entry =
      fs::path(json::parse(removed.body()).value()["trash"].get<std::string>()).filename();
  EXPECT_TRUE(fs::exists(box_.data / ".trash" / entry / "qac.json"));
  EXPECT_EQ(slurp(box_.data / ".trash" / (entry + ".snapshots") / "s1.json"),
            Json({{"data", kGraph}, {"name", "s1"}}).dump());
  install_pkg();
  EXPECT_TRUE(listed().empty());
  // At this point `pkg` is installed again and its old snapshots lie in the trash, much like after
  // an interrupted removal. What differs is that the old package lies there beside them, and the
  // start must not hand them to the new one.
  start();  // and the next start leaves the removal as it is
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(fs::exists(box_.data / ".trash" / (entry + ".snapshots") / "s1.json"));
}

// A link where a package's snapshot folder would be goes to the trash as the link: what it names stays.
TEST_F(SnapshotRoutes, ALinkForTheSnapshotFolderMovesAsALink) {
  write_file(box_.root / "elsewhere" / "x.json", Json({{"data", kGraph}, {"name", "x"}}).dump());
  fs::create_directories(box_.data / "snapshots");
  fs::create_directory_symlink(box_.root / "elsewhere", box_.data / "snapshots" / "pkg");
  auto removed = call("DELETE", "/api/ui/qacs/pkg");
  ASSERT_EQ(removed.status, 200) << removed.body();
  const std::string entry =
      fs::path(json::parse(removed.body()).value()["trash"].get<std::string>()).filename();
  EXPECT_TRUE(fs::is_symlink(box_.data / ".trash" / (entry + ".snapshots")));
  EXPECT_TRUE(fs::exists(box_.root / "elsewhere" / "x.json"));
  // `exists` follows links and the target is still there, so false means that the link itself has
  // gone.
  EXPECT_FALSE(fs::exists(box_.data / "snapshots" / "pkg"));
}

// A removal killed after the snapshots went to the trash and before the package did is undone by the
// next start: the package is still installed, and so are its snapshots. A save meanwhile waits (it made
// no new folder that the snapshots could not go back over), and a link planted in the trash as a
// package's snapshot folder is never put back.
TEST_F(SnapshotRoutes, ARemovalKilledBetweenItsStepsLosesNothing) {
  save("s1");
  write_file(box_.desk / "other" / "qac.json", R"({"id":"other","title":"O","version":"1"})");
  write_file(box_.root / "elsewhere" / "x.json", Json({{"data", kGraph}, {"name", "x"}}).dump());
  fs::create_directories(box_.data / ".trash");
  // `other` is installed and the link has the name of a trashed snapshot folder, so the next start
  // has a candidate to put back; being a link is what must rule it out.
  fs::create_directory_symlink(box_.root / "elsewhere", box_.data / ".trash" / "other-1.snapshots");

  start("remove-package:snapshots-trashed");
  // The daemon stops in the middle of this request, so the call blocks until the process is killed
  // and needs a thread of its own.
  std::thread remover([this] { call("DELETE", "/api/ui/qacs/pkg"); });  // never answered
  // The save may start only after this line is seen: by then the snapshots have left their folder
  // and the removal is still under way.
  const std::string said = daemon_->wait_err("[pause] remove-package:snapshots-trashed");
  std::thread saver([this] {
    call("POST", "/api/ui/qacs/pkg/snapshots", Json{{"name", "s2"}, {"data", kGraph}}.dump());
  });
  const std::string queued = daemon_->wait_err("[wait] snapshots:pkg");
  // Looked at only once the save is known to be waiting, and kept for later. The checks of these
  // three values come after the joins, because leaving the test with a joinable std::thread would
  // end the whole program.
  const bool saved_meanwhile = fs::exists(box_.data / "snapshots" / "pkg");
  // SIGKILL gives the daemon no chance to tidy up, and it breaks both open requests, which lets
  // the joins below return.
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  remover.join();
  saver.join();
  ASSERT_NE(said.find("[pause] remove-package:snapshots-trashed"), std::string::npos) << said;
  ASSERT_NE(queued.find("[wait] snapshots:pkg"), std::string::npos) << queued;
  EXPECT_FALSE(saved_meanwhile);
  EXPECT_TRUE(fs::exists(box_.desk / "pkg" / "qac.json"));

  start();
  EXPECT_NE(daemon_->wait_err("keeps its snapshots", std::chrono::seconds(5))
                .find("[snapshots] pkg keeps its snapshots: its removal was interrupted"),
            std::string::npos);
  // `s2` is absent: the waiting save died with the daemon and left nothing behind.
  EXPECT_EQ(listed(), std::vector<std::string>{"s1"});
  EXPECT_EQ(trash(), std::vector<std::string>{"other-1.snapshots"});
  EXPECT_TRUE(listed("other").empty());
  EXPECT_FALSE(fs::exists(box_.data / "snapshots" / "other"));

  ASSERT_EQ(call("DELETE", "/api/ui/qacs/pkg").status, 200);
  start();
  EXPECT_TRUE(listed().empty());
  // The planted link, the package and its snapshots. This removal ran to its end, so the restart
  // leaves all three in place.
  EXPECT_EQ(trash().size(), 3u);
}

}  // namespace
}  // namespace pexa::daemon
