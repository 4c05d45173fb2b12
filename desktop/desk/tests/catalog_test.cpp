// The desktop catalog: listing and opening packages, runs on real signed nodes, the agent face, the
// activity switches, and the package import with its checks (signatures, node containers where the
// loader takes them, the node registry) on real folders and qac files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/testing/file_modes.hpp"
#include "crypto/crypto.hpp"
#include "desk_fixture.hpp"
#include "node_runtime/container.hpp"
#include "packages/tests/package_fixture.hpp"

namespace pexa::desk::testing {
namespace {

namespace pf = pexa::packages::testing;

// The payload wrapped by the node containers that carry one. Its SHA-256 is the key under which
// the fake registry is told to answer, and the request path the first import test expects, so
// containers and registry must both use these same bytes.
const std::string kComponent = "component bytes of n1";

// Node paths go into the manifest as given, so a test can pass one that climbs out of the package.
// A canvas without nodes gets no entry points; otherwise there is one, on port "in".
std::string canvas_manifest(const std::string& id,
                            const std::vector<std::pair<std::string, std::string>>& nodes) {
  Json refs = Json::array();
  for (const auto& [node_id, path] : nodes) refs.push_back({{"id", node_id}, {"path", path}});
  return Json{{"format", "quorvane-canvas/1"},
              {"id", id},
              {"title", "Canvas " + id},
              {"graph", {{"nodes", refs}, {"edges", Json::array()}}},
              {"entry_points", nodes.empty() ? Json::array() : Json::array({{{"port", "in"}}})}}
      .dump();
}

// A node folder with its declaration and a signed container of kComponent.
void write_node(const fs::path& dir, const std::string& id, const std::string& container) {
  pexa::testing::write_file(dir / "node.json", Json{{"id", id},
                                                    {"label", id},
                                                    {"kind", "local"},
                                                    {"position", {0, 0}},
                                                    {"code", "node.wasm"},
                                                    {"inputs", Json::array({{{"port", "in"}}})}}
                                                   .dump());
  // Left empty: the component bytes travel in the container. The container is written just as the
  // caller passes it, so it may be signed by a stranger or be an empty string.
  pexa::testing::write_file(dir / "node.wasm", "");
  pexa::testing::write_file(dir / "node.container.v1", container);
}

// A package "imp" with one canvas whose node n1 lies in nodes/n1; `change` alters it before signing.
fs::path make_package(const TempDir& t, const std::function<void(const fs::path&)>& change = {},
                      bool sign = true) {
  // The package lies one level below the temporary folder, which leaves room for siblings such as
  // "outside" that are still removed with it. It lives only as long as `t`.
  const fs::path pkg = t.path() / "imp";
  pexa::testing::write_file(pkg / "qac.json", R"({"id":"imp","title":"Imported","version":"1.0"})");
  pexa::testing::write_file(pkg / "canvases/default/manifest.json",
                            canvas_manifest("imp", {{"n1", "nodes/n1"}}));
  write_node(pkg / "nodes/n1", "n1", pf::signed_container(kComponent, "n1"));
  // Runs before signing, so the package signature covers the altered content and a refusal has to
  // come from some check other than the package's integrity.
  if (change) change(pkg);
  if (sign) pf::sign_package(pkg);
  return pkg;
}

std::string sha(const std::string& bytes) { return crypto::sha256_hex(bytes); }

// A desk in a sandbox of its own, wired to a fake registry that knows kComponent as n1. The desk
// is declared last and so destroyed first, while the registry and the held port it was given are
// still there.
struct ImportRig {
  DeskSandbox box;
  FakeRegistry own_registry;  // unused when a shared one is given
  // Either the rig's own registry or the shared one. Tests go through this reference, so they need
  // not know which.
  FakeRegistry& registry;
  HeldPort nobody;  // refuses connections: an unreachable registry
  std::unique_ptr<Desk> desk;
  explicit ImportRig(bool reachable = true, FakeRegistry* shared = nullptr)
      : own_registry(shared == nullptr), registry(shared != nullptr ? *shared : own_registry) {
    // A registry that is down would only add a warning to the result, and the cases that expect a
    // refusal from it would fail for the wrong reason.
    EXPECT_TRUE(registry.running());
    desk = box.desk(
        box.options("http://127.0.0.1:9",
                    reachable ? registry.url() : "http://127.0.0.1:" + std::to_string(nobody.port())));
    // Set anew by every rig. With a shared registry this overwrites the answer that the previous
    // case left for the same hash.
    registry.answer(sha(kComponent), 200, {{"node_id", "n1"}});
  }
  // Folds both outcomes into one string: a success is compact JSON and starts with "{", a failure
  // starts with "error: ". Tests tell them apart by that first character.
  std::string import(const fs::path& dir) {
    auto r = desk->catalog.import_canvas(dir.string());
    return r ? json::compact(*r) : "error: " + r.error();
  }
};

// Stands before refusals from the node checks. Refusals of the package as a whole, such as a bad
// id or a broken integrity field, come without it, so the prefix also shows which stage refused.
const std::string kRejected = "error: qac отклонён при сверке с Тарнелом: ";

TEST(Import, APackageWhoseNodesTheRegistryKnowsIsInstalled) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  const fs::path pkg = make_package(t);
  const fs::path target = rig.box.where.desk_catalog / "imp";
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(rig.import(pkg), R"({"id":"imp","title":"Imported","version":"1.0","dir":")" + target.string() +
                                 R"(","has_icon":false,"warnings":[]})");
  // The source package has no state folder; the import makes one.
  EXPECT_TRUE(fs::is_directory(target / "state"));
  EXPECT_EQ(pexa::testing::slurp(target / "nodes/n1/node.container.v1"),
            pexa::testing::slurp(pkg / "nodes/n1/node.container.v1"));
  // Exactly one request, and it names the component by the hash of its bytes, not by the node id
  // or by the hash of the container.
  EXPECT_EQ(rig.registry.requests(), Json::array({"/node/" + sha(kComponent)}));
  // Nothing of the installation is left beside the catalog's packages.
  std::vector<std::string> names;
  // An import stages its copy inside the catalog folder, so a forgotten staging folder would show
  // up here as a second name.
  for (const auto& e : fs::directory_iterator(rig.box.where.desk_catalog))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"imp"});
}

