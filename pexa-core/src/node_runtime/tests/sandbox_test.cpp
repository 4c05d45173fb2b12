/*
 * Checks how a node's config becomes its limits, and how those limits admit or refuse file paths
 * and hosts. The config tests feed JSON of good and bad shapes and read the resulting fields. The
 * path tests build a real tree with links, because a path is judged by where it leads and not by
 * its text alone. The host tests cover matching against entries and, separately, how the host is
 * taken from a URL before it can be matched. Tests that use relative paths change the current
 * folder of the process and restore it before they can end early.
 */
#include "node_runtime/sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "node_runtime/http_host.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(SandboxConfig, DefaultsWhenConfigIsNotAnObject) {
  // Null, a string, an array and an empty object must all give the same result: a config of the
  // wrong shape is no error but counts as one without settings.
  for (const Json& config : {Json(nullptr), Json("text"), Json::array({1}), Json::object()}) {
    NodeCtx ctx = NodeCtx::from_config(config);
    EXPECT_TRUE(ctx.allowed_hosts.empty());
    EXPECT_TRUE(ctx.allowed_paths.empty());
    EXPECT_EQ(ctx.proc.security_level, "deny");
    EXPECT_TRUE(ctx.proc.allowed_binaries.empty());
    EXPECT_TRUE(ctx.proc.allowed_cwd_roots.empty());
    EXPECT_EQ(ctx.proc.timeout_ms, 10000u);
    EXPECT_EQ(ctx.proc.stdout_max_bytes, 65536u);
    EXPECT_EQ(ctx.proc.stderr_max_bytes, 16384u);
  }
}

// Two outcomes are kept apart. A whole number above the hard limit is cut to it, so 50000 gives
// 30000; a negative, fractional or non-numeric value is dropped for the default, 10000. For the
// output caps the limit and the default are the same number. Zero is a valid time-out and is kept.
TEST(SandboxConfig, NumbersAreClampedOrFallBack) {
  struct Case {
    const char* key;
    Json value;
    std::uint32_t want;
  };
  // The two longest numbers sit on either side of the 64-bit boundary: 18446744073709551615 is the
  // largest unsigned value and is cut to 30000, while one more no longer fits an integer and gives
  // the default. "2e3" equals 2000 but is written as a floating-point number, so it is dropped
  // like 2000.5.
  const Case cases[] = {
      {"timeout_ms", 50000, 30000},
      {"timeout_ms", 0, 0},
      {"timeout_ms", 2000, 2000},
      {"timeout_ms", -1, 10000},
      {"timeout_ms", 2000.5, 10000},
      {"timeout_ms", Json::parse("2e3"), 10000},
      {"timeout_ms", "2000", 10000},
      {"timeout_ms", Json::parse("18446744073709551616"), 10000},
      {"timeout_ms", Json::parse("18446744073709551615"), 30000},
      {"stdout_max_bytes", 100000, 65536},
      {"stdout_max_bytes", 1024, 1024},
      {"stdout_max_bytes", nullptr, 65536},
      {"stderr_max_bytes", 20000, 16384},
      {"stderr_max_bytes", 10, 10},
      {"stderr_max_bytes", true, 16384},
  };
  for (const Case& c : cases) {
    ProcPolicy p = ProcPolicy::from_config(Json{{c.key, c.value}});
    // The keys are turned into strings because == on two char pointers would compare addresses and
    // not text.
    std::uint32_t got = std::string(c.key) == "timeout_ms"         ? p.timeout_ms
                        : std::string(c.key) == "stdout_max_bytes" ? p.stdout_max_bytes
                                                                   : p.stderr_max_bytes;
    EXPECT_EQ(got, c.want) << c.key << " = " << c.value.dump();
  }
}

