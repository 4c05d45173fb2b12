/*
 * Exercises migrate_user_data, which takes an old and a new package folder and carries the user's
 * canvases and node settings from the first to the second. Each test builds both trees in a
 * temporary folder, pins manifest modification times where the choice between two copies depends
 * on them, runs the migration, then compares the returned items and the files on disk. A canvas is
 * either moved whole, reported as "canvas:<name>", or stays as the new version ships it and takes
 * over single config keys, reported as "secret:<node>:<key>". Policy keys follow stricter rules,
 * and values turned down there are reported apart, as widenings.
 */
#include "packages/migrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/file_modes.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::slurp;
using pexa::testing::TempDir;
using Items = std::vector<std::string>;

// Sets the modification time of `p` to `seconds` after the epoch.
void set_mtime(const fs::path& p, long seconds) {
  // The two entries are access time and modification time; both get the same value, with no
  // nanoseconds, so a comparison depends on whole seconds alone.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A fatal assertion in a helper returns from the helper only, so the calling test is marked
  // failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

const char* kCanvas = R"({"format":"quorvane-canvas/1","id":"c","title":"C"})";

// One folder per outcome: "mine" exists only in the old package and moves, "edited" is newer in
// the old package and replaces the new copy, "stale" is older there and stays behind, and
// "no-manifest" lacks a manifest.json on the old side, so the new copy stands. The manifests are
// plain words rather than JSON, which lets the assertions tell whose copy ended up where.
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
  // For "edited" the old time 2000000000 beats 1900000000, so the old copy wins; for "stale"
  // 1800000000 loses to the same 1900000000. Without fixed times both copies would date from the
  // moment the test wrote them.
  set_mtime(old_pkg / "canvases/edited/manifest.json", 2000000000);
  set_mtime(new_pkg / "canvases/edited/manifest.json", 1900000000);
  set_mtime(old_pkg / "canvases/stale/manifest.json", 1800000000);
  set_mtime(new_pkg / "canvases/stale/manifest.json", 1900000000);
  // The target is a valid canvas, so if links were followed, "canvas:linked" would turn up among
  // the items.
  fs::create_directory_symlink(old_pkg / "canvases/mine",
                               old_pkg / "canvases/linked");  // a link is no canvas

  Items items = migrate_user_data(old_pkg, new_pkg).items;
  std::sort(items.begin(), items.end());  // canvases come in listing order
  EXPECT_EQ(items, (Items{"canvas:edited", "canvas:mine"}));
  EXPECT_EQ(slurp(new_pkg / "canvases/mine/manifest.json"), "mine");
  EXPECT_EQ(slurp(new_pkg / "canvases/mine/nodes/n/node.json"), "{}");
  // A canvas is moved, not copied: its old folder is gone afterwards.
  EXPECT_FALSE(fs::exists(old_pkg / "canvases/mine"));
  EXPECT_EQ(slurp(new_pkg / "canvases/edited/manifest.json"), "old edited");
  EXPECT_EQ(slurp(new_pkg / "canvases/stale/manifest.json"), "new stale");
  // A canvas that loses the comparison is left untouched in the old package, so the user's copy is
  // not lost.
  EXPECT_EQ(slurp(old_pkg / "canvases/stale/manifest.json"), "old stale");
  EXPECT_EQ(slurp(new_pkg / "canvases/no-manifest/manifest.json"), "new");
  EXPECT_FALSE(fs::exists(new_pkg / "canvases/linked"));

  // Run again after an interruption, it carries over only what is left.
  tmp.write("old/canvases/late/manifest.json", "late");
  // "stale", "no-manifest" and "linked" are met a second time here and must be passed over again,
  // while the canvases carried by the first run are not reported twice.
  EXPECT_EQ(migrate_user_data(old_pkg, new_pkg).items, (Items{"canvas:late"}));
  EXPECT_EQ(slurp(new_pkg / "canvases/edited/manifest.json"), "old edited");
}

