/*
 * Pins down how packages of canvases are located, read, written, created and deleted on disk, with
 * real files in a temporary folder and exact error texts. A package is a folder under the catalog
 * root. With a qac.json its canvases lie in canvases/<name>/manifest.json, and without one the
 * folder's own manifest.json is its single canvas. The fixture gives each test its own root, so
 * tests share no disk state. The first test differs: it changes environment variables and the
 * current folder, which belong to the whole process.
 */
#include "mcp/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/json.hpp"
#include "common/testing/text.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

using testing::EnvGuard;
using testing::slurp;
using testing::TempDir;

// Pastes the text together without escaping, so the id must need none. The extra part has to bring
// its own leading comma, as in `,"title":"Sales"`.
std::string qac_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(")" + extra + "}";
}

// Fixes the order of precedence: the desk home as given, even relative or empty, then an absolute
// XDG_DATA_HOME, then a non-empty HOME, then the current folder.
TEST(CatalogRoot, FollowsTheEnvironment) {
  TempDir tmp;
  // A null pointer means the variable is unset, which differs from "": an empty desk home still
  // wins and gives an empty root, while an empty HOME counts as none.
  struct Case {
    const char* desk_home;
    const char* xdg;
    const char* home;
    fs::path want;
  };
  // These strings must outlive the table below, which keeps only their c_str() pointers.
  std::string base = tmp.path().string();
  std::string xdg = base + "/xdg";
  std::string home = base + "/home";
  std::string desk = base + "/desk";
  const Case cases[] = {
      {desk.c_str(), xdg.c_str(), home.c_str(), desk},
      {"relative/root", nullptr, home.c_str(), "relative/root"},
      {"", nullptr, home.c_str(), ""},
      {nullptr, xdg.c_str(), home.c_str(), fs::path(xdg) / "quorvane-pexa" / "canvases"},
      {nullptr, "not/absolute", home.c_str(), fs::path(home) / ".local/share/quorvane-pexa/canvases"},
      {nullptr, nullptr, home.c_str(), fs::path(home) / ".local/share/quorvane-pexa/canvases"},
      // Without HOME (or with an empty one) and no per-user folder: "canvases" in the current folder.
      {nullptr, nullptr, nullptr, fs::path(".") / "canvases"},
      {nullptr, "not/absolute", "", fs::path(".") / "canvases"},
      // A value that is not UTF-8 counts as unset.
      {"/t/\xff", xdg.c_str(), home.c_str(), fs::path(xdg) / "quorvane-pexa" / "canvases"},
  };
  // from_env creates the root, and some cases give a relative one, so the test works from the
  // temporary folder to keep "relative/root" and "./canvases" out of the caller's folder.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const Case& c : cases) {
    EnvGuard env;
    // Every case sets all three variables, null included, so neither the caller's environment nor
    // the previous case decides the result.
    env.set("QUORVANE_DESK_HOME", c.desk_home);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    McpCatalog cat = McpCatalog::from_env();
    EXPECT_EQ(cat.root, c.want) << (c.desk_home ? c.desk_home : "(unset)");
    // An empty root names no folder, so only the other cases can check that from_env has created
    // it.
    if (!c.want.empty()) {
      EXPECT_TRUE(fs::is_directory(cat.root)) << c.want;
    }
  }
  // The current folder is process-wide, so later tests would otherwise start in this test's
  // temporary folder. A failed EXPECT does not leave the test, so this line is still reached.
  fs::current_path(cwd);
}

// GoogleTest builds a new fixture object for each test, so each starts with a separate temporary
// folder and no root until something is written below it.
class CatalogTest : public ::testing::Test {
 protected:
  // The root lies one level below the temporary folder, which lets a test leave it missing or
  // place files outside it.
  fs::path root() const { return tmp.path() / "root"; }
  McpCatalog cat() const { return McpCatalog{root()}; }
  // A multi-canvas package with the given canvases.
  void package(const std::string& folder, const std::string& qac, const std::vector<std::string>& canvases) {
    // Paths given to tmp are relative to the temporary folder, hence the "root/" prefix. With no
    // canvases listed, no canvases folder is made at all.
    tmp.write("root/" + folder + "/qac.json", qac);
    for (const auto& c : canvases) tmp.write("root/" + folder + "/canvases/" + c + "/manifest.json", "{}");
  }
  TempDir tmp;
};