TEST(SandboxConfig, ListsKeepOnlyStringsInOrder) {
  Json config = {
      {"allowed_paths", Json::array({"/b", 1, nullptr, " /a "})},
      {"allowed_hosts", "example.org"},
      {"allowed_binaries", Json::array()},
      {"allowed_cwd_roots", Json::array({Json::object(), "/srv/a"})},
      {"security_level", "whatever"},
  };
  NodeCtx ctx = NodeCtx::from_config(config);
  // The number and the null are dropped without rejecting the list, the order is kept and the
  // blanks around "/a" are not trimmed.
  EXPECT_EQ(ctx.allowed_paths, (std::vector<std::string>{"/b", " /a "}));
  // A plain string is not taken for a list with one entry.
  EXPECT_TRUE(ctx.allowed_hosts.empty());
  EXPECT_TRUE(ctx.proc.allowed_binaries.empty());
  EXPECT_EQ(ctx.proc.allowed_cwd_roots, (std::vector<std::string>{"/srv/a"}));
  // An unknown level is kept as written, and nothing is reported here; exec_run is what refuses
  // it, with "denied-argv". A value that is not a string becomes "deny".
  EXPECT_EQ(ctx.proc.security_level, "whatever");
  EXPECT_EQ(ProcPolicy::from_config(Json{{"security_level", 3}}).security_level, "deny");
}

// A tree like /data with its folder `in`, a neighbour `index` and links leading out of `in`.
class PathRule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "in/sub");
    fs::create_directories(root_ / "index");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "in/a.txt") << "a";
    std::ofstream(root_ / "outside/a.txt") << "secret";
    // This link leads out of "in", the next one stays inside it. Judged by their text, paths
    // through either would look the same.
    fs::create_directory_symlink(root_ / "outside", root_ / "in/link");
    fs::create_directory_symlink(root_ / "in/sub", root_ / "in/inner");
    // The target does not exist, and creating the link does not require it to. Opening the link
    // for writing would create the file in "outside".
    fs::create_symlink(root_ / "outside/nothing", root_ / "in/dangling");
    fs::create_directory_symlink(root_ / "in", root_ / "in-alias");
  }
  std::string at(const std::string& rel) const { return (root_ / rel).native(); }

  pexa::testing::TempDir tmp_{"pexa-path"};
  fs::path root_;
};

TEST_F(PathRule, FolderEntryAdmitsItsInsideOnly) {
  struct Case {
    std::string path;
    bool passes;
  };
  // Paths that do not exist yet must get a verdict too, as a node may be about to create them:
  // "in/new.txt" passes, while "in/link/new.txt" leads to "outside/new.txt" and is refused.
  // "in/nope/../a.txt" is refused although its text reduces to "in/a.txt", because "nope" is not
  // there to step back from.
  const Case cases[] = {
      {"in", true},
      {"in/a.txt", true},
      {"in/sub/b", true},
      {"in/./a.txt", true},
      {"in/new.txt", true},
      {"in/inner/x", true},  // a link that stays inside
      {"index/x", false},    // shares a prefix of characters, not of components
      {"", false},           // the folder above
      {"in/../out.txt", false},
      {"in/sub/../../outside/a.txt", false},
      {"in/link/new.txt", false},  // a link leading out, new file
      {"in/link/a.txt", false},    // a link leading out, existing file
      {"in/link", false},
      {"in/dangling", false},       // would create a file outside
      {"in/nope/../a.txt", false},  // ".." below a missing folder
  };
  // Four spellings of one folder, including a link to it, must give the same verdict for each
  // path, so the entry is resolved as well as the path.
  for (const char* entry : {"in", "in/*", "in-alias", "in/"}) {
    std::vector<std::string> allowed = {at(entry)};
    for (const Case& c : cases) {
      // at("") would add a trailing slash; the plain root is wanted here.
      std::string path = c.path.empty() ? root_.native() : at(c.path);
      auto r = NodeCtx::check_path(allowed, path);
      EXPECT_EQ(r.ok(), c.passes) << "entry " << entry << ", path " << c.path;
      if (!r) {
        // The message quotes the path as the caller gave it, not the resolved one.
        EXPECT_EQ(r.error(), "path '" + path + "' не разрешён в config.allowed_paths");
      }
    }
  }
}