// The node policy keys: the maker's new value reaches the user unless the user had changed the key from
// what the old version shipped (as the old package's install record says) to a value that admits no more
// than the new version's; a change that would admit more gives way to the new value, noted for the log.
TEST(Migration, PolicyKeysTakeTheNewValueUnlessTheUserNarrowedThem) {
  using J = std::optional<json::Json>;
  const J none;
  // An empty list is a key that is present, unlike `none`, which is a key left out of the config;
  // the rows below need both.
  const json::Json empty = json::Json::array();
  // A list (a braced list of one would make a string).
  auto L = [](std::vector<std::string> entries) { return J(json::Json(std::move(entries))); };
  TempDir tmp{"pexa-migrate-policy"};
  // work/sub and other exist on disk, while work/later is never made. The rows rely on this: an
  // entry for a folder yet to be made counts as admitting more, even though its text lies under
  // work.
  tmp.mkdir("work/sub");
  tmp.mkdir("other");
  const std::string work = tmp.path() / "work", sub = tmp.path() / "work/sub", other = tmp.path() / "other";
  // One row per decision: `shipped` goes into the old package's record, `user` into the old
  // node.json, `fresh` into the new node.json, and `want` is the value expected after the run.
  // Leaving a key out does not mean the same for each key: without allowed_paths or allowed_hosts
  // more is admitted, so the user's removal is turned down, whereas without allowed_binaries less
  // is admitted, so the removal is kept.
  struct Case {
    const char* what;
    std::string key;
    J shipped, user, fresh, want;
    // True when the user's value is turned down for admitting more, which must also leave a note;
    // rows that omit it expect none.
    bool widens = false;
  } cases[] = {
      {"user raised the level", "security_level", J("readonly"), J("full"), J("deny"), J("deny"), true},
      {"user lowered the level", "security_level", J("full"), J("standard"), J("readonly"), J("standard")},
      {"user's unknown level denies", "security_level", J("readonly"), J("Full"), J("readonly"), J("Full")},
      {"maker tightened the level", "security_level", J("full"), J("full"), J("readonly"), J("readonly")},
      {"maker narrowed the paths", "allowed_paths", L({"/a", "/b"}), L({"/a", "/b"}), L({"/a"}), L({"/a"})},
      {"user added a path", "allowed_paths", L({"/a"}), L({"/a", "/home/me"}), L({"/b"}), L({"/b"}), true},
      {"user opened every path", "allowed_paths", L({"/a"}), L({"/"}), L({"/a", "/b"}), L({"/a", "/b"}), true},
      {"user narrowed the paths", "allowed_paths", L({work}), L({sub, other + "/*"}), L({work + "/*", other}),
       L({sub, other + "/*"})},
      {"user added a folder yet to be made", "allowed_paths", L({work}), L({work, work + "/later"}),
       L({work}), L({work}), true},
      {"user kept an entry the new version ships, dots and all", "allowed_paths", L({work}),
       L({work + "/later/.."}), L({work, work + "/later/.."}), L({work + "/later/.."})},
      {"user removed the paths", "allowed_paths", L({"/a"}), none, L({"/a"}), L({"/a"}), true},
      {"user listed paths where every path is open", "allowed_paths", J(empty), L({"/a"}), none, L({"/a"})},
      {"maker narrowed the hosts", "allowed_hosts", J(empty), J(empty), L({"api.example.com"}),
       L({"api.example.com"})},
      {"user removed the hosts", "allowed_hosts", L({"a.example"}), none, L({"b.example"}), L({"b.example"}), true},
      {"user set a key the old version lacked", "allowed_hosts", none, L({"mine.example"}), L({"b.example"}),
       L({"b.example"}), true},
      {"user narrowed the hosts", "allowed_hosts", L({"*.example.com"}), L({"api.example.com", "*.eu.example.com"}),
       L({"*.example.com"}), L({"api.example.com", "*.eu.example.com"})},
      {"user widened a host to its domain", "allowed_hosts", L({"api.example.com"}), L({"*.example.com"}),
       L({"api.example.com", "www.example.com"}), L({"api.example.com", "www.example.com"}), true},
      {"user added a program", "allowed_binaries", L({"/bin/ls"}), L({"/bin/ls", "/bin/sh"}), L({"/bin/ls"}),
       L({"/bin/ls"}), true},
      {"user removed the programs", "allowed_binaries", L({"/bin/ls"}), none, L({"/bin/ls"}), none},
      {"user kept a working folder inside the new one", "allowed_cwd_roots", L({work}), L({sub}), L({work}), L({sub})},
      {"user's working folder lies outside", "allowed_cwd_roots", L({sub}), L({work}), L({sub}), L({sub}), true},
      {"user lowered the time-out", "timeout_ms", J(20000), J(5000), J(10000), J(5000)},
      {"user raised the time-out", "timeout_ms", J(5000), J(30000), J(10000), J(10000), true},
      {"user's cap beyond the bound is the bound", "stdout_max_bytes", J(1024), J(100000), none, J(100000)},
      {"user raised the error cap", "stderr_max_bytes", J(1024), J(4096), J(2048), J(2048), true},
      {"maker added a key", "security_level", none, none, J("readonly"), J("readonly")},
      {"maker dropped a key", "allowed_paths", L({"/a"}), L({"/a"}), none, none},
  };
  const fs::path old_pkg = tmp.path() / "old", new_pkg = tmp.path() / "new";
  json::Json policy = json::Json::object();
  // Builds a node.json whose config holds the key only when `state` has a value. The "model" entry
  // is no policy key and is there to show that the rest of the config survives.
  auto decl = [](const std::string& key, const J& state) {
    json::Json config = {{"model", "m"}};
    if (state) config[key] = *state;
    return json::compact(json::Json{{"config", config}});
  };
  // Nodes are named after their row, n0, n1 and so on; the checking loop further down counts the
  // same way to find them again.
  int i = 0;
  for (const auto& c : cases) {
    const std::string node = "n" + std::to_string(i++);
    json::Json shipped = json::Json::object();
    if (c.shipped) shipped[c.key] = *c.shipped;
    // The node is recorded even when its key was not shipped, as an empty object. That says the
    // old version lacked the key, which is a different state from a package with no record at all.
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
  // The old "main" is older, so the new canvas stays and its nodes are merged key by key; the old
  // "edited" is newer, so the whole folder is carried over. The policy rules must give the same
  // result on both paths, or a user's wider value could slip in with a whole canvas.
  set_mtime(old_pkg / "canvases/main/manifest.json", 1000000000);
  set_mtime(new_pkg / "canvases/main/manifest.json", 1900000000);
  set_mtime(old_pkg / "canvases/edited/manifest.json", 2000000000);
  set_mtime(new_pkg / "canvases/edited/manifest.json", 1900000000);
  tmp.write("old/.installed-files.json", json::pretty(json::Json{{"files", json::Json::object()}, {"policy", policy}}));

  const Migration migration = migrate_user_data(old_pkg, new_pkg);
  const Items& items = migration.items;
  EXPECT_EQ(std::count(items.begin(), items.end(), "canvas:edited"), 1);
  // n0 is the first row of the table, so this message breaks if another row is put before it.
  EXPECT_NE(std::find(migration.widenings.begin(), migration.widenings.end(),
                      R"(policy: main/n0: security_level stays "deny" as this version ships it; the user's "full")"
                      " would admit more"),
            migration.widenings.end());
  i = 0;
  for (const auto& c : cases) {
    const std::string node = "n" + std::to_string(i++);
    for (const char* canvas : {"main", "edited"}) {
      auto got = json::parse(slurp(new_pkg / "canvases" / canvas / "nodes" / node / "node.json"));
      ASSERT_TRUE(got) << c.what;
      const json::Json& config = (*got)["config"];
      auto it = config.find(c.key);
      // A missing key becomes `none`, so a row can expect that the key is absent and not merely
      // empty.
      const J state = it == config.end() ? none : J(*it);
      EXPECT_EQ(state, c.want) << c.what << " in " << canvas;
      EXPECT_EQ(config["model"], "m") << c.what;
    }
    // Exactly one entry, though the node is in two canvases: "edited" is reported as a whole. A
    // key counts as carried when the result differs from what the new version ships, for example
    // "standard" over "readonly"; a removal counts too, as when allowed_binaries ends up absent.
    const bool carried = std::count(items.begin(), items.end(), "secret:" + node + ":" + c.key) == 1;
    EXPECT_EQ(carried, c.want != c.fresh) << c.what;
    // Noted once for each canvas the node is in.
    const auto noted = std::count_if(migration.widenings.begin(), migration.widenings.end(), [&](const std::string& l) {
      // The slash before the node and the colon after it keep n1 from matching the notes of n11.
      return l.find("/" + node + ": " + c.key + " ") != std::string::npos;
    });
    EXPECT_EQ(noted, c.widens ? 2 : 0) << c.what;
  }

  // A package installed before its record existed: the maker's values win everywhere.
  TempDir bare{"pexa-migrate-policy-bare"};
  // No .installed-files.json is written on the old side, so nothing tells whether the user changed
  // "full" or the old version shipped it.
  bare.write("old/canvases/main/manifest.json", kCanvas);
  bare.write("new/canvases/main/manifest.json", kCanvas);
  set_mtime(bare.path() / "old/canvases/main/manifest.json", 1000000000);
  bare.write("old/canvases/main/nodes/n/node.json", R"({"config":{"security_level":"full","key":"sk-1"}})");
  bare.write("new/canvases/main/nodes/n/node.json", R"({"config":{"security_level":"readonly"}})");
  // Only the ordinary key is reported; security_level keeps the new "readonly" without an item of
  // its own.
  EXPECT_EQ(migrate_user_data(bare.path() / "old", bare.path() / "new").items, (Items{"secret:n:key"}));
  EXPECT_EQ(json::parse(slurp(bare.path() / "new/canvases/main/nodes/n/node.json"))->at("config"),
            (json::Json{{"key", "sk-1"}, {"security_level", "readonly"}}));
}

// Old values that are an empty string, null, an empty list or an empty object do not overwrite
// anything, while 5 and [1] are carried. The other nodes cover the edges: one that only the old
// package has, one whose old config is no object, and one whose new declaration is no object. None
// of these three yields an item.
TEST(Migration, NonEmptyNodeSettingsWin) {
  TempDir tmp{"pexa-migrate-nodes"};
  const fs::path old_pkg = tmp.path() / "old", new_pkg = tmp.path() / "new";
  for (const char* canvas : {"default", "second"}) {
    const std::string dir = std::string("canvases/") + canvas;
    tmp.write("old/" + dir + "/manifest.json", kCanvas);
    tmp.write("new/" + dir + "/manifest.json", kCanvas);
    // The new manifest keeps the time at which it was just written, which is later than
    // 1000000000.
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

  const Items items = migrate_user_data(old_pkg, new_pkg).items;
  // Canvases in listing order; within one, keys in sorted order.
  Items sorted = items;
  // Both canvases hold the same n_chat node, so each carried key appears twice after sorting.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Items{"secret:n_chat:a", "secret:n_chat:a", "secret:n_chat:c", "secret:n_chat:c",
                           "secret:n_chat:g", "secret:n_chat:g"}));
  // The first three items come from whichever canvas was listed first, so this checks the key
  // order without depending on the listing order.
  EXPECT_EQ(Items(items.begin(), items.begin() + 3),
            (Items{"secret:n_chat:a", "secret:n_chat:c", "secret:n_chat:g"}));
  // "a" takes the old value, "b" keeps the new one because the old is empty, "c" and "g" are
  // added, and "d", "e" and "f" never appear. "z" and "label" exist only in the new file and
  // survive. The file is written with sorted keys and an indent of two.
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/n_chat/node.json"),
            "{\n  \"config\": {\n    \"a\": \"sk-old\",\n    \"b\": \"keep\",\n    \"c\": 5,\n    \"g\": [\n"
            "      1\n    ],\n    \"z\": true\n  },\n  \"id\": \"n_chat\",\n  \"label\": \"Chat\"\n}");
  // Settings are copied, not moved, so the old declaration stays byte for byte as it was.
  EXPECT_EQ(slurp(old_pkg / "canvases/default/nodes/n_chat/node.json"),
            R"({"id":"n_chat","config":{"a":"sk-old","b":"","c":5,"d":null,"e":[],"f":{},"g":[1]}})");
  // The text is still compact, which shows that the file was not rewritten: a write would have
  // indented it.
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/bad/node.json"), R"({"config":{}})");
  // Both parsed and the old config is an object: written back even though nothing was copied.
  EXPECT_EQ(slurp(new_pkg / "canvases/default/nodes/nocfg/node.json"), "[\n  \"not an object\"\n]");
}