// Only p1, p2 and p3 count as packages: no_id states no id, broken does not parse, stray.json is a
// file and linked is a symbolic link.
TEST_F(CatalogTest, ListsPackagesWithSortedCanvasesAndSkipsWhatIsNoPackage) {
  package("p1", qac_json("p1", R"(,"title":"Sales","version":"1.2.0")"), {"b", "B", "a"});
  // Three entries that are no canvases: a folder without a manifest, a plain file, and a folder
  // that has a manifest but whose name is not UTF-8.
  tmp.mkdir("root/p1/canvases/no_manifest");
  tmp.write("root/p1/canvases/file.txt", "x");
  tmp.mkdir(std::string("root/p1/canvases/bad\xff"));
  tmp.write(std::string("root/p1/canvases/bad\xff/manifest.json"), "{}");
  tmp.write("root/p1/docs/AGENT.md", "# agent");
  package("p2", R"({"id":"p2","title":7})", {});
  package("no_id", R"({"title":"x"})", {"a"});
  package("broken", "{", {"a"});
  tmp.write("root/stray.json", "{}");
  fs::create_directory_symlink(root() / "p1", root() / "linked");
  // qac.json plus a root manifest and no canvases folder: the root canvas is "default".
  tmp.write("root/p3/qac.json", qac_json("p3"));
  tmp.write("root/p3/manifest.json", "{}");

  auto list = collect_qacs(root());
  ASSERT_TRUE(list) << list.error();
  // Keyed by id, so the checks below do not depend on the order of the list.
  std::map<std::string, QacEntry> by_id;
  for (auto& e : *list) by_id[e.id] = e;
  ASSERT_EQ(by_id.size(), 3u);
  const QacEntry& p1 = by_id["p1"];
  // Names sort by byte value, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(p1.canvases, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(p1.title, "Sales");
  EXPECT_EQ(p1.version, "1.2.0");
  EXPECT_TRUE(p1.has_agent_doc);
  EXPECT_EQ(p1.dir, root() / "p1");
  EXPECT_EQ(json::compact(to_json(p1)),
            R"({"canvases":["B","a","b"],"has_agent_doc":true,"id":"p1","title":"Sales","version":"1.2.0"})");
  // The title in p2 is the number 7, not text, so the id takes its place; the missing version
  // becomes "0.0.0".
  EXPECT_EQ(by_id["p2"].title, "p2");
  EXPECT_EQ(by_id["p2"].version, "0.0.0");
  EXPECT_TRUE(by_id["p2"].canvases.empty());
  EXPECT_FALSE(by_id["p2"].has_agent_doc);
  EXPECT_EQ(by_id["p3"].canvases, (std::vector<std::string>{"default"}));
}

