// The catalog operations that load canvases through the canvas engine.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

using testing::canvas_manifest;
using testing::EnvGuard;
using testing::slurp;
using testing::TempDir;
using testing::write_fund_node;

// Each test gets its own catalog on disk under root: package p with a qac.json and a canvas
// folder, two legacy packages whose manifest.json sits in the package folder itself, and junk,
// whose format the loader refuses. Tests pass root or a package folder to the catalog functions
// and compare the answers with these files, so a change to SetUp shifts the expected counts and
// ids below.
class CanvasStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scratch folders go to a private temporary folder, so that leftovers can be counted.
    env.set("TMPDIR", tmp.mkdir("tmp").c_str());
    tmp.write("root/p/qac.json", R"({"id":"p","title":"P","version":"1.0"})");
    write_fund_node(tmp, "root/p", "n_chat", "chat");
    // Canvas c does not use this node; it is in the fund so that a candidate manifest can add it
    // in the validation test.
    write_fund_node(tmp, "root/p", "n_other", "other");
    tmp.write("root/p/canvases/c/manifest.json",
              canvas_manifest("p_c", R"([{"id":"chat","path":"nodes/n_chat","position":[1,2]}])"));
    // Legacy package: its folder is its only canvas.
    write_fund_node(tmp, "root/old", "n", "n1");
    tmp.write("root/old/manifest.json", canvas_manifest("old", R"([{"id":"n1","path":"nodes/n"}])"));
    // Legacy package without a version, and a folder that does not load.
    tmp.write("root/bare/manifest.json",
              R"({"format":"quorvane-canvas/1","id":"bare","title":"Bare","graph":{"nodes":[],"edges":[]},)"
              R"("entry_points":[]})");
    tmp.write(
        "root/junk/manifest.json",
        R"({"format":"other/2","id":"junk","title":"J","graph":{"nodes":[],"edges":[]},"entry_points":[]})");
  }
  fs::path root() const { return tmp.path() / "root"; }
  McpCatalog cat() const { return McpCatalog{root()}; }
  // Counts only the direct entries of the private temporary folder, so one leftover scratch folder
  // counts as 1 whatever it holds.
  std::size_t scratch_left() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(tmp.path() / "tmp"), fs::directory_iterator()));
  }
  TempDir tmp;
  // Declared after tmp, so it is destroyed first, while the folder that TMPDIR names still exists.
  EnvGuard env;
};

TEST_F(CanvasStoreTest, LegacyPackagesListThroughTheLoader) {
  auto list = collect_qacs(root());
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, QacEntry> by_id;
  for (auto& e : *list) by_id[e.id] = e;
  // The size has to be checked before the lookups below, because operator[] on a map inserts an
  // empty entry for an unknown id. The check for junk uses count for the same reason.
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["old"].title, "Canvas old");
  EXPECT_EQ(by_id["old"].version, "0.0.0");
  EXPECT_EQ(by_id["old"].canvases, (std::vector<std::string>{"default"}));
  EXPECT_EQ(by_id["bare"].canvases, (std::vector<std::string>{"default"}));
  EXPECT_EQ(by_id["p"].canvases, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(by_id.count("junk"));
}

TEST_F(CanvasStoreTest, OpenCanvasAnswersTheLoadedCanvas) {
  auto opened = open_canvas(cat(), "p", "c");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["id"], "p_c");
  EXPECT_EQ((*opened)["graph"]["nodes"][0]["id"], "chat");
  EXPECT_EQ((*opened)["entry_points"][0]["type"], "any");  // the loader's defaults are filled in
  auto legacy = open_canvas(cat(), "old", "default");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ((*legacy)["id"], "old");
  // A legacy package answers to the canvas name "default" alone; c exists in p but not here.
  EXPECT_EQ(open_canvas(cat(), "old", "c").error(), "canvas not found: old/c");
  // Listing leaves junk out without failing, while opening it by name reports why it does not
  // load.
  EXPECT_EQ(open_canvas(cat(), "junk", "default").error(), "unsupported canvas format: other/2");
  // Through dispatch, as agents call it.
  auto via = dispatch(cat(), "open_canvas", *json::parse(R"({"qac_id":"p","canvas":"c"})"));
  ASSERT_TRUE(via);
  EXPECT_EQ(*via, *opened);
}

TEST_F(CanvasStoreTest, ValidationLoadsInAScratchFolderAndLeavesNothing) {
  fs::path pkg = root() / "p";
  fs::path cdir = root() / "p/canvases/c";
  // The candidate differs from the saved manifest by a second node and an unknown member, so this
  // passes only if the given JSON is judged and unknown members are tolerated.
  auto good = json::parse(
      canvas_manifest("p_c", R"([{"id":"chat","path":"nodes/n_chat"},{"id":"other","path":"nodes/n_other"}])",
                      R"(,"extra_member":1)"));
  EXPECT_TRUE(validate_manifest(pkg, cdir, *good));

  // A node outside the package's fund is out of reach of the scratch folder.
  write_fund_node(tmp, "root/p/canvases/c", "stray", "stray");
  auto outside = json::parse(canvas_manifest("p_c", R"([{"id":"stray","path":"../nodes/stray"}])"));
  EXPECT_FALSE(validate_manifest(pkg, cdir, *outside));
  // With no nodes, no port can match the entry point "in", and the error names that port.
  auto bad_port = json::parse(canvas_manifest("p_c", "[]"));
  auto r = validate_manifest(pkg, cdir, *bad_port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "entry point in not found on any node");
  EXPECT_FALSE(validate_manifest(pkg, cdir, json::Json::array()));
  // Checked after one success and three failures, so both outcomes must clean up.
  EXPECT_EQ(scratch_left(), 0u);
  // The package's fund is untouched by the scratch folder's removal.
  EXPECT_TRUE(fs::is_regular_file(pkg / "nodes/n_chat/node.json"));
}

TEST_F(CanvasStoreTest, ValidationsAtTheSameMomentDoNotShareAFolder) {
  fs::path pkg = root() / "p";
  auto good = *json::parse(canvas_manifest("p_c", R"([{"id":"chat","path":"nodes/n_chat"}])"));
  // Atomic because eight threads may add to it; the 8 x 25 = 200 validations are judged together
  // after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!validate_manifest(pkg, pkg / "canvases/c", good)) ++failures;
    });
  }
  // The threads hold references to pkg, good and failures, so they must end before these locals go
  // and before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scratch_left(), 0u);
}

TEST_F(CanvasStoreTest, ValidationWorksWithARelativeCatalogRoot) {
  // The working directory belongs to the whole process. It is put back before the result is
  // checked, so later tests do not start inside this test's temporary folder.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto good = *json::parse(canvas_manifest("p_c", R"([{"id":"chat","path":"nodes/n_chat"}])"));
  Status s = validate_manifest("root/p", "root/p/canvases/c", good);
  fs::current_path(cwd);
  EXPECT_TRUE(s) << s.error();
}

}  // namespace
}  // namespace pexa::mcp
