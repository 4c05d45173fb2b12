/*
 * Runs the file calls offered to a node against a real folder tree. The fixture makes one allowed
 * folder, `in`, beside a forbidden one, `outside`, with links leading from the first into the
 * second, and puts the allowed one in the context that is passed to the calls. The tests check
 * that a path is judged by where it leads, through .. and links, and that results and errors
 * repeat it as the caller wrote it. A context without a list shows the calls with no policy
 * applied.
 */
#include "node_runtime/fs_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/files.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;

class FsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "in/sub");
    fs::create_directories(root_ / "outside");
    put("in/a.txt", "привет");
    put("outside/secret.txt", "secret");
    fs::create_directory_symlink(root_ / "outside", root_ / "in/link");
    // The target does not exist, so a write that followed this link would create a file outside.
    fs::create_symlink(root_ / "outside/new.txt", root_ / "in/dangling");
    ctx_.allowed_paths = {at("in")};
  }
  // Joining does not normalise, so any .. in `rel` reaches the call under test.
  std::string at(const std::string& rel) const { return (root_ / rel).native(); }
  void put(const std::string& rel, const std::string& bytes) {
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  std::string refused(const std::string& path) const {
    return "path '" + path + "' не разрешён в config.allowed_paths";
  }

  pexa::testing::TempDir tmp_{"pexa-fs"};
  fs::path root_;
  NodeCtx ctx_;
};

TEST_F(FsHost, ReadWriteInsideTheAllowedFolder) {
  auto r = fs_host::read(ctx_, at("in/a.txt"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "привет");

  auto w = fs_host::write(ctx_, at("in/sub/../b.txt"), "новый");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, at("in/sub/../b.txt"));  // the path as given
  EXPECT_EQ(*files::read(root_ / "in/b.txt"), "новый");

  // Truncates an existing file.
  ASSERT_TRUE(fs_host::write(ctx_, at("in/a.txt"), "x"));
  // The old text took 12 bytes; anything left of it would show after the x.
  EXPECT_EQ(*fs_host::read(ctx_, at("in/a.txt")), "x");
}

TEST_F(FsHost, NewFilesGetTheDefaultModeUnderTheUmask) {
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test. Mode 0666 without the bits of 022 is 0644.
  mode_t old = ::umask(022);
  auto w = fs_host::write(ctx_, at("in/mode.txt"), "");
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  struct stat st;
  ASSERT_EQ(::stat(at("in/mode.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FsHost, EscapesAreRefusedWithoutSideEffects) {
  for (const char* rel : {"in/../outside/secret.txt", "in/link/secret.txt", "outside/secret.txt"}) {
    std::string p = at(rel);
    auto r = fs_host::read(ctx_, p);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), refused(p));
    // The first two files and the third are one existing file, yet the answer is no: a node cannot
    // probe for names outside its folder.
    EXPECT_FALSE(fs_host::exists(ctx_, p)) << rel;
  }
  for (const char* rel : {"in/link/new.txt", "in/dangling", "in/../new.txt"}) {
    std::string p = at(rel);
    auto w = fs_host::write(ctx_, p, "escaped");
    ASSERT_FALSE(w) << rel;
    EXPECT_EQ(w.error(), refused(p));
  }
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  auto l = fs_host::list_dir(ctx_, at("in/link"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), refused(at("in/link")));
}

TEST_F(FsHost, SystemFailuresCarryThePathAsGiven) {
  auto r = fs_host::read(ctx_, at("in/missing.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fs read " + at("in/missing.txt") + ": No such file or directory (os error 2)");

  put("in/latin1.txt", "caf\xe9");
  r = fs_host::read(ctx_, at("in/latin1.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fs read " + at("in/latin1.txt") + ": stream did not contain valid UTF-8");

  // Parent folders are not created.
  auto w = fs_host::write(ctx_, at("in/no/such/file.txt"), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "fs write " + at("in/no/such/file.txt") + ": No such file or directory (os error 2)");

  auto l = fs_host::list_dir(ctx_, at("in/a.txt"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "fs list " + at("in/a.txt") + ": Not a directory (os error 20)");

  // Without a list every path passes, and a NUL never shortens a name.
  NodeCtx open;
  // Cut at the NUL, the name would be that of the existing a.txt and the read would succeed.
  r = fs_host::read(open, at("in/a.txt") + std::string("\0.bak", 5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("NUL"), std::string::npos);
}

TEST_F(FsHost, ListDirSortsByteWise) {
  fs::create_directory(root_ / "in/list");
  auto l = fs_host::list_dir(ctx_, at("in/list"));
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(l->empty());
  for (const char* name : {"b", "A", "a", "Я", "sub"}) put(std::string("in/list/") + name, "");
  put("in/list/bad\xff", "");
  l = fs_host::list_dir(ctx_, at("in/list"));
  ASSERT_TRUE(l) << l.error();
  // The order follows byte values: A is 41, a is 61, and Я starts with d0. The invalid byte ff
  // comes back as U+FFFD.
  EXPECT_EQ(*l, (std::vector<std::string>{"A", "a", "b", "bad\xEF\xBF\xBD", "sub", "Я"}));
}

TEST_F(FsHost, ExistsFollowsLinks) {
  EXPECT_TRUE(fs_host::exists(ctx_, at("in/a.txt")));
  EXPECT_TRUE(fs_host::exists(ctx_, at("in/sub")));
  EXPECT_FALSE(fs_host::exists(ctx_, at("in/nothing")));
  EXPECT_FALSE(fs_host::exists(ctx_, at("in/dangling")));
  NodeCtx open;
  // With no policy in the way, the missing target alone makes this false.
  EXPECT_FALSE(fs_host::exists(open, at("in/dangling")));
  EXPECT_TRUE(fs_host::exists(open, at("in/link/secret.txt")));
}

TEST_F(FsHost, RelativePathIsReturnedAsGiven) {
  // The allowed folder is absolute, so a relative path has to be resolved against the current
  // folder before the two can be compared. That folder is process-wide and is restored before the
  // assertions.
  fs::path old = fs::current_path();
  fs::current_path(root_);
  auto w = fs_host::write(ctx_, "in/rel.txt", "r");
  auto r = fs_host::read(ctx_, "./in/rel.txt");
  fs::current_path(old);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, "in/rel.txt");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "r");
}

}  // namespace
}  // namespace pexa::node_runtime