TEST_F(PathRule, OperationsActOnTheResolvedPath) {
  std::vector<std::string> allowed = {at("in")};
  auto r = NodeCtx::check_path(allowed, at("in/inner/new.txt"));
  ASSERT_TRUE(r) << r.error();
  // A success returns the path to work on, with links already followed. "in/inner" is replaced by
  // "in/sub", and the missing "new.txt" is added unchanged.
  EXPECT_EQ(*r, root_ / "in/sub/new.txt");
  r = NodeCtx::check_path(allowed, at("in/./sub/../a.txt"));
  ASSERT_TRUE(r) << r.error();
  // Stepping back with ".." is accepted here because "in/sub" exists.
  EXPECT_EQ(*r, root_ / "in/a.txt");
}

TEST_F(PathRule, RootEntriesAndEmptyList) {
  for (const char* entry : {"/", "/*"}) {
    EXPECT_TRUE(NodeCtx::check_path({entry}, at("outside/a.txt"))) << entry;
    EXPECT_TRUE(NodeCtx::check_path({entry}, "/etc/hostname")) << entry;
  }
  // Without a list nothing is resolved: the path goes on as given.
  auto r = NodeCtx::check_path({}, "x/../y");
  ASSERT_TRUE(r);
  // With an empty list even the ".." stays in the result, so a caller cannot count on getting a
  // normalised path.
  EXPECT_EQ(r->native(), "x/../y");
  // Later entries are tried when earlier ones do not admit.
  EXPECT_TRUE(NodeCtx::check_path({at("index"), at("outside")}, at("outside/a.txt")));
  // An entry that does not exist yet is compared by its text.
  EXPECT_TRUE(NodeCtx::check_path({at("future")}, at("future/x/y")));
  // "futures" begins with the same characters as "future" but is another component, so the text
  // comparison also goes component by component.
  EXPECT_FALSE(NodeCtx::check_path({at("future")}, at("futures")));
  // The NUL is added as a single character, so the string goes on behind it. A C call would stop
  // there and see "in/a.txt", while the full text names another place; such a path is refused.
  EXPECT_FALSE(NodeCtx::check_path({at("in")}, std::string(at("in/a.txt")) + '\0' + "/../../outside"));
}

TEST_F(PathRule, RelativePathsAgainstCurrentFolder) {
  fs::path old = fs::current_path();
  // Relative paths are resolved against this folder, so "sub/new.txt" lands inside "in" and
  // "../outside/a.txt" does not.
  fs::current_path(root_ / "in");
  auto inside = NodeCtx::check_path({at("in")}, "sub/new.txt");
  auto outside = NodeCtx::check_path({at("in")}, "../outside/a.txt");
  fs::current_path(old);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, root_ / "in/sub/new.txt");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "path '../outside/a.txt' не разрешён в config.allowed_paths");
}

// Whether a user's `allowed_paths` admits no more than a new version's: entries compared by what they
// resolve to now, except those whose reach can still change (a "." or ".." in them, nothing there yet,
// relative to whichever folder the process runs in), which only the same entry covers.
TEST_F(PathRule, ListsThatAdmitNoMore) {
  using List = std::vector<std::string>;
  // "cache" does not exist, so where this entry leads depends on what is later put there. By its
  // text it is the root folder, which is wider than "in".
  const std::string climb = at("in/cache/../..");
  struct Case {
    const char* what;
    List user, fresh;
    bool no_more;
  };
  // A false answer does not always mean that the user's list is wider today. "in/later" lies under
  // "in" by its text, but a link created there later could lead elsewhere, so only the same entry
  // in the new list covers it. One uncovered entry is enough to make the whole answer false.
  const Case cases[] = {
      {"the same entry, dots and all", {climb}, {at("in"), climb}, true},
      {"the same entry yet to exist", {at("in/later")}, {at("in/later")}, true},
      {"the same entry, one written with /*", {at("in/later/*")}, {at("in/later")}, true},
      {"a \"..\" entry the new version lacks", {climb}, {at("in")}, false},
      {"a \"..\" entry that resolves inside", {at("in/sub/..")}, {at("in")}, false},
      {"a \".\" entry that resolves inside", {at("in/./sub")}, {at("in")}, false},
      {"an entry yet to exist", {at("in/later")}, {at("in")}, false},
      {"an entry through a dangling link", {at("in/dangling")}, {at("in")}, false},
      {"a relative entry, inside from this folder", {"in/sub"}, {at("in")}, false},
      {"an existing narrower entry", {at("in/sub"), at("in/a.txt")}, {at("in")}, true},
      {"an existing entry with /*", {at("in/sub/*")}, {at("in/*")}, true},
      {"a link that stays inside", {at("in/inner")}, {at("in")}, true},
      {"a link to the new version's folder", {at("in-alias")}, {at("in")}, true},
      {"a link that leads out", {at("in/link")}, {at("in")}, false},
      {"an existing wider entry", {root_.native()}, {at("in")}, false},
      {"a neighbour sharing characters", {at("index")}, {at("in")}, false},
      {"one entry of two reaches out", {at("in/sub"), at("in/later")}, {at("in")}, false},
      {"the new version lists no paths", {climb}, {}, true},
  };
  const fs::path old = fs::current_path();
  // From here the relative entry "in/sub" does lie inside "in". It must still be rejected, since
  // from another folder it would mean another place.
  fs::current_path(root_);
  for (const Case& c : cases) {
    const Json user = c.user, fresh = c.fresh;
    // An empty new list puts no restriction on paths, as in check_path, so no user list can admit
    // more than it does.
    EXPECT_EQ(admits_no_more("allowed_paths", &user, &fresh), c.no_more) << c.what;
  }
  fs::current_path(old);
}