// The user's settings carried into the new version's declaration stay the user's alone, whatever mode the
// package installed it with.
TEST(Migration, CarriedSettingsAreTheUsersAlone) {
  // Fixes the mode of new files at 0644 (0666 without the bits of 022), whatever umask the test
  // runner has.
  pexa::testing::ScopedUmask mask(022);
  TempDir tmp{"pexa-migrate-modes"};
  for (const char* side : {"old", "new"})
    tmp.write(std::string(side) + "/canvases/default/manifest.json", kCanvas);
  set_mtime(tmp.path() / "old/canvases/default/manifest.json", 1000000000);  // the new canvas stays
  const fs::path old_decl =
      tmp.write("old/canvases/default/nodes/n_chat/node.json", R"({"config":{"api_key":"sk-user"}})");
  const fs::path new_decl = tmp.write("new/canvases/default/nodes/n_chat/node.json", R"({"config":{}})");
  ASSERT_EQ(::chmod(old_decl.c_str(), 0600), 0);
  // Makes sure the new file starts out readable by others; otherwise the 0600 expected at the end
  // would prove nothing.
  ASSERT_EQ(pexa::testing::mode_of(new_decl), 0644);
  EXPECT_EQ(migrate_user_data(tmp.path() / "old", tmp.path() / "new").items,
            (Items{"secret:n_chat:api_key"}));
  EXPECT_NE(slurp(new_decl).find("sk-user"), std::string::npos);
  EXPECT_EQ(pexa::testing::mode_of(new_decl), 0600);
}