TEST(Import, AnUnreachableRegistryIsReportedInTheResult) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  // The registry's address is now a port that refuses connections. That is no verdict on the node:
  // the import goes through on the signature alone and says so in a warning.
  ImportRig rig(/*reachable=*/false);
  TempDir t("pexa-desk-import");
  auto r = rig.desk->catalog.import_canvas(make_package(t).string());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["warnings"].size(), 1u);
  const std::string warning = (*r)["warnings"][0];
  // Only the start is compared; the connection error inside the bracket is left open.
  EXPECT_EQ(warning.rfind("n1: реестр нод недоступен, проверена только подпись (", 0), 0u) << warning;
  EXPECT_TRUE(fs::exists(rig.box.where.desk_catalog / "imp/qac.json"));
}

// Every case gets a fresh sandbox and package, changed in one respect, and must be refused with an
// answer that starts with `want`. The start is enough because some answers go on with details from
// a parser or a signature check.
TEST(Import, RefusesWhatTheChecksFind) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string want;  // the start of the answer
    // When false, the package goes in without an integrity field.
    bool sign = true;
    // When empty, the rig's good answer for kComponent stays in force.
    std::function<void(FakeRegistry&)> registry = {};
  };
  // A fresh key pair. What it signs is well formed, but the key is not one the checks accept.
  const crypto::SigningKey stranger = crypto::SigningKey::generate();
  const std::vector<Case> cases = {
      {"registry does not know the node",
       {},
       kRejected + "n1: Тарнел не знает эту ноду (не подписана/отозвана)",
       true,
       [](FakeRegistry& r) { r.answer(sha(kComponent), 404, "gone"); }},
      {"registry answer is not JSON",
       {},
       kRejected + "registry json: ",
       true,
       [](FakeRegistry& r) { r.answer(sha(kComponent), 200, "<html>"); }},
      {"registry names another node",
       {},
       kRejected + "n1: реестр даёт node_id \"other\", локально n1",
       true,
       [](FakeRegistry& r) {
         r.answer(sha(kComponent), 200, {{"node_id", "other"}});
       }},
      {"registry names no node",
       {},
       kRejected + "n1: реестр даёт node_id null, локально n1",
       true,
       [](FakeRegistry& r) { r.answer(sha(kComponent), 200, Json::object()); }},
      {"a stray file among the nodes",
       [](const fs::path& p) { pexa::testing::write_file(p / "nodes/stray.txt", "x"); },
       kRejected + "stray.txt: нет подписанного контейнера"},
      {"a container signed by a stranger",
       [&](const fs::path& p) {
         // Same component and same node id as in the good container, so the signer is the only
         // difference. The package itself is signed afterwards and passes its integrity check.
         pexa::testing::write_file(p / "nodes/n1/node.container.v1",
                                   pf::signed_container(kComponent, "n1", stranger));
       },
       kRejected + "n1: подпись/чексумма: "},
      {"an unsigned package",
       {},
       "error: integrity: установка отклонена: integrity: поле integrity отсутствует",
       false},
      {"a package changed after signing",
       {},
       "error: integrity: установка отклонена: integrity: чексумма не совпадает",
       true,
       [](FakeRegistry&) {}},
      {"no canvases",
       [](const fs::path& p) {
         // The canvases folder still exists and has a subfolder, but no manifest in it. The next
         // case removes the folder altogether and gets the system's error instead.
         fs::remove_all(p / "canvases");
         fs::create_directories(p / "canvases/empty");
       },
       "error: qac has no canvases"},
      {"no canvases folder", [](const fs::path& p) { fs::remove_all(p / "canvases"); },
       "error: No such file or directory (os error 2)"},
      {"a canvas that does not load",
       [](const fs::path& p) { pexa::testing::write_file(p / "canvases/default/manifest.json", "{}"); },
       "error: parse "},
      {"no nodes at all",
       [](const fs::path& p) {
         // The manifest is rewritten without nodes as well, so the canvas still loads and the
         // missing nodes folder is what gets refused.
         fs::remove_all(p / "nodes");
         pexa::testing::write_file(p / "canvases/default/manifest.json", canvas_manifest("imp", {}));
       },
       kRejected + "nodes dir: No such file or directory (os error 2)"},
      {"a node path that climbs out of the package",
       [](const fs::path& p) {
         // The node outside is complete and properly signed, so its location is the only ground
         // for refusing it.
         write_node(p.parent_path() / "outside/n1", "n1", pf::signed_container(kComponent, "n1"));
         pexa::testing::write_file(p / "canvases/default/manifest.json",
                                   canvas_manifest("imp", {{"n1", "../outside/n1"}}));
       },
       "error: node n1: path leaves the package: ../outside/n1"},
      {"a node folder that is a link out of the package",
       [](const fs::path& p) {
         // Here the manifest's path, nodes/n1, looks harmless as text. The refusal has to come
         // from where the link leads.
         write_node(p.parent_path() / "outside/n1", "n1", pf::signed_container(kComponent, "n1"));
         fs::remove_all(p / "nodes/n1");
         fs::create_directory_symlink(p.parent_path() / "outside/n1", p / "nodes/n1");
       },
       kRejected + "n1: папка ноды вне пакета (nodes/n1)"},
      // An agent preset's layout: the canvas's nodes live under the canvas, none under nodes/.
      {"a bad container where the canvas keeps its nodes",
       [&](const fs::path& p) {
         // With nodes/ gone, a check that looked only there would find nothing wrong. The bad
         // container is reached through the path that the canvas gives for its node.
         fs::remove_all(p / "nodes");
         write_node(p / "canvases/default/nodes/n1", "n1", pf::signed_container(kComponent, "n1", stranger));
         pexa::testing::write_file(p / "canvases/default/manifest.json",
                                   canvas_manifest("imp", {{"n1", "canvases/default/nodes/n1"}}));
       },
       kRejected + "n1: подпись/чексумма: "},
      {"a package id that climbs",
       [](const fs::path& p) { pexa::testing::write_file(p / "qac.json", R"({"id":"../x"})"); },
       "error: bad qac id"},
      {"a package id that is a dot",
       [](const fs::path& p) { pexa::testing::write_file(p / "qac.json", R"({"id":"."})"); },
       "error: bad qac id"},
      {"a package id that is not text",
       [](const fs::path& p) { pexa::testing::write_file(p / "qac.json", R"({"id":5})"); },
       "error: qac.json: missing id"},
  };
  // Declared outside the loop because each rig only refers to it and must not outlive it.
  FakeRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRig rig(true, &registry);
    // Has to follow the rig's constructor, which sets the good answer that this one replaces.
    if (c.registry) c.registry(rig.registry);
    TempDir t("pexa-desk-import");
    fs::path pkg = make_package(t, c.change, c.sign);
    // This change cannot go into the table's `change`, which runs before signing. The case is
    // picked by its name, so the text here and in the table must stay the same.
    if (c.name == "a package changed after signing") pexa::testing::write_file(pkg / "docs/late.md", "x");
    const std::string got = rig.import(pkg);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    // A refusal must also leave no package in the catalog, whichever check it came from.
    EXPECT_FALSE(fs::exists(rig.box.where.desk_catalog / "imp")) << "installed anyway";
  }
}

