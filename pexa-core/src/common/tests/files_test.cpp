#include "common/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/names.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa {
namespace {

namespace fs = std::filesystem;

using pexa::testing::TempDir;

TEST(Files, ReplaceSwapsWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  ASSERT_TRUE(files::replace(target, "old"));
  ASSERT_TRUE(files::replace(target, "new"));
  EXPECT_EQ(*files::read(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, ConcurrentReplacesNeverShareATemporary) {
  TempDir dir;
  fs::path target = dir.path() / "manifest.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(files::replace(target, std::string(1000, char('a' + t))));
    });
  for (auto& w : writers) w.join();
  std::string content = *files::read(target);
  EXPECT_EQ(content.size(), 1000u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(Files, OwnerOnlyFilesAreCreatedWithMode0600) {
  TempDir dir;
  fs::path target = dir.path() / "mcp_token";
  ASSERT_TRUE(files::write_in_place(target, "secret", true));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, ReadErrorCarriesTheOperatingSystemText) {
  auto r = files::read("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Names, SegmentRule) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"  pkg-1 ", "pkg-1"}, {"a.b", "a.b"},     {"", std::nullopt},       {"   ", std::nullopt},
      {".", std::nullopt},   {"..", std::nullopt}, {"a..b", std::nullopt}, {"a/b", std::nullopt},
      {"a\\b", std::nullopt}, {"ж", "ж"},
  };
  for (const auto& c : cases) EXPECT_EQ(names::segment(c.in), c.out) << c.in;
  EXPECT_TRUE(names::segment(std::string(128, 'x')));
  EXPECT_FALSE(names::segment(std::string(129, 'x')));
  std::string cyr;
  for (int i = 0; i < 128; ++i) cyr += "ж";  // 128 characters, 256 bytes
  EXPECT_TRUE(names::segment(cyr));
}

}  // namespace
}  // namespace pexa