// Links where a package folder, its canvases folder or a node declaration should be are never followed:
// nothing is carried out of or into what they lead to.
TEST(Migration, NothingThroughLinks) {
  TempDir tmp{"pexa-migrate-links"};
  tmp.write("outside/canvases/theirs/manifest.json", kCanvas);
  tmp.write("outside/canvases/shared/manifest.json", kCanvas);
  // The linked side has a value and the new declaration below has an empty one, so following a
  // link would visibly carry "sk-theirs" over.
  tmp.write("outside/canvases/shared/nodes/n/node.json", R"({"config":{"api_key":"sk-theirs"}})");
  tmp.write("old/canvases/mine/manifest.json", kCanvas);
  tmp.write("new/canvases/shared/manifest.json", kCanvas);
  tmp.write("new/canvases/shared/nodes/n/node.json", R"({"config":{"api_key":""}})");
  const fs::path outside = tmp.path() / "outside";
  // A snapshot taken before any run, compared after each case to catch files moved out of, written
  // into or changed in the linked folder.
  const auto outside_before = pexa::testing::tree(outside);
  // Creates the parent folders first, since making a link fails when its folder does not exist.
  auto link = [&](const fs::path& target, const std::string& at) {
    fs::create_directories(tmp.path() / fs::path(at).parent_path());
    fs::create_symlink(target, tmp.path() / at);
  };
  // A package folder that is a link, either side; a canvases folder that is one; a node.json that is one.
  link(outside, "old-link");
  link(outside, "new-link");
  link(outside / "canvases", "old-canvases-link/canvases");
  link(outside / "canvases", "new-canvases-link/canvases");
  tmp.write("old-decl-link/canvases/shared/manifest.json", kCanvas);
  link(outside / "canvases/shared/nodes/n/node.json", "old-decl-link/canvases/shared/nodes/n/node.json");
  // Being older, this canvas is merged node by node, which is the path on which the linked
  // node.json would be read.
  set_mtime(tmp.path() / "old-decl-link/canvases/shared/manifest.json", 1000000000);  // the new canvas stays
  // Each pair has a link on one side only, so a failure points to the side that followed it. The
  // plain "old" and "new" folders are shared between cases, which works because no case may change
  // them.
  const std::pair<const char*, const char*> cases[] = {
      {"old-link", "new"}, {"old", "new-link"}, {"old-canvases-link", "new"}, {"old", "new-canvases-link"},
      {"old-decl-link", "new"},
  };
  for (const auto& [from, to] : cases) {
    const fs::path old_pkg = tmp.path() / from, new_pkg = tmp.path() / to;
    const Migration m = migrate_user_data(old_pkg, new_pkg);
    // The streamed message is evaluated only when the check fails, that is when items is not
    // empty, so front() is never called on an empty list.
    EXPECT_TRUE(m.items.empty()) << from << " -> " << to << ": " << m.items.front();
    EXPECT_EQ(pexa::testing::tree(outside), outside_before) << from << " -> " << to;
  }
  // The user's own canvas must still be in place: it may not be moved away when the destination is
  // a link.
  EXPECT_TRUE(fs::exists(tmp.path() / "old/canvases/mine/manifest.json"));
  EXPECT_FALSE(fs::exists(tmp.path() / "new/canvases/theirs"));
  EXPECT_EQ(slurp(tmp.path() / "new/canvases/shared/nodes/n/node.json").find("sk-theirs"), std::string::npos);
}

TEST(Migration, NothingWithoutCanvasesOnBothSides) {
  TempDir tmp{"pexa-migrate-none"};
  tmp.write("old/canvases/mine/manifest.json", kCanvas);
  // Gives the new package a folder and a file but no canvases folder, so that is the only thing
  // lacking on that side.
  tmp.write("new/qac.json", "{}");
  EXPECT_TRUE(migrate_user_data(tmp.path() / "old", tmp.path() / "new").items.empty());
  // With nowhere to go, the user's canvas stays in the old package rather than being lost.
  EXPECT_TRUE(fs::exists(tmp.path() / "old/canvases/mine"));
  // An old package folder that does not exist gives an empty result, not an error.
  EXPECT_TRUE(migrate_user_data(tmp.path() / "missing", tmp.path() / "old").items.empty());
}

}  // namespace
}  // namespace pexa::packages