TEST(Import, APresetLayoutWithGoodNodesIsInstalled) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  const fs::path pkg = make_package(t, [](const fs::path& p) {
    // The good counterpart of the preset case refused above: no top-level nodes folder, and the
    // node under the canvas carries an accepted signature.
    fs::remove_all(p / "nodes");
    write_node(p / "canvases/default/nodes/n1", "n1", pf::signed_container(kComponent, "n1"));
    pexa::testing::write_file(p / "canvases/default/manifest.json",
                              canvas_manifest("imp", {{"n1", "canvases/default/nodes/n1"}}));
  });
  const std::string got = rig.import(pkg);
  // Success alone would not do, since an unreachable registry also installs, with a warning.
  EXPECT_NE(got.find(R"("warnings":[])"), std::string::npos) << got;
}

TEST(Import, AReimportReplacesThePackageAndKeepsItsState) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  // Success is told by the opening brace; an error would start with "error: ".
  ASSERT_EQ(rig.import(make_package(t)).rfind("{", 0), 0u);
  const fs::path target = rig.box.where.desk_catalog / "imp";
  // Two files are added to the installed package: one inside state, which must survive the second
  // import, and one outside it, which must not.
  pexa::testing::write_file(target / "state/memory.json", "mine");
  pexa::testing::write_file(target / "extra.txt", "old");
  TempDir t2("pexa-desk-import");
  const fs::path next = make_package(t2, [](const fs::path& p) {
    pexa::testing::write_file(p / "qac.json", R"({"id":"imp","title":"Second","version":"2.0"})");
    // The new version ships a file of the same name in its own state folder. The user's copy has
    // to win over it.
    pexa::testing::write_file(p / "state/memory.json", "shipped");
  });
  const std::string got = rig.import(next);
  EXPECT_NE(got.find(R"("title":"Second","version":"2.0")"), std::string::npos) << got;
  EXPECT_EQ(pexa::testing::slurp(target / "state/memory.json"), "mine");
  // The package is replaced as a whole, not merged: what the new version lacks is gone.
  EXPECT_FALSE(fs::exists(target / "extra.txt"));
}