// A missing root is an error, but a root that exists and holds nothing is an empty list.
TEST_F(CatalogTest, ListFailsWhenTheRootCannotBeListed) {
  auto missing = collect_qacs(root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::create_directories(root());
  auto empty = collect_qacs(root());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The folder is "A" but its qac.json states the id "B", so each lookup finds the package under one
// name and fails under the other.
TEST_F(CatalogTest, QacOfGoesByFolderAndResolveByStatedId) {
  package("A", qac_json("B"), {"c"});
  EXPECT_EQ(*qac_of(root(), "A"), root() / "A");
  EXPECT_EQ(qac_of(root(), "B").error(), "qac not found: B");
  EXPECT_EQ(*resolve_canvas_dir(root(), "B", "c"), root() / "A/canvases/c");
  EXPECT_EQ(resolve_canvas_dir(root(), "A", "c").error(), "qac not found: A");
  EXPECT_EQ(resolve_canvas_dir(root(), "B", "zz").error(), "canvas not found: B/zz");

  // Names are trimmed; a name that breaks the segment rule names nothing.
  EXPECT_EQ(*qac_of(root(), "  A "), root() / "A");
  // Joined as a plain path, "../root/A" would lead back to the existing package, so its refusal
  // must come from the rule on names and not from a missing folder.
  for (const char* bad : {"", "..", "A/..", "../root/A", "a\\b", "."}) {
    EXPECT_EQ(qac_of(root(), bad).error(), std::string("qac not found: ") + bad);
    EXPECT_EQ(resolve_canvas_dir(root(), bad, "c").error(), std::string("qac not found: ") + bad);
  }
  EXPECT_EQ(resolve_canvas_dir(root(), "B", "../c").error(), "canvas not found: B/../c");

  // A linked package folder is not listed but is found.
  fs::create_directory_symlink(root() / "A", root() / "L");
  EXPECT_EQ(*qac_of(root(), "L"), root() / "L");
}

// Without a qac.json the package folder is itself the canvas, and resolve_canvas_dir knows it only
// as "default".
TEST_F(CatalogTest, LegacyPackageResolvesOnlyDefault) {
  tmp.write("root/old/manifest.json", R"({"id":"old"})");
  EXPECT_EQ(*resolve_canvas_dir(root(), "old", "default"), root() / "old");
  EXPECT_EQ(resolve_canvas_dir(root(), "old", "main").error(), "canvas not found: old/main");
  // At this level the canvas name is ignored for a legacy package; limiting it to "default" is the
  // work of resolve_canvas_dir.
  EXPECT_EQ(*canvas_manifest_path(root() / "old", "anything"), root() / "old/manifest.json");
  EXPECT_EQ(cdir_resolved(root() / "old", "anything"), root() / "old");
  // A folder with neither qac.json nor manifest.json is no package of either kind.
  tmp.mkdir("root/empty");
  EXPECT_EQ(canvas_manifest_path(root() / "empty", "x").error(), "not a qac");
}

TEST_F(CatalogTest, ManifestPathReadAndAtomicWrite) {
  package("p", qac_json("p"), {});
  tmp.write("root/p/canvases/c/manifest.json", R"({"b":1,"a":[]})");
  tmp.write("root/p/canvases/bad/manifest.json", "{nope");
  EXPECT_EQ(canvas_manifest_path(root() / "p", "zz").error(), "canvas not found: zz");
  EXPECT_EQ(cdir_resolved(root() / "p", "c"), root() / "p/canvases/c");
  auto m = read_manifest(root() / "p", "c");
  ASSERT_TRUE(m);
  EXPECT_EQ(json::compact(*m), R"({"a":[],"b":1})");
  // rfind from position 0 tests for a prefix, which leaves the parser's own wording after it open.
  EXPECT_EQ(read_manifest(root() / "p", "bad").error().rfind("parse manifest: ", 0), 0u);
  // A manifest that is not UTF-8 cannot be read as text: the read's own failure, not the parser's.
  tmp.write("root/p/canvases/latin1/manifest.json", "{\"title\":\"caf\xe9\"}");
  EXPECT_EQ(read_manifest(root() / "p", "latin1").error(), "stream did not contain valid UTF-8");

  ASSERT_TRUE(write_manifest_atomic(root() / "p", "c", json::Json{{"z", 1}, {"a", json::Json::object()}}));
  // The file is written with two-space indents, sorted keys and no newline at the end.
  EXPECT_EQ(slurp(root() / "p/canvases/c/manifest.json"), "{\n  \"a\": {},\n  \"z\": 1\n}");
  // Writing replaces the manifest of an existing canvas and does not create a canvas.
  EXPECT_EQ(write_manifest_atomic(root() / "p", "zz", json::Json::object()).error(), "canvas not found: zz");
  // Nothing is left beside the manifest.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "p/canvases/c"), fs::directory_iterator()), 1);
}

// Four threads replace one manifest 50 times each, 200 writes in all. Each fills "pad" with its
// own letter, so writer 2 writes 4096 times "c", and a mixture of two writes would fail to parse
// or show the wrong letter.
TEST_F(CatalogTest, ConcurrentManifestWritesNeverTearTheFile) {
  package("p", qac_json("p"), {"c"});
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The number w is captured by value because the loop goes on changing it; the fixture is used
    // by reference, which holds because the threads are joined before the test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        json::Json m = {{"writer", w}, {"pad", std::string(4096, static_cast<char>('a' + w))}};
        ASSERT_TRUE(write_manifest_atomic(root() / "p", "c", m));
      }
    });
  }
  for (auto& t : writers) t.join();
  auto m = read_manifest(root() / "p", "c");
  ASSERT_TRUE(m) << m.error();
  // Which writer comes last is left open, so the expected letter is worked out from the number
  // found in the file.
  int w = (*m)["writer"].get<int>();
  EXPECT_EQ((*m)["pad"], std::string(4096, static_cast<char>('a' + w)));
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "p/canvases/c"), fs::directory_iterator()), 1);
}