TEST(HostRule, EntriesAndPatterns) {
  struct Case {
    std::vector<std::string> allowed;
    std::string host;
    bool passes;
  };
  // A leading "*." admits the domain itself and names at any depth below it, but only at a dot:
  // "badexample.org" ends in the same characters and fails. An entry without it matches just that
  // host, and a lone "*" is not a wildcard. With an empty list any host passes.
  const Case cases[] = {
      {{"*.example.org"}, "example.org", true},
      {{"*.example.org"}, "api.example.org", true},
      {{"*.example.org"}, "a.b.example.org", true},
      {{"*.example.org"}, "badexample.org", false},
      {{"*.example.org"}, "example.org.evil.test", false},
      {{"api.example.org"}, "api.example.org", true},
      {{"api.example.org"}, "api2.example.org", false},
      {{"api.example.org"}, "example.org", false},
      {{"other.test", "api.example.org"}, "api.example.org", true},
      {{}, "anything.test", true},
      {{}, "", true},
      {{"example.org"}, "", false},
      {{""}, "", true},
      {{"*"}, "example.org", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NodeCtx::host_allowed(c.allowed, c.host), c.passes) << c.host;
  }
  EXPECT_EQ(host_refused("example.org.evil.test"),
            "host 'example.org.evil.test' не разрешён в config.allowed_hosts");
}

TEST(HostRule, HostAsTheParserSeesIt) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"https://example.org/", "example.org"},
      {"https://a.b.example.org:8080/x?y", "a.b.example.org"},
      {"https://API.Example.org/", "api.example.org"},
      {"http://user:pw@Example.org/", "example.org"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://[FE80::A]/", "[fe80::a]"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://ex%61mple.org/", "example.org"},
      {"data:text/plain,hello", ""},
      {"mailto:someone@example.org", ""},
      {"file:///etc/passwd", ""},
  };
  // An empty host is a success and not an error: data, mailto and file URLs parse but name no
  // host. Whether that passes is left to host_allowed, which refuses it when the list holds only
  // "example.org".
  for (const Case& c : cases) {
    auto host = http_host::checked_host(c.url);
    ASSERT_TRUE(host) << c.url << ": " << host.error();
    EXPECT_EQ(*host, c.host) << c.url;
  }
  // These fail for different reasons: no scheme, a blank in the host, a port above 65535, no text
  // at all. In the last one some parsers would read "evil.test" as the host and others
  // "good.test", so it is rejected outright.
  for (const char* bad :
       {"example.org/x", "http://a b/", "http://x:99999/", "", "http://a@evil.test\\@good.test/"}) {
    auto host = http_host::checked_host(bad);
    ASSERT_FALSE(host) << bad;
    // rfind with position 0 tests only the start of the text, so the detail after the prefix may
    // vary.
    EXPECT_EQ(host.error().rfind("bad url: ", 0), 0u) << host.error();
  }
}

}  // namespace
}  // namespace pexa::node_runtime