// The package's state is the user's: its folder is theirs alone, also one an earlier version left wider.
TEST(Import, ThePackagesStateIsTheUsersAlone) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  // Under this mask a folder made with the default mode 0777 would come out as 0755, so the 0700
  // expected below has to be set by the import itself.
  pexa::testing::ScopedUmask mask(022);
  ImportRig rig;
  TempDir t("pexa-desk-import");
  const fs::path pkg = make_package(t);
  ASSERT_EQ(rig.import(pkg).rfind("{", 0), 0u);
  const fs::path state = rig.box.where.desk_catalog / "imp" / "state";
  EXPECT_EQ(pexa::testing::mode_of(state), 0700);
  pexa::testing::write_file(state / "memory.json", "mine");
  // Plays the wider folder of an earlier version. The second import has to carry the folder over,
  // narrow it and keep its content.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  ASSERT_EQ(rig.import(pkg).rfind("{", 0), 0u);
  EXPECT_EQ(pexa::testing::mode_of(state), 0700);
  EXPECT_EQ(pexa::testing::slurp(state / "memory.json"), "mine");
}

TEST(Import, TwoImportsOfOnePackageAtOnceLeaveOneWholePackage) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  const fs::path pkg = make_package(t);
  // Sized before the threads start and not resized while they run. Each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (auto& a : answers) threads.emplace_back([&] { a = rig.import(pkg); });
  for (auto& th : threads) th.join();
  // All four must succeed: an import that meets another one at work is not turned away.
  for (const auto& a : answers) EXPECT_EQ(a.rfind("{", 0), 0u) << a;
  auto installed = pexa::testing::tree(rig.box.where.desk_catalog / "imp");
  // The import adds the state folder, which the source does not have. Without it the two trees
  // must be equal, so a mixture of two half-finished copies would show.
  installed.erase("state");
  auto source = pexa::testing::tree(pkg);
  EXPECT_EQ(installed, source);
}

TEST(Import, AQacFileIsUnpackedIntoAFolderOfItsOwnAndRemoved) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  const fs::path pkg = make_package(t);
  // The files in one top-level folder, and an entry that climbs out.
  auto entries = pf::folder_entries(pkg, "imp/");
  // The import is expected to succeed in spite of this entry, not to refuse the whole archive.
  entries.push_back({"../../escaped.txt", "x"});
  auto zipped = zip::write(entries, zip::Method::Deflate);
  ASSERT_TRUE(zipped);
  const fs::path qac = t.path() / "imp.qac.qac";
  pexa::testing::write_file(qac, *zipped);
  auto r = rig.desk->catalog.import_qac(qac.string());
  ASSERT_TRUE(r) << r.error();
  // The id could be read only if qac.json was found one level down, inside the archive's imp/
  // folder.
  EXPECT_EQ((*r)["id"], "imp");
  EXPECT_FALSE(fs::exists(t.path().parent_path() / "escaped.txt"));
  // The pid keeps the search to this process: the temporary folder is shared, and unpacking
  // folders of other running tests do not count.
  const std::string prefix = "qdsk-import-" + std::to_string(::getpid()) + "-imp-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path();
  auto bad = rig.desk->catalog.import_qac((t.path() / "missing.qac").string());
  EXPECT_FALSE(bad);
}

// A pid that no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  // Both processes return from fork: the child with 0, the parent with the child's pid.
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the parent, so the child does not
  // run the test program's shutdown a second time.
  if (pid == 0) ::_exit(0);
  // Until it is waited for, an ended child stays a zombie that holds its pid, and a check for a
  // living process would still find it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Each case builds by hand what an import leaves when killed at some point, then creates a desk,
