/*
 * Checks how versions are ordered, how an installed package's version is found and how a boolean
 * setting is read. Each test is a table of cases run by one loop, so new behaviour is covered by
 * adding a row. The ordering test works on plain strings. The other two write small JSON files
 * into a temporary folder and pass that folder to the function under test, with a null pointer in
 * the table meaning that the file is not created.
 */
#include "packages/versions.hpp"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "packages/settings_flag.hpp"

namespace pexa::packages {
namespace {

namespace fs = std::filesystem;
using pexa::testing::TempDir;

TEST(Versions, Order) {
  const auto lt = std::strong_ordering::less, eq = std::strong_ordering::equal,
             gt = std::strong_ordering::greater;
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  } cases[] = {
      {"v1.2", "1.2", eq},
      {"1.10", "1.9", gt},
      {"1.0", "1.0.0", lt},
      {"1.0-rc.1", "1.0-rc.2", eq},  // "0-rc" is not a number: bytes decide, and they are equal
      {"1.a", "1.b", lt},
      {"V1", "1", gt},  // only a lower-case v is dropped
      {"", "0", lt},
      {"vv1", "v1", gt},  // one v only
      {"1.007", "1.7", eq},
      {"+2", "2", eq},
      {"++2", "2", lt},  // not a number: "++2" < "2" by bytes
      {"1.18446744073709551615", "1.18446744073709551614", gt},
      {"1.18446744073709551616", "1.9", lt},  // beyond 64 bits: a text, "1" < "9"
      {"2.0", "10.0", lt},
      {"1..2", "1.0.2", lt},  // an empty part is not a number: "" < "0"
      {"1.2.3", "1.2.3", eq},
      {"1.2.3", "1.2", gt},
  };
  for (const auto& c : cases) {
    // Each row is checked in both directions, so a comparison that treats its two arguments
    // differently fails here.
    EXPECT_EQ(compare_qac_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swaps less and greater and keeps equal: the row 1.10 against 1.9 wants greater, so 1.9
    // against 1.10 must give less.
    const auto mirrored = c.want == lt ? gt : c.want == gt ? lt : eq;
    EXPECT_EQ(compare_qac_versions(c.b, c.a), mirrored) << c.b << " vs " << c.a;
  }
}

TEST(Versions, InstalledVersionPrefersQacJsonAndFallsBack) {
  TempDir tmp{"pexa-versions"};
  struct Case {
    const char* qac;       // nullptr: no file
    const char* manifest;  // nullptr: no file
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":"p","version":"1.2"})", R"({"version":"9"})", "1.2"},
      {R"({"id":"p","version":5})", R"({"version":"9"})", "9"},
      {"not json", R"({"version":"9"})", "9"},
      {nullptr, R"({"version":"0.1"})", "0.1"},
      {R"({"id":"p"})", nullptr, std::nullopt},
      {nullptr, R"(["version"])", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every row gets its own folder (p0, p1 and so on), so a row without a file cannot pick up one
    // written by an earlier row.
    const std::string id = "p" + std::to_string(n++);
    tmp.mkdir(id);
    if (c.qac) tmp.write(fs::path(id) / "qac.json", c.qac);
    if (c.manifest) tmp.write(fs::path(id) / "manifest.json", c.manifest);
    EXPECT_EQ(get_installed_version(tmp.path(), id), c.want) << id;
  }
  // A qac.json that is a folder is not read.
  tmp.mkdir("dir/qac.json");
  tmp.write("dir/manifest.json", R"({"version":"3"})");
  // The folder named qac.json counts as no file, so the lookup goes on to manifest.json and finds
  // 3.
  EXPECT_EQ(get_installed_version(tmp.path(), "dir"), "3");
  EXPECT_EQ(get_installed_version(tmp.path(), "missing"), std::nullopt);
}

// The text "true" and the number 1 do not switch a flag on. A false under one spelling does not
// hide a true under another.
TEST(SettingsFlag, OnlyBooleanTrueUnderOneOfThreeSpellings) {
  TempDir tmp{"pexa-settings-flag"};
  struct Case {
    const char* settings;  // nullptr: no file
    const char* key;
    bool want;
  } cases[] = {
      {nullptr, "allow_unsigned_qac", false},
      {"not json", "allow_unsigned_qac", false},
      {"[true]", "allow_unsigned_qac", false},
      {R"({"allow_unsigned_qac": true})", "allow_unsigned_qac", true},
      {R"({"ALLOW_UNSIGNED_QAC": true})", "allow_unsigned_qac", true},
      {R"({"allowUnsignedQac": true})", "allow_unsigned_qac", true},
      {R"({"allow_unsigned_qac": "true"})", "allow_unsigned_qac", false},
      {R"({"allow_unsigned_qac": 1})", "allow_unsigned_qac", false},
      {R"({"allow_unsigned_qac": false, "allowUnsignedQac": true})", "allow_unsigned_qac", true},
      {R"({"allowunsignedqac": true})", "allow_unsigned_qac", false},
      {R"({"allow_qac_downgrade": true})", "allow_unsigned_qac", false},
      {R"({"allowQacDowngrade": true})", "allow_qac_downgrade", true},
      {R"({"flag": true})", "flag", true},
      {R"({"FLAG": true})", "flag", true},
      {R"({"Flag": true})", "flag", false},  // one part: no camelCase form
  };
  for (const auto& c : cases) {
    // All rows share one settings.json, so the previous row's file has to go first; otherwise a
    // row without a file would read stale settings.
    fs::remove(tmp.path() / "settings.json");
    if (c.settings) tmp.write("settings.json", c.settings);
    EXPECT_EQ(settings_flag(tmp.path(), c.key), c.want)
        << (c.settings ? c.settings : "(none)") << " " << c.key;
  }
}

}  // namespace
}  // namespace pexa::packages