// An empty canvas gets a full default manifest; a copy keeps its source's members except for id
// and title.
TEST_F(CatalogTest, CreateCanvasEmptyAndAsCopy) {
  package("p", qac_json("p"), {});
  tmp.write("root/p/canvases/src/manifest.json", R"({"title":"Sales","id":"x","extra":[1]})");
  tmp.write("root/p/canvases/untitled/manifest.json", R"({"id":"x"})");
  tmp.write("root/p/canvases/list/manifest.json", "[1,2]");

  auto made = create_canvas(cat(), "p", "fresh", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(json::compact(*made), R"({"canvas":"fresh"})");
  // The id is made of the package and canvas names, here "p" and "fresh" giving "p_fresh".
  EXPECT_EQ(
      slurp(root() / "p/canvases/fresh/manifest.json"),
      "{\n  \"entry_points\": [],\n  \"format\": \"quorvane-canvas/1\",\n  \"graph\": {\n    \"edges\": [],\n"
      "    \"nodes\": []\n  },\n  \"id\": \"p_fresh\",\n  \"title\": \"fresh\",\n  \"version\": "
      "\"0.1.0\"\n}");

  ASSERT_TRUE(create_canvas(cat(), "p", "copy", "src"));
  // The raw string needs the delimiter x, since the text itself contains `)"`, which would end a
  // plain one.
  EXPECT_EQ(json::compact(*json::parse(slurp(root() / "p/canvases/copy/manifest.json"))),
            R"x({"extra":[1],"id":"p_copy","title":"Sales (copy)"})x");
  ASSERT_TRUE(create_canvas(cat(), "p", "copy2", "untitled"));
  // A source without a title gives "canvas" with the new name in brackets, not "(copy)".
  EXPECT_EQ((*json::parse(slurp(root() / "p/canvases/copy2/manifest.json")))["title"], "canvas (copy2)");
  ASSERT_TRUE(create_canvas(cat(), "p", "copy3", "list"));
  // A manifest that is an array has no id or title to change, so it is copied as it is.
  EXPECT_EQ(json::compact(*json::parse(slurp(root() / "p/canvases/copy3/manifest.json"))), "[1,2]");
}

TEST_F(CatalogTest, CreateAndDeleteRefusals) {
  package("p", qac_json("p"), {"c"});
  tmp.write("root/old/manifest.json", "{}");
  // A plain file holds the name as firmly as a canvas folder does.
  tmp.write("root/p/canvases/taken", "a file");
  struct Case {
    std::string qac, name;
    std::optional<std::string> from;
    std::string want;
  };
  const Case create_cases[] = {
      {"missing", "a/b", std::nullopt, "bad canvas name"},  // the name is judged before the package
      {"p", "..", std::nullopt, "bad canvas name"},
      {"p", "", std::nullopt, "bad canvas name"},
      {"p", std::string(129, 'x'), std::nullopt, "bad canvas name"},
      // Only names every route reaches as they stand: 128 bytes (65 "é" are 130), nothing to trim, no
      // bidirectional format character.
      {"p", pexa::testing::repeat("é", 65), std::nullopt, "bad canvas name"},
      {"p", " plan", std::nullopt, "bad canvas name"},
      {"p", "plan\u202Etxt", std::nullopt, "bad canvas name"},
      {"missing", "n", std::nullopt, "qac not found: missing"},
      {"old", "n", std::nullopt, "qac is legacy single-manifest; multi-canvas requires qac.json"},
      {"p", "c", std::nullopt, "canvas already exists: c"},
      {"p", "taken", std::nullopt, "canvas already exists: taken"},
      {"p", "n", "nope", "source canvas not found: nope"},
      {"p", "n", "../p/canvases/c", "source canvas not found: ../p/canvases/c"},
      // The copy of a source that is not UTF-8 is read as text: the read's failure.
      {"p", "n", "latin1", "stream did not contain valid UTF-8"},
  };
  tmp.write("root/p/canvases/latin1/manifest.json", "{\"title\":\"caf\xe9\"}");
  // Several cases ask for the same new name "n". If a refused copy from "nope" left its folder
  // behind, the next case would get "canvas already exists: n" instead of its own text.
  for (const Case& c : create_cases) {
    auto r = create_canvas(cat(), c.qac, c.name, c.from);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // The folder of a failed copy stays, as the copy left it.
    if (c.from == "latin1") fs::remove_all(root() / "p/canvases/n");
  }
  EXPECT_FALSE(fs::exists(root() / "p/canvases/n"));

  // The legacy package does resolve "default", yet deleting it is refused; that canvas is the
  // package folder itself.
  const Case delete_cases[] = {
      {"missing", "a/b", std::nullopt, "qac not found: missing"},  // the package is looked up first
      {"p", "..", std::nullopt, "bad canvas name"},
      {"p", "zz", std::nullopt, "canvas not found: zz"},
      {"old", "default", std::nullopt, "canvas not found: default"},
  };
  for (const Case& c : delete_cases) {
    auto r = delete_canvas(cat(), c.qac, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

// Deleting trims the name, unlike creating, which refuses " plan". The answer gives the trimmed
// name.
TEST_F(CatalogTest, DeleteRemovesTheCanvasButNeverWhatItLinksTo) {
  package("p", qac_json("p"), {"default", "keep"});
  tmp.write("outside/precious.txt", "keep me");
  // Removal must take away this link itself and not descend into the folder it points to.
  fs::create_directory_symlink(tmp.path() / "outside", root() / "p/canvases/default/linked");
  auto r = delete_canvas(cat(), "p", " default ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::compact(*r), R"({"deleted":"default"})");
  EXPECT_FALSE(fs::exists(root() / "p/canvases/default"));
  EXPECT_EQ(slurp(tmp.path() / "outside/precious.txt"), "keep me");
  auto list = collect_qacs(root());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).canvases, (std::vector<std::string>{"keep"}));
}

// Only a and b count, which gives 2: c has no node.json, "file" is no folder and "link" is a
// symbolic link. The content of node.json plays no part.
TEST(CountFundNodes, CountsFoldersWithNodeJson) {
  TempDir tmp;
  tmp.write("nodes/a/node.json", "{}");
  tmp.write("nodes/b/node.json", "not json is still counted");
  tmp.mkdir("nodes/c");
  tmp.write("nodes/file", "");
  fs::create_directory_symlink(tmp.path() / "nodes/a", tmp.path() / "nodes/link");
  EXPECT_EQ(count_fund_nodes(tmp.path()), 2u);
  // A missing nodes folder counts as zero and is no error.
  EXPECT_EQ(count_fund_nodes(tmp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace pexa::mcp