// whose start does the recovery. In the staging folder "old" is the package set aside and
// "package" the new one. Afterwards version.txt tells which of them became "p", and
// state/memory.json where the user's state ended up.
TEST(Import, WhatAKilledImportLeftIsFinishedOrUndoneAtStart) {
  // A package folder with its manifest, a file telling which version it is, and maybe a state folder.
  auto package = [](const fs::path& dir, const std::string& id, const std::string& version, bool state) {
    // The two files carry the same version, but the tests read version.txt, which needs no
    // parsing.
    pexa::testing::write_file(dir / "qac.json", R"({"id":")" + id + R"(","version":")" + version + R"("})");
    pexa::testing::write_file(dir / "version.txt", version);
    if (state) pexa::testing::write_file(dir / "state/memory.json", "mine");
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& staging)> left;
    std::optional<std::string> version;  // of the package "p" afterwards, none when there is none
    bool state;                          // p/state/memory.json holds the user's state afterwards
  };
  // The rule behind the outcomes: a package "p" already in place stays. If it is missing and "old"
  // is there, the new package takes the place, or the old one returns when there is no new one.
  // Without "old" this was a first import, and nothing is installed. The user's state follows
  // whichever package ends up in place.
  const Case cases[] = {
      {"killed between the two renames: the new package takes its place",
       [&](const fs::path&, const fs::path& st) {
         package(st / "old", "p", "1", false);
         package(st / "package", "p", "2", true);
       },
       "2", true},
      {"killed once the state had moved into the new package: it goes back",
       [&](const fs::path& root, const fs::path& st) {
         package(root / "p", "p", "1", false);
         package(st / "package", "p", "2", true);
       },
       "1", true},
      {"killed after the swap: only the folder is left",
       [&](const fs::path& root, const fs::path& st) {
         package(root / "p", "p", "2", true);
         package(st / "old", "p", "1", false);
       },
       "2", true},
      {"killed while the old package was set aside without a new one",
       [&](const fs::path&, const fs::path& st) { package(st / "old", "p", "1", true); }, "1", true},
      {"killed while copying a first package: nothing is installed",
       [&](const fs::path&, const fs::path& st) { package(st / "package", "p", "1", false); }, std::nullopt,
       false},
      {"a staging folder without a package in it",
       [&](const fs::path&, const fs::path& st) { pexa::testing::write_file(st / "package/x", "x"); },
       std::nullopt, false},
  };
  // Follows the form of a staging folder's name, with the pid of the importing process in the
  // middle. Here that process is gone, so the folder counts as abandoned.
  const std::string dead = ".qdsk-import-" + std::to_string(ended_pid()) + "-AbC123";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A name without a pid tells nothing of its owner and is treated as abandoned too.
    for (const std::string& name : {dead, std::string(".qdsk-import-Xy9zQ1")}) {  // with and without a pid
      DeskSandbox box;
      const fs::path root = box.where.desk_catalog;
      // The leftovers must be in place before the desk is made, since recovery happens while it
      // starts.
      c.left(root, root / name);
      auto desk = box.desk();
      // Finished or undone, the staging folder goes in every one of these cases.
      EXPECT_FALSE(fs::exists(root / name)) << name;
      if (c.version) {
        EXPECT_EQ(pexa::testing::slurp(root / "p/version.txt"), *c.version) << name;
      } else {
        EXPECT_FALSE(fs::exists(root / "p")) << name;
      }
      EXPECT_EQ(fs::exists(root / "p/state/memory.json"), c.state) << name;
      EXPECT_EQ(fs::is_directory(root / "p/state"), c.version.has_value()) << name;
    }
  }
  // A link in the place of the staging folder, of the package set aside, of the new one or of its state
  // is removed, never followed: nothing it leads to joins the catalog or leaves its place, and what is
  // real beside it is finished or undone as usual.
  struct LinkCase {
    const char* what;
    std::string at;  // where the link is, below the staging folder ("" for the staging folder itself)
    std::function<void(const fs::path& root, const fs::path& staging)> real;  // left beside it
    std::optional<std::string> version;  // of the package "p" afterwards, none when there is none
    bool state;                          // p/state/memory.json holds the user's state afterwards
    // Kept apart from `state` because the two can differ: a new package whose state was a link
    // ends with an empty folder, so there is a folder but no memory.json.
    bool state_dir;                      // p/state is a folder afterwards
  };
  // For the cases in which the link is all that was left.
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const LinkCase link_cases[] = {
      {"a link as the staging folder", "", nothing, std::nullopt, false, false},
      {"a link as the package set aside", "old", nothing, std::nullopt, false, false},
      {"a link as the new package: the real old one goes back", "package",
       [&](const fs::path&, const fs::path& st) { package(st / "old", "p", "1", true); }, "1", true, true},
      {"a link as the new package's state, killed between the two renames: the new package takes its "
       "place with a state folder of its own",
       "package/state",
       [&](const fs::path&, const fs::path& st) {
         package(st / "old", "p", "1", false);
         package(st / "package", "p", "2", false);
       },
       "2", false, true},
      {"a link as the new package's state, killed before the swap: the installed package stays",
       "package/state",
       [&](const fs::path& root, const fs::path& st) {
         package(root / "p", "p", "1", false);
         package(st / "package", "p", "2", false);
       },
       "1", false, false},
  };
  for (const LinkCase& c : link_cases) {
    SCOPED_TRACE(c.what);
    DeskSandbox box;
    const fs::path root = box.where.desk_catalog, staging = root / dead;
    // Whole packages lie outside under the very names that recovery looks for. Had a link been
    // followed, one of them would turn up as "p" or lose its files.
    TempDir outside("pexa-desk-outside");
    package(outside.path() / "old", "p", "1", true);
    package(outside.path() / "package", "p", "2", true);
    // The real leftovers come first, so that the link can then be placed inside the folders they
    // made.
    c.real(root, staging);
    const fs::path link = c.at.empty() ? staging : staging / c.at;
    // With an empty `at` the parent is the catalog folder itself, otherwise the staging folder or
    // the new package in it.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(c.at.empty() ? outside.path() : outside.path() / c.at, link);
    auto desk = box.desk();
    // symlink_status looks at the name itself. fs::exists would follow a link, and would report a
    // dangling one as absent although it was still there.
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(staging, ec).type(), fs::file_type::not_found);
    if (c.version) {
      // Reading version.txt works through a link as well, so a link renamed into the package's
      // place has to be ruled out separately.
      EXPECT_FALSE(fs::is_symlink(root / "p"));
      EXPECT_EQ(pexa::testing::slurp(root / "p/version.txt"), *c.version);
    } else {
      EXPECT_FALSE(fs::exists(root / "p"));
    }
    EXPECT_EQ(fs::exists(root / "p/state/memory.json"), c.state);
    EXPECT_EQ(fs::is_directory(root / "p/state"), c.state_dir);
    // By default the iterator does not descend into links but still reports them, so one left at
    // any depth is found.
    for (const auto& e : fs::recursive_directory_iterator(root)) EXPECT_FALSE(e.is_symlink()) << e.path();
    // Removing the link must not have removed or moved anything behind it, neither the package nor
    // the state in it.
    for (const char* left : {"old", "package"}) {
      EXPECT_TRUE(fs::exists(outside.path() / left / "version.txt")) << left;
      EXPECT_EQ(pexa::testing::slurp(outside.path() / left / "state/memory.json"), "mine") << left;
    }
  }
  // A link in the package's place in the catalog: the user's state in the new package is not moved to
  // where it leads, and stays where the import left it.
  {
    SCOPED_TRACE("a link as the package's place");
    DeskSandbox box;
    const fs::path root = box.where.desk_catalog, staging = root / dead;
    // The package behind the link has no state folder, so one appearing there could only have been
    // moved through the link.
    TempDir outside("pexa-desk-outside");
    package(outside.path() / "p", "p", "1", false);
    package(staging / "package", "p", "2", true);
    fs::create_directory_symlink(outside.path() / "p", root / "p");
    auto desk = box.desk();
    EXPECT_FALSE(fs::exists(outside.path() / "p/state"));
    // Unlike in the cases above, the staging folder stays: it holds the only copy of the user's
    // state, and there is no real package to give it back to.
    EXPECT_EQ(pexa::testing::slurp(staging / "package/state/memory.json"), "mine");
    EXPECT_TRUE(fs::is_symlink(root / "p"));
  }
  // The staging folder of an import that is still at work in another process is left alone.
  DeskSandbox box;
  // The parent of the test process plays the other importer: its pid belongs to a living process
  // and is not our own.
  const fs::path busy = box.where.desk_catalog / (".qdsk-import-" + std::to_string(::getppid()) + "-AbC123");
  package(busy / "package", "p", "2", true);
  auto desk = box.desk();
  // Neither finished nor undone: the new package stays where it is and does not become "p".
  EXPECT_TRUE(fs::exists(busy / "package/version.txt"));
  EXPECT_FALSE(fs::exists(box.where.desk_catalog / "p"));
}

