#include "packages/migrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/testing/child_io.hpp"
#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::slurp;
using pexa::testing::TempDir;
using Items = std::vector<std::string>;

// Sets the modification time of `p` to `seconds` after the epoch.
void set_mtime(const fs::path& p, long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

const char* kCanvas = R"({"format":"quorvane-canvas/1","id":"c","title":"C"})";

TEST(Migration, CanvasesMoveWhenNewOrNewer) {
  TempDir tmp{"pexa-migrate"};
  const fs::path old_pkg = tmp.path() / "old", new_pkg = tmp.path() / "new";
  tmp.write("old/canvases/mine/manifest.json", "mine");
  tmp.write("old/canvases/mine/nodes/n/node.json", "{}");
  tmp.write("old/canvases/edited/manifest.json", "old edited");
  tmp.write("old/canvases/stale/manifest.json", "old stale");
  tmp.write("old/canvases/no-manifest/x", "x");
  tmp.write("new/canvases/edited/manifest.json", "new edited");
  tmp.write("new/canvases/stale/manifest.json", "new stale");
  tmp.write("new/canvases/no-manifest/manifest.json", "new");
  set_mtime(old_pkg / "canvases/edited/manifest.json", 2000000000);
  set_mtime(new_pkg / "canvases/edited/manifest.json", 1900000000);
  set_mtime(old_pkg / "canvases/stale/manifest.json", 1800000000);
  set_mtime(new_pkg / "canvases/stale/manifest.json", 1900000000);
  fs::create_directory_symlink(old_pkg / "canvases/mine",
                               old_pkg / "canvases/linked");  // a link is no canvas

  Items items = migrate_user_data(old_pkg, new_pkg);
  std::sort(items.begin(), items.end());  // canvases come in listing order
  EXPECT_EQ(items, (Items{"canvas:edited", "canvas:mine"}));
  EXPECT_EQ(slurp(new_pkg / "canvases/mine/manifest.json"), "mine");
  EXPECT_EQ(slurp(new_pkg / "canvases/mine/nodes/n/node.json"), "{}");
  EXPECT_FALSE(fs::exists(old_pkg / "canvases/mine"));
  EXPECT_EQ(slurp(new_pkg / "canvases/edited/manifest.json"), "old edited");
  EXPECT_EQ(slurp(new_pkg / "canvases/stale/manifest.json"), "new stale");
  EXPECT_EQ(slurp(old_pkg / "canvases/stale/manifest.json"), "old stale");
  EXPECT_EQ(slurp(new_pkg / "canvases/no-manifest/manifest.json"), "new");
  EXPECT_FALSE(fs::exists(new_pkg / "canvases/linked"));

  // Run again after an interruption, it carries over only what is left.
  tmp.write("old/canvases/late/manifest.json", "late");
  EXPECT_EQ(migrate_user_data(old_pkg, new_pkg), (Items{"canvas:late"}));
  EXPECT_EQ(slurp(new_pkg / "canvases/edited/manifest.json"), "old edited");
}

// The node policy keys: the maker's new value reaches the user unless the user had changed the key from
// what the old version shipped (as the old package's install record says).
TEST(Migration, PolicyKeysTakeTheNewValueUnlessTheUserChangedThem) {
  using J = std::optional<json::Json>;
  const J none;
  struct Case {
    const char* what;
    std::string key;
    J shipped, user, fresh, want;
  } cases[] = {
      {"user raised the level", "security_level", J("readonly"), J("full"), J("deny"), J("full")},
      {"maker tightened the level", "security_level", J("full"), J("full"), J("readonly"), J("readonly")},
      {"maker narrowed the paths", "allowed_paths", J({"/a", "/b"}), J({"/a", "/b"}), J({"/a"}), J({"/a"})},
      {"user added a path", "allowed_paths", J({"/a"}), J({"/a", "/home/me"}), J({"/b"}), J({"/a", "/home/me"})},
      {"maker narrowed the hosts", "allowed_hosts", J(json::Json::array()), J(json::Json::array()),
       J({"api.example.com"}), J({"api.example.com"})},
      {"user removed the hosts", "allowed_hosts", J({"a.example"}), none, J({"b.example"}), none},
      {"user set a key the old version lacked", "allowed_hosts", none, J({"mine.example"}), J({"b.example"}),
       J({"mine.example"})},
      {"maker added a key", "security_level", none, none, J("readonly"), J("readonly")},
      {"maker dropped a key", "allowed_paths", J({"/a"}), J({"/a"}), none, none},
  };
  TempDir tmp{"pexa-migrate-policy"};
  const fs::path old_pkg = tmp.path() / "old", new_pkg = tmp.path() / "new";
  json::Json policy = json::Json::object();
  auto decl = [](const std::string& key, const J& state) {
    json::Json config = {{"model", "m"}};
    if (state) config[key] = *state;
    return json::compact(json::Json{{"config", config}});
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string node = "n" + std::to_string(i++);
    json::Json shipped = json::Json::object();
    if (c.shipped) shipped[c.key] = *c.shipped;
    policy["main/" + node] = shipped;
    tmp.write("old/canvases/main/nodes/" + node + "/node.json", decl(c.key, c.user));
    tmp.write("new/canvases/main/nodes/" + node + "/node.json", decl(c.key, c.fresh));
    // The same node in a canvas the user edited, which is carried over whole.
    tmp.write("old/canvases/edited/nodes/" + node + "/node.json", decl(c.key, c.user));
    tmp.write("new/canvases/edited/nodes/" + node + "/node.json", decl(c.key, c.fresh));
    policy["edited/" + node] = shipped;
  }
  for (const char* canvas : {"main", "edited"}) {
    tmp.write(std::string("old/canvases/") + canvas + "/manifest.json", kCanvas);
    tmp.write(std::string("new/canvases/") + canvas + "/manifest.json", kCanvas);
  }
  set_mtime(old_pkg / "canvases/main/manifest.json", 1000000000);
  set_mtime(new_pkg / "canvases/main/manifest.json", 1900000000);
  set_mtime(old_pkg / "canvases/edited/manifest.json", 2000000000);
  set_mtime(new_pkg / "canvases/edited/manifest.json", 1900000000);
  tmp.write("old/.installed-files.json", json::pretty(json::Json{{"files", json::Json::object()}, {"policy", policy}}));

  const Items items = migrate_user_data(old_pkg, new_pkg);
  EXPECT_EQ(std::count(items.begin(), items.end(), "canvas:edited"), 1);
  i = 0;
  for (const auto& c : cases) {
    const std::string node = "n" + std::to_string(i++);
    for (const char* canvas : {"main", "edited"}) {
      auto got = json::parse(slurp(new_pkg / "canvases" / canvas / "nodes" / node / "node.json"));
      ASSERT_TRUE(got) << c.what;
      const json::Json& config = (*got)["config"];
      auto it = config.find(c.key);
      const J state = it == config.end() ? none : J(*it);
      EXPECT_EQ(state, c.want) << c.what << " in " << canvas;
      EXPECT_EQ(config["model"], "m") << c.what;
    }
    const bool carried = std::count(items.begin(), items.end(), "secret:" + node + ":" + c.key) == 1;
    EXPECT_EQ(carried, c.want != c.fresh) << c.what;
  }

  // A package installed before its record existed: the maker's values win everywhere.
  TempDir bare{"pexa-migrate-policy-bare"};
  bare.write("old/canvases/main/manifest.json", kCanvas);
  bare.write("new/canvases/main/manifest.json", kCanvas);
  set_mtime(bare.path() / "old/canvases/main/manifest.json", 1000000000);
  bare.write("old/canvases/main/nodes/n/node.json", R"({"config":{"security_level":"full","key":"sk-1"}})");
  bare.write("new/canvases/main/nodes/n/node.json", R"({"config":{"security_level":"readonly"}})");
  EXPECT_EQ(migrate_user_data(bare.path() / "old", bare.path() / "new"), (Items{"secret:n:key"}));
  EXPECT_EQ(json::parse(slurp(bare.path() / "new/canvases/main/nodes/n/node.json"))->at("config"),
            (json::Json{{"key", "sk-1"}, {"security_level", "readonly"}}));
}

TEST(Migration, NonEmptyNodeSettingsWin) {
  TempDir tmp{"pexa-migrate-nodes"};
  const fs::path old_pkg = tmp.path() / "old", new_pkg = tmp.path() / "new";
  for (const char* canvas : {"default", "second"}) {
    const std::string dir = std::string("canvases/") + canvas;
    tmp.write("old/" + dir + "/manifest.json", kCanvas);
    tmp.write("new/" + dir + "/manifest.json", kCanvas);
    set_mtime(old_pkg / dir / "manifest.json", 1000000000);  // the new canvas stays
    tmp.write("old/" + dir + "/nodes/n_chat/node.json",
              R"({"id":"n_chat","config":{"a":"sk-old","b":"","c":5,"d":null,"e":[],"f":{},"g":[1]}})");
    tmp.write("new/" + dir + "/nodes/n_chat/node.json",
              R"({"id":"n_chat","label":"Chat","config":{"a":"sk-new","b":"keep","z":true}})");
  }
  tmp.write("old/canvases/default/nodes/only_old/node.json", R"({"config":{"k":"v"}})");
  tmp.write("old/canvases/default/nodes/bad/node.json", R"({"config":"not an object"})");
  tmp.write("new/canvases/default/nodes/bad/node.json", R"({"config":{}})");
  tmp.write("old/canvases/default/nodes/nocfg/node.json", R"({"config":{"k":"v"}})");
  tmp.write("new/canvases/default/nodes/nocfg/node.json", R"(["not an object"])");

  const Items items = migrate_user_data(old_pkg, new_pkg);
  // Canvases in listing order; within one, keys in sorted order.
  Items sorted = items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Items{"secret:n_chat:a", "secret:n_chat:a", "secret:n_chat:c", "secret:n_chat:c",
                           "secret:n_chat:g", "secret:n_chat:g"}));
  EXPECT_EQ(Items(items.begin(), items.begin() + 3),
            (Items{"secret:n_chat:a", "secret:n_chat:c", "secret:n_chat:g"}));
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/n_chat/node.json"),
            "{\n  \"config\": {\n    \"a\": \"sk-old\",\n    \"b\": \"keep\",\n    \"c\": 5,\n    \"g\": [\n"
            "      1\n    ],\n    \"z\": true\n  },\n  \"id\": \"n_chat\",\n  \"label\": \"Chat\"\n}");
  EXPECT_EQ(slurp(old_pkg / "canvases/default/nodes/n_chat/node.json"),
            R"({"id":"n_chat","config":{"a":"sk-old","b":"","c":5,"d":null,"e":[],"f":{},"g":[1]}})");
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/bad/node.json"), R"({"config":{}})");
  // Both parsed and the old config is an object: written back even though nothing was copied.
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/nocfg/node.json"), "[\n  \"not an object\"\n]");
}

TEST(Migration, NothingWithoutCanvasesOnBothSides) {
  TempDir tmp{"pexa-migrate-none"};
  tmp.write("old/canvases/mine/manifest.json", kCanvas);
  tmp.write("new/qac.json", "{}");
  EXPECT_TRUE(migrate_user_data(tmp.path() / "old", tmp.path() / "new").empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "old/canvases/mine"));
  EXPECT_TRUE(migrate_user_data(tmp.path() / "missing", tmp.path() / "old").empty());
}

}  // namespace
}  // namespace pexa::packages
