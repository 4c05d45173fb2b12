/*
 * Checks the port and lock files and the choice of data folders against real files in temporary
 * folders and a controlled environment. Tests set variables through a scope object that puts the
 * old values back, so one case does not leak into the next. The config cases compare both the
 * returned port and the file left behind, since a wrong rewrite would lose a user's setting. Later
 * tests cover lock parsing, port discovery without writes, and the folder rules for both variants.
 */
#include "daemon_files/daemon_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/paths.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::daemon_files {
namespace {

using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// Sets environment variables for one scope and restores them after.
class EnvScope {
 public:
  // A null value unsets the variable, which differs from setting it to "". List each variable
  // once: values are restored in the order given, so a repeated name would end with the first new
  // value instead of the original.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied before setenv or unsetenv runs, because either may invalidate the
      // pointer that getenv returned.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        ::setenv(k, v, 1);
      else
        ::unsetenv(k);
    }
  }
  ~EnvScope() {
    for (auto& [k, v] : saved_)
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each malformed port (too large, a string, negative, fractional, or not in an object) must give
// the variant's default and a rewritten file. Only the exact product "dev" selects 50107; "DEV"
// and "dev " do not. The last two rows hold the range's ends, 65535 and 0, which are accepted as
// they stand.
TEST(Config, UnreadableConfigsAreReplacedByTheDefault) {
  pexa::testing::TempDir tmp{"pexa-config"};
  fs::path dir = tmp.path() / "config";  // made by the code under test
  struct Case {
    const char* product;
    const char* content;  // nullptr: no file
    std::uint16_t port;
    const char* after;  // nullptr: unchanged
  } cases[] = {
      {nullptr, nullptr, 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "not json", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "{\"port\": 70000}", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "{\"port\": \"8080\"}", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "{\"port\": -1}", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "{\"port\": 8080.5}", 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "[8080]", 50106, "{\n  \"port\": 50106\n}"},
      {"dev", "{}", 50107, "{\n  \"port\": 50107\n}"},
      {"DEV", nullptr, 50106, "{\n  \"port\": 50106\n}"},
      {"dev ", nullptr, 50106, "{\n  \"port\": 50106\n}"},
      {nullptr, "{\"port\": 65535, \"x\": null}", 65535, nullptr},
      {"dev", "{\"port\":0}", 0, nullptr},
  };
  for (const auto& c : cases) {
    EnvScope env{{"PEXA_PRODUCT", c.product}};
    // Starts each case without the folder, so a row with no content also proves that the code
    // creates it.
    fs::remove_all(dir);
    if (c.content) write_file(dir / "config.json", c.content);
    EXPECT_EQ(load_or_init_config(dir), c.port) << (c.content ? c.content : "(none)");
    // A null `after` expects the original bytes, so the row with the extra key "x" shows that a
    // valid config is not rewritten or reformatted.
    EXPECT_EQ(slurp(dir / "config.json"), c.after ? c.after : c.content)
        << (c.content ? c.content : "(none)");
  }
  // A new config.json (and daemon.lock) asks for 0666 before the file-creation mask: not secret files.
  fs::remove_all(dir);
  EnvScope env{{"PEXA_PRODUCT", nullptr}};
  // With a mask of 0 the file keeps the mode it was created with, so the test can see what was
  // asked for. The old mask is put back before the checks, as it belongs to the whole process.
  const mode_t old_mask = ::umask(0);
  EXPECT_EQ(load_or_init_config(dir), 50106);
  // The folder was just removed, so there is no earlier lock and nullopt is expected: this process
  // has taken it.
  EXPECT_FALSE(acquire_lock(dir, 50106));
  ::umask(old_mask);
  for (const char* name : {"config.json", "daemon.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
  }
}

// The exact text pins the key order and the compact form. Unknown keys are ignored, but a missing
// pid, a negative one, or a port one past 65535 voids the whole lock.
TEST(Config, LockReadingNeedsBothKeys) {
  EXPECT_EQ(lock_text({1234, 50106}), "{\"pid\":1234,\"port\":50106}");
  EXPECT_TRUE(parse_lock("{\"port\":1,\"pid\":2,\"x\":true}"));
  EXPECT_FALSE(parse_lock("{\"pid\":2}"));
  EXPECT_FALSE(parse_lock("{\"pid\":-2,\"port\":1}"));
  EXPECT_FALSE(parse_lock("{\"pid\":2,\"port\":65536}"));
  EXPECT_FALSE(parse_lock(""));
}

// The ports that node code must never reach: the daemon's, read from its files without changing them.
TEST(Config, DaemonPortsComeFromTheLockAndTheConfig) {
  pexa::testing::TempDir tmp("pexa-ports");
  EXPECT_TRUE(daemon_ports(tmp.path()).empty());
  write_file(tmp.path() / "config.json", "{\"port\":50111}");
  EXPECT_EQ(daemon_ports(tmp.path()), (std::vector<std::uint16_t>{50111}));
  write_file(tmp.path() / "daemon.lock", "{\"pid\":1,\"port\":50222}");
  // The lock's port precedes the config's. Pid 1 is no daemon of ours, which shows that liveness
  // plays no part here.
  EXPECT_EQ(daemon_ports(tmp.path()), (std::vector<std::uint16_t>{50222, 50111}));
  write_file(tmp.path() / "config.json", "not json");
  EXPECT_EQ(daemon_ports(tmp.path()), (std::vector<std::uint16_t>{50222}));
  // Unlike load_or_init_config, discovery must leave a broken config as it found it.
  EXPECT_EQ(slurp(tmp.path() / "config.json"), "not json");
}

TEST(Paths, WithoutHomeNoPerUserFolder) {
  // No HOME (or an empty one) and no XDG_DATA_HOME: the daemon's files fall back to the current folder,
  // while config.json, daemon.lock and crash reports have no place.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    // Both rounds must agree, as an empty HOME counts as unset; otherwise the folder would be
    // built from an empty prefix.
    EnvScope env{
        {"PEXA_APP_DATA", nullptr}, {"PEXA_PRODUCT", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", home}};
    EXPECT_EQ(paths::user_data_dir(), std::nullopt);
    EXPECT_EQ(paths::app_data(), fs::path("./quorvane-pexa"));
    auto v = paths::variant_app_data();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "no data dir");
  }
  // An explicit folder needs no home: both lookups return it unchanged.
  EnvScope env{{"PEXA_APP_DATA", "/some/dir"}, {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}};
  EXPECT_EQ(paths::app_data(), fs::path("/some/dir"));
  EXPECT_EQ(*paths::variant_app_data(), fs::path("/some/dir"));
}

// In the dev variant without PEXA_APP_DATA the two lookups part: app_data stays in quorvane-pexa
// while the variant's folder is pexa-dev. A set PEXA_APP_DATA wins for both. Values that cannot be
// used fall through to the next source: an empty or invalid UTF-8 PEXA_APP_DATA, and a relative
// XDG_DATA_HOME, which gives way to HOME.
TEST(Paths, DataFoldersOfBothVariants) {
  struct Case {
    const char* app_data;
    const char* product;
    const char* xdg;
    const char* plain;    // paths::app_data
    const char* variant;  // config.json, daemon.lock, crash_logs
  } cases[] = {
      {nullptr, nullptr, nullptr, "/h/.local/share/quorvane-pexa", "/h/.local/share/quorvane-pexa"},
      {nullptr, "dev", nullptr, "/h/.local/share/quorvane-pexa", "/h/.local/share/pexa-dev"},
      {nullptr, "Dev", nullptr, "/h/.local/share/quorvane-pexa", "/h/.local/share/quorvane-pexa"},
      {"", "dev", nullptr, "/h/.local/share/quorvane-pexa", "/h/.local/share/pexa-dev"},
      {"/some/dir", "dev", nullptr, "/some/dir", "/some/dir"},
      {"/some/dir", nullptr, nullptr, "/some/dir", "/some/dir"},
      {"/bad\xff", nullptr, nullptr, "/h/.local/share/quorvane-pexa", "/h/.local/share/quorvane-pexa"},
      {nullptr, nullptr, "/x", "/x/quorvane-pexa", "/x/quorvane-pexa"},
      {nullptr, nullptr, "relative", "/h/.local/share/quorvane-pexa", "/h/.local/share/quorvane-pexa"},
  };
  for (const auto& c : cases) {
    EnvScope env{
        {"PEXA_APP_DATA", c.app_data}, {"PEXA_PRODUCT", c.product}, {"XDG_DATA_HOME", c.xdg}, {"HOME", "/h"}};
    EXPECT_EQ(paths::app_data(), fs::path(c.plain))
        << (c.app_data ? c.app_data : "-") << " " << (c.product ? c.product : "-");
    auto v = paths::variant_app_data();
    // Asserted before the dereference below, since a failed lookup holds an error and no path.
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, fs::path(c.variant))
        << (c.app_data ? c.app_data : "-") << " " << (c.product ? c.product : "-");
  }
}

}  // namespace
}  // namespace pexa::daemon_files