// Every id that an import could take must be one the catalog commands can name again, and none names a
// folder the system keeps beside packages: refused before anything is copied.
TEST(Import, RefusesIdsNoCommandCouldNameAgain) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  for (const std::string id : {"wasm-cache", "chats", ".trash", ".hidden", " imp", "imp\n", "a\u202Eb",
                               "a\u2066b", "a\\b"}) {
    TempDir t("pexa-desk-import");
    const fs::path pkg = make_package(t, [&](const fs::path& p) {
      // Built through Json so that the line break and the backslash are escaped. The file is then
      // valid JSON, and the id is what gets refused.
      pexa::testing::write_file(p / "qac.json", Json{{"id", id}, {"title", "T"}, {"version", "1"}}.dump());
    });
    EXPECT_EQ(rig.import(pkg), "error: bad qac id") << id;
  }
  // Not even a staging folder may be left behind.
  EXPECT_TRUE(fs::is_empty(rig.box.where.desk_catalog));
  // The other side of the same rule: a command asked for such a name refuses it too, with an error
  // of its own.
  auto canvases = call(*rig.desk, "list_qac_canvases", {{"canvasId", "wasm-cache"}});
  ASSERT_FALSE(canvases);
  EXPECT_EQ(canvases.error(), "bad canvasId");
}

// A FIFO named as the qac file, or as a node container, would hold the import's thread: only regular
// files are read, and each refusal comes at once.
TEST(Import, ReadsOnlyRegularFiles) {
  if (!pf::have_dev_keys()) GTEST_SKIP() << "a build with development keys signs the fixtures";
  ImportRig rig;
  TempDir t("pexa-desk-import");
  // Opening a FIFO for reading waits for a writer, and none comes here, so an import that opened
  // it plainly would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((t.path() / "pipe.qac").c_str(), 0600), 0);
  // /dev/zero opens at once but never ends, so reading it to the end would not return. Both are
  // refused by their type.
  for (const fs::path& file : {t.path() / "pipe.qac", fs::path("/dev/zero")}) {
    auto r = rig.desk->catalog.import_qac(file.string());
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error(), "not a regular file") << file;
  }
  const fs::path pkg = make_package(t);
  // The swap comes after signing, when the package was whole. The import therefore meets the FIFO
  // in place of a file that the signature covers.
  fs::remove(pkg / "nodes/n1/node.container.v1");
  ASSERT_EQ(::mkfifo((pkg / "nodes/n1/node.container.v1").c_str(), 0600), 0);
  const std::string got = rig.import(pkg);
  // Searched for anywhere in the answer, which leaves open the check that reports it and the words
  // around it.
  EXPECT_NE(got.find("not a regular file"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(rig.box.where.desk_catalog / "imp"));
}

