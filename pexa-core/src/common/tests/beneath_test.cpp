/*
 * Runs the beneath functions against real folders and symbolic links, built in a fresh temporary
 * directory by each test that needs them. Opens are compared through one string holding either the
 * bytes read or the errno, so a table row can state success or the exact refusal. Folder creation
 * is also checked from outside the root, where a followed link would leave traces. The containment
 * check gets bare paths, with nothing set up on disk.
 */
#include "common/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using pexa::testing::slurp;
using pexa::testing::TempDir;

// Reads what an open gives, or the errno of a refused open.
std::string read_or_errno(const fs::path& root, const fs::path& rel) {
  auto fd = beneath::open(root, rel, O_RDONLY);
  if (!fd) return "errno " + std::to_string(fd.error());
  char buf[64];
  ssize_t n = ::read(*fd, buf, sizeof buf);
  ::close(*fd);
  // A failed read returns -1, which becomes an empty string here rather than a huge length.
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(Beneath, OpensPlainPathsAndRefusesEveryLinkOnTheWay) {
  TempDir tmp;
  fs::path root = tmp.mkdir("root");
  tmp.write("root/a/b/file.txt", "inside");
  tmp.write("outside/secret.txt", "secret");
  fs::create_directory_symlink(tmp.path() / "outside", root / "out");  // leads out
  // A relative target is resolved from the link's own folder, so this one means root/a.
  fs::create_directory_symlink("a", root / "alias");                   // stays inside
  fs::create_symlink("a/b/file.txt", root / "file-link");

  struct Case {
    const char* rel;
    std::string expect;
  } cases[] = {
      {"a/b/file.txt", "inside"},
      {"./a//b/./file.txt", "inside"},
      {"out/secret.txt", "errno " + std::to_string(ENOTDIR)},  // a link as a folder on the way
      {"alias/b/file.txt", "errno " + std::to_string(ENOTDIR)},
      {"file-link", "errno " + std::to_string(ELOOP)},  // a link as the last component
      {"a/../a/b/file.txt", "errno " + std::to_string(EXDEV)},
      {"/etc/hostname", "errno " + std::to_string(EXDEV)},
      {"a/missing.txt", "errno " + std::to_string(ENOENT)},
  };
  // Staying inside is not enough to be let through: "alias" and "a/../a" both end at the real file
  // and are still refused, with different errno values.
  for (const auto& c : cases) EXPECT_EQ(read_or_errno(root, c.rel), c.expect) << c.rel;

  // The empty path is the root itself.
  auto fd = beneath::open(root, "", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  ::close(*fd);
}

TEST(Beneath, CreatesMissingFoldersButNeverThroughALink) {
  TempDir tmp;
  fs::path root = tmp.mkdir("root");
  fs::path outside = tmp.mkdir("outside");
  fs::create_directory_symlink(outside, root / "out");

  ASSERT_TRUE(beneath::create_directories(root, "x/y/z"));
  EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
  ASSERT_TRUE(beneath::create_directories(root, "x/y"));  // already there

  auto through_link = beneath::create_directories(root, "out/made");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), ENOTDIR);
  // The errno alone would not show whether the folder was made before the refusal.
  EXPECT_FALSE(fs::exists(outside / "made"));

  // A new file is created below the root, and an existing link in its place is not followed.
  auto fd = beneath::open(root, "x/y/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "ok", 2), 2);
  ::close(*fd);
  EXPECT_EQ(slurp(root / "x/y/new.txt"), "ok");
  // The target must not exist yet: O_CREAT through a followed link would make planted.txt outside
  // the root, which the last check would catch.
  fs::create_symlink(outside / "planted.txt", root / "dangling");
  EXPECT_FALSE(beneath::open(root, "dangling", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

TEST(Beneath, WithinComparesWholeComponents) {
  EXPECT_TRUE(beneath::within("/data/uploads", "/data/uploads"));
  EXPECT_TRUE(beneath::within("/data/uploads/a/b", "/data/uploads"));
  EXPECT_TRUE(beneath::within("/data/uploads/a", "/data/uploads/"));
  // A bare prefix match would accept this one, since "/data/uploads2/a" starts with the characters
  // "/data/uploads".
  EXPECT_FALSE(beneath::within("/data/uploads2/a", "/data/uploads"));
  EXPECT_FALSE(beneath::within("/data", "/data/uploads"));
  EXPECT_FALSE(beneath::within("/etc/passwd", "/data/uploads"));
}

}  // namespace
}  // namespace pexa