TEST(Catalog, ListsOnlyFoldersThatArePackages) {
  DeskSandbox box;
  // Made before the folders below exist: the listing reads the catalog when it is called, not when
  // the desk starts.
  auto desk = box.desk();
  const fs::path root = box.where.desk_catalog;
  pexa::testing::write_file(root / "file.txt", "x");
  // A folder without qac.json is not a package.
  fs::create_directories(root / "empty");
  pexa::testing::write_file(root / "p/qac.json", R"({"id":"p"})");
  pexa::testing::write_file(root / "p/icon.png", "png");
  // Leads to a real package, so being a link is the only reason to leave it out. Otherwise "p"
  // would be listed twice.
  fs::create_symlink(root / "p", root / "link");
  auto listed = desk->catalog.list_canvases();
  ASSERT_TRUE(listed);
  // Its qac.json gives only an id: the title falls back to the id and the version to 0.0.0.
  EXPECT_EQ(json::compact(*listed), R"([{"id":"p","title":"p","version":"0.0.0","dir":")" +
                                        (root / "p").string() + R"(","has_icon":true}])");
}

TEST(Catalog, OpensTheFirstCanvasOrTheOneNamed) {
  DeskSandbox box;
  auto desk = box.desk();
  const fs::path root = box.where.desk_catalog;
  pexa::testing::write_file(root / "q/qac.json", R"({"id":"q"})");
  // With no canvas to choose from and no name given, the error names "default".
  EXPECT_EQ(desk->catalog.open_canvas("q", std::nullopt).error(), "canvas not found: default");
  // Written before "a", yet "a" is what opens without a name: the first canvas goes by name, not
  // by age.
  pexa::testing::write_file(root / "q/canvases/b/manifest.json", canvas_manifest("b", {}));
  pexa::testing::write_file(root / "q/canvases/a/manifest.json", canvas_manifest("a", {{"n", "nodes/n"}}));
  pexa::testing::write_file(root / "q/canvases/a/install.json", R"({"model":"m"})");
  // The container is empty, and the canvas still opens: opening does not depend on a valid
  // signature.
  write_node(root / "q/nodes/n", "n", "");
  auto opened = desk->catalog.open_canvas("q", std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  // The id comes from the canvas's own manifest; the package around it is called "q".
  EXPECT_EQ((*opened)["package"]["id"], "a");
  EXPECT_EQ(json::compact((*opened)["install"]), R"({"model":"m"})");
  // `decl` is the node's entry in the canvas manifest, while `details` comes from node.json in the
  // folder that this entry points to.
  EXPECT_EQ(json::compact((*opened)["nodes"][0]["decl"]), R"({"id":"n","path":"nodes/n"})");
  EXPECT_EQ((*opened)["nodes"][0]["details"]["code"], "node.wasm");
  EXPECT_EQ((*desk->catalog.open_canvas("q", "b"))["package"]["id"], "b");
  EXPECT_EQ(desk->catalog.open_canvas("q", "c").error(), "canvas not found: c");
  EXPECT_EQ(desk->catalog.open_canvas("none", std::nullopt).error(),
            "not a qac (no qac.json / manifest.json)");
  // A folder that is one canvas opens whatever name is asked for.
  pexa::testing::write_file(root / "single/manifest.json", canvas_manifest("single", {}));
  EXPECT_EQ((*desk->catalog.open_canvas("single", "anything"))["package"]["id"], "single");
  // Only the start is compared, since the system's own error text follows.
  EXPECT_EQ(desk->catalog.read_agent_face("single").error().rfind("no agent face: No such file", 0), 0u);
}

// The desktop lists the canvases the daemon lists: a folder under a name no command reaches as itself
// is neither shown nor opened first. " default" would be shown, and every command asked for it reaches
// "default".
TEST(Catalog, CanvasFoldersNoNameReachesAreNotListed) {
  DeskSandbox box;
  auto desk = box.desk();
  const fs::path pkg = box.where.desk_catalog / "odd";
  pexa::testing::write_file(pkg / "qac.json", R"({"id":"odd"})");
  // Pairs of a folder name and the id in its manifest. The ids differ, so the one that opens tells
  // which folder was taken.
  const std::pair<const char*, const char*> folders[] = {
      {"default", "plain"}, {" default", "spaced"}, {"default\u00A0", "nbsp"}, {"x\u202Ey", "bidi"}};
  for (const auto& [name, id] : folders)
    pexa::testing::write_file(pkg / "canvases" / name / "manifest.json", canvas_manifest(id, {}));
  auto listed = desk->catalog.list_qac_canvases("odd");
  ASSERT_TRUE(listed) << listed.error();
  // The name with the direction control stays in the list, although such a character is refused in
  // a package id: here it only matters that the name reaches its own folder.
  EXPECT_EQ(json::compact(*listed), "[\"default\",\"x\u202Ey\"]");
  auto opened = desk->catalog.open_canvas("odd", std::nullopt);
  ASSERT_TRUE(opened) << opened.error();
  // A space sorts before "d", so a plain choice of the first folder by name would have opened "
  // default" and given "spaced".
  EXPECT_EQ((*opened)["package"]["id"], "plain");
}

TEST(Catalog, RunsTheDemoCanvasOnItsSignedNodes) {
  const fs::path demo = fs::path(PEXA_BINARY_DIR) / "demo-catalog/quorvane-demo";
  // The demo catalog is a product of the build; without it the test is skipped, not failed.
  if (!fs::exists(demo / "qac.json")) GTEST_SKIP() << "no demo catalog in this build";
  DeskSandbox box;
  HeldPort nobody;
  auto desk =
      box.desk(box.options("http://127.0.0.1:9", "http://127.0.0.1:" + std::to_string(nobody.port())));
  auto entry = call(*desk, "import_canvas", {{"sourceDir", demo.string()}});
  ASSERT_TRUE(entry) << entry.error();
  // The registry refuses connections, which gives one warning for each of the demo's two nodes.
  EXPECT_EQ((*entry)["warnings"].size(), 2u);
  auto runs =
      call(*desk, "run_canvas", {{"canvasId", "quorvane-demo"}, {"entryPort", "in"}, {"message", "Мир"}});
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0]["node_id"], "n_greet");
  EXPECT_TRUE((*runs)[0]["error"].is_null()) << runs->dump();
  // In compact JSON a failed run reads "error":"..." and a good one "error":null, so this one
  // search covers all the runs.
  EXPECT_EQ(json::compact(*runs).find("\"error\":\""), std::string::npos) << runs->dump();
  // The greeting holds the message passed in, so the input really went through the nodes.
  EXPECT_NE(json::compact(*runs).find("Привет, Мир"), std::string::npos) << runs->dump();
}

TEST(Activities, SwitchesAreWrittenWholeThroughARename) {
  DeskSandbox box;
  auto desk = box.desk();
  const fs::path file = box.where.data_root / "activities.json";
  ASSERT_TRUE(desk->catalog.set_activity("p", "main", true));
  // The file is written indented, and the text is compared exactly.
  EXPECT_EQ(pexa::testing::slurp(file), "{\n  \"p\": {\n    \"main\": true\n  }\n}");
  // A reader holding the old file keeps seeing it whole.
  fs::create_hard_link(file, box.tmp.path() / "old.json");
  ASSERT_TRUE(desk->catalog.set_activity("p", "other", false));
  // The hard link shares the first file's inode. A rename puts a new file under the name and
  // leaves that inode alone, while writing in place would have changed the text seen here too.
  EXPECT_EQ(pexa::testing::slurp(box.tmp.path() / "old.json"), "{\n  \"p\": {\n    \"main\": true\n  }\n}");
  EXPECT_EQ(json::compact(desk->catalog.list_activities()), R"({"p":{"main":true,"other":false}})");
  // The temporary file behind the rename must be gone as well.
  for (const auto& e : fs::directory_iterator(box.where.data_root))
    EXPECT_EQ(e.path().filename(), "activities.json");

  // Names by the one rule: kept trimmed, as the daemon reads them; a bad one changes nothing.
  ASSERT_TRUE(desk->catalog.set_activity(" p", "main\u00A0", false));
  // Both names were trimmed, the no-break space included, so the call reached the existing p/main
  // and turned it from true to false. No second entry appeared, and "other" is untouched.
  EXPECT_EQ(json::compact(desk->catalog.list_activities()), R"({"p":{"main":false,"other":false}})");
  EXPECT_EQ(desk->catalog.set_activity("p", "..", true).error(), "bad canvas");
  EXPECT_EQ(desk->catalog.set_activity("p", "a/b", true).error(), "bad canvas");
  EXPECT_EQ(json::compact(desk->catalog.list_activities()), R"({"p":{"main":false,"other":false}})");

  // Valid JSON of the wrong shape is refused and not overwritten, so the listing still returns it
  // as it stands.
  ASSERT_TRUE(files::write_in_place(file, "[1]"));
  EXPECT_EQ(desk->catalog.set_activity("p", "main", true).error(), "bad activities");
  EXPECT_EQ(json::compact(desk->catalog.list_activities()), "[1]");
  // One level down: the file is an object, but the entry for "p" cannot hold switches.
  ASSERT_TRUE(files::write_in_place(file, R"({"p":5})"));
  EXPECT_EQ(desk->catalog.set_activity("p", "main", true).error(), "bad activities entry");
  // Text that does not parse is listed as no switches at all, not as an error.
  ASSERT_TRUE(files::write_in_place(file, "not json"));
  EXPECT_EQ(json::compact(desk->catalog.list_activities()), "{}");
}

// The switches are the user's alone whatever the umask: the file is 0600 (one left wider by an earlier
// version is narrowed), and a data folder made for it 0700; one that is there is left as it is.
TEST(Activities, TheSwitchesAreTheUsersAlone) {
  // With this mask new files would by default be 0644 and new folders 0755, so the narrower modes
  // have to be set on purpose.
  pexa::testing::ScopedUmask mask(022);
  for (const bool found_wide : {false, true}) {
    DeskSandbox box;
    auto desk = box.desk();
    const fs::path file = box.where.data_root / "activities.json";
    if (found_wide) {
      pexa::testing::write_file(file, "{}");
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      ASSERT_EQ(::chmod(box.where.data_root.c_str(), 0755), 0);
    } else {
      // Guards the case itself: if the sandbox or the desk's start had made the data folder, the
      // 0700 below would say nothing about how set_activity makes it.
      ASSERT_FALSE(fs::exists(box.where.data_root));
    }
    ASSERT_TRUE(desk->catalog.set_activity("p", "main", true));
    EXPECT_EQ(pexa::testing::mode_of(file), 0600) << found_wide;
    // A folder that was found keeps its 0755, and only one made for the file gets 0700. The file
    // ends at 0600 either way.
    EXPECT_EQ(pexa::testing::mode_of(box.where.data_root), found_wide ? 0755 : 0700) << found_wide;
  }
}

}  // namespace
}  // namespace pexa::desk::testing
