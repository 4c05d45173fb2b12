#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/testing/child_io.hpp"
#include "common/testing/file_modes.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa {
namespace {

namespace fs = std::filesystem;

using pexa::testing::slurp;
using pexa::testing::TempDir;
using pexa::testing::write_file;

TEST(Files, ReplaceSwapsWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  ASSERT_TRUE(files::replace(target, "old"));
  ASSERT_TRUE(files::replace(target, "new"));
  EXPECT_EQ(*files::read(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A failed replacement tells its step, leaves the target as it was and no temporary file beside it.
TEST(Files, AFailedReplacementTellsItsStep) {
  TempDir dir;
  dir.write("busy/inner", "x");  // a folder that no file is renamed over
  const struct {
    fs::path target;
    bool renaming;
  } cases[] = {
      {dir.path() / "missing" / "settings.json", false},
      {dir.path() / "busy", true},
  };
  for (const auto& c : cases) {
    auto replaced = files::replace_by_step(c.target, "new");
    ASSERT_FALSE(replaced) << c.target;
    EXPECT_EQ(replaced.error().renaming, c.renaming) << c.target;
    EXPECT_FALSE(replaced.error().text.empty()) << c.target;
    EXPECT_EQ(files::replace(c.target, "new").error(), replaced.error().text) << c.target;
  }
  EXPECT_EQ(slurp(dir.path() / "busy/inner"), "x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"busy"});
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

// What a temporary file's name tells the start-up that removes those a killed rewrite left.
TEST(Files, TemporaryNamesTellTheFileAndTheProcess) {
  const fs::path tmp = files::temporary_beside(fs::path("/d") / "settings.json");
  EXPECT_EQ(tmp.parent_path(), "/d");
  const std::string name = tmp.filename();
  auto told = files::temporary_name(name);
  ASSERT_TRUE(told) << tmp;
  EXPECT_EQ(told->target, "settings.json");
  EXPECT_EQ(told->pid, ::getpid());
  auto session = files::temporary_name("s1700000000-1f-2a.4242-17.tmp");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target, "s1700000000-1f-2a");
  EXPECT_EQ(session->pid, 4242);
  for (const char* other :
       {"settings.json.tmp", "notes.tmp", ".12-3.tmp", "a.12x-3.tmp", "a.-3.tmp", "a.12-.tmp", "a.12-3.tmp~",
        "a.12-3.TMP", "a.0-3.tmp", "a.1234567890-3.tmp", "a.12.3.tmp", "a12-3.tmp"})
    EXPECT_FALSE(files::temporary_name(other)) << other;
}

TEST(Files, OwnerOnlyFilesAreCreatedWithMode0600) {
  TempDir dir;
  fs::path target = dir.path() / "mcp_token";
  ASSERT_TRUE(files::write_in_place(target, "secret", files::Access::owner_only));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each write gives the file the mode its access asks for, whatever the umask: an owner-only file is
// 0600 (one found wider narrowed), a kept file keeps the mode of the file it replaces.
TEST(Files, WritesGiveTheModeTheirAccessAsksForWhateverTheUmask) {
  using files::Access;
  const struct Case {
    const char* name;
    bool in_place;  // write_in_place, else replace
    Access access;
    mode_t umask;
    int before;  // the mode of the file found there; -1: none
    int after;
  } cases[] = {
      {"private new", false, Access::owner_only, 022, -1, 0600},
      {"private found wider", false, Access::owner_only, 022, 0644, 0600},
      {"private with a mask that takes the owner's bits", false, Access::owner_only, 0277, 0644, 0600},
      {"kept new", false, Access::keep, 022, -1, 0644},
      {"kept new under a narrow mask", false, Access::keep, 077, -1, 0600},
      {"kept group-readable", false, Access::keep, 022, 0640, 0640},
      {"kept narrow under an open mask", false, Access::keep, 0, 0600, 0600},
      {"private in place found wider", true, Access::owner_only, 022, 0644, 0600},
      {"kept in place", true, Access::keep, 0, 0640, 0640},
      {"kept in place new", true, Access::keep, 022, -1, 0644},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    if (c.before >= 0) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    {
      pexa::testing::ScopedUmask mask(c.umask);
      Status written = c.in_place ? files::write_in_place(target, "new", c.access)
                                  : files::replace(target, "new", c.access);
      ASSERT_TRUE(written) << c.name << ": " << written.error();
    }
    EXPECT_EQ(pexa::testing::mode_of(target), c.after) << c.name;
    EXPECT_EQ(slurp(target), "new") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

// Folders for the user's files: made 0700 whatever the umask, narrowed when found wider below the base;
// the base and what lies above it are made 0700 when missing and left alone otherwise.
TEST(Files, PrivateFoldersAreMadeOrNarrowedTo0700) {
  pexa::testing::ScopedUmask mask(022);
  using pexa::testing::mode_of;
  TempDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);

  // Nothing there: every folder made is 0700, even under a mask that takes the owner's bits.
  {
    pexa::testing::ScopedUmask narrow(0277);
    ASSERT_TRUE(files::make_private_dirs(d / "a" / "data", "chats/p/c"));
  }
  for (const char* made : {"a", "a/data", "a/data/chats", "a/data/chats/p", "a/data/chats/p/c"})
    EXPECT_EQ(mode_of(d / made), 0700) << made;
  EXPECT_EQ(mode_of(d), 0755) << "the folder above was there already";

  // Found wider: below the base narrowed, the base itself left as it is; a link is followed, never changed.
  for (const char* wide : {"b/data/stats", "b/elsewhere"}) {
    fs::create_directories(d / wide);
    ASSERT_EQ(::chmod((d / wide).c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod((d / "b/data").c_str(), 0755), 0);
  fs::create_directory_symlink(d / "b/elsewhere", d / "b/data/linked");
  ASSERT_TRUE(files::make_private_dirs(d / "b/data", "stats"));
  ASSERT_TRUE(files::make_private_dirs(d / "b/data", "linked/x"));
  ASSERT_TRUE(files::make_private_dirs(d / "b/data", {}));
  EXPECT_EQ(mode_of(d / "b/data"), 0755);
  EXPECT_EQ(mode_of(d / "b/data/stats"), 0700);
  EXPECT_EQ(mode_of(d / "b/elsewhere"), 0755);
  EXPECT_EQ(mode_of(d / "b/elsewhere/x"), 0700);

  // Only the base missing: made 0700.
  ASSERT_TRUE(files::make_private_dirs(d / "c", {}));
  EXPECT_EQ(mode_of(d / "c"), 0700);

  // Something other than a folder in the way.
  write_file(d / "b/data/uploads", "a file");
  auto blocked = files::make_private_dirs(d / "b/data", "uploads");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_EQ(files::make_private_dirs(d / "b/data/uploads", "x").error(), "Not a directory (os error 20)");
}

TEST(Files, ReadErrorCarriesTheOperatingSystemText) {
  auto r = files::read("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Files read whole are regular files within the bound, opened without blocking: a FIFO answers at once,
// and a file over the bound is refused before it is read (sparse here: the disk holds none of it).
TEST(Files, ReadersTakeRegularFilesWithinTheBoundOnly) {
  TempDir dir;
  const fs::path fifo = dir.path() / "qac.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir.path() / "huge";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(files::kMaxReadBytes) + 1), 0);
    ::close(fd);
  }
  write_file(dir.path() / "ok.json", "{}");

  EXPECT_EQ(files::read(fifo).error(), "not a regular file");
  EXPECT_EQ(files::read(huge).error(), "file is larger than 268435456 bytes");
  EXPECT_EQ(files::read(dir.path()).error(), "Is a directory (os error 21)");
  EXPECT_EQ(*files::read(dir.path() / "ok.json"), "{}");
  EXPECT_EQ(files::read_errno(fifo).error(), files::kNotRegular);
  EXPECT_EQ(files::read_errno(huge).error(), EFBIG);
  EXPECT_EQ(files::read_errno(dir.path()).error(), EISDIR);
  EXPECT_EQ(files::read_errno(dir.path() / "none").error(), ENOENT);
  EXPECT_EQ(files::read_beneath(dir.path(), "qac.json").error(), files::kNotRegular);
  EXPECT_EQ(files::read_beneath(dir.path(), "huge").error(), EFBIG);
  EXPECT_EQ(files::read_beneath(dir.path(), "").error(), files::kNotRegular);
  EXPECT_EQ(*files::read_beneath(dir.path(), "ok.json"), "{}");
  // Files whose stated size is 0 are read to their end.
  auto status = files::read("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);

  // Written in place without waiting for a reader of the FIFO.
  EXPECT_FALSE(files::write_in_place(fifo, "x"));
  EXPECT_FALSE(files::write_in_place(fifo, "x", files::Access::owner_only));
}

TEST(Files, OpenBeneathStaysInsideTheFolder) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write_file(root / "a/file.txt", "inside");
  write_file(tmp.path() / "outside.txt", "outside");
  fs::create_symlink("a/file.txt", root / "inside_link");
  fs::create_symlink("../a/file.txt", root / "a/up_and_back");
  fs::create_symlink(tmp.path() / "outside.txt", root / "absolute_link");
  fs::create_symlink("../outside.txt", root / "relative_link");
  fs::create_symlink(tmp.path(), root / "dir_link");
  struct Case {
    const char* rel;
    int error;  // 0: opens, and reads "inside"
  } cases[] = {
      {"a/file.txt", 0},
      {"inside_link", 0},
      {"a/up_and_back", 0},
      {"a/../a/file.txt", 0},
      {"absolute_link", EXDEV},
      {"relative_link", EXDEV},
      {"dir_link/outside.txt", EXDEV},
      {"../outside.txt", EXDEV},
      {"/etc/hostname", EXDEV},
      {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = files::open_beneath(root, c.rel, O_RDONLY);
    if (c.error == 0) {
      ASSERT_TRUE(fd) << c.rel << ": " << files::os_error(fd.error());
      EXPECT_EQ(*files::read_all(fd->get()), "inside") << c.rel;
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(fd.error(), c.error) << c.rel;
    }
  }
  EXPECT_TRUE(files::open_beneath(root, "a", O_PATH));  // O_PATH opens folders too
  EXPECT_TRUE(files::open_beneath(root, "", O_RDONLY | O_DIRECTORY));  // the folder itself
}

TEST(Files, FoldersAndNewFilesAreMadeBeneathTheRootOnly) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(root / "in");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink("in", root / "alias");

  ASSERT_TRUE(files::create_directories_beneath(root, "x/y/z"));
  EXPECT_TRUE(fs::is_directory(root / "x/y/z"));
  ASSERT_TRUE(files::create_directories_beneath(root, "x/y"));        // already there
  ASSERT_TRUE(files::create_directories_beneath(root, "alias/new"));  // a link that stays inside
  EXPECT_TRUE(fs::is_directory(root / "in/new"));
  auto through = files::create_directories_beneath(root, "out/made");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), EXDEV);
  EXPECT_FALSE(fs::exists(outside / "made"));

  // A created file gets the mode asked for (before the umask); a link leading out is not followed.
  mode_t old_mask = ::umask(022);
  auto fd = files::open_beneath(root, "x/y/new.txt", O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ::umask(old_mask);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(files::write_all(fd->get(), "ok"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "x/y/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::create_symlink(outside / "planted.txt", root / "dangling");
  EXPECT_FALSE(files::open_beneath(root, "dangling", O_WRONLY | O_CREAT | O_TRUNC, 0644));
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
}

TEST(Files, WithinComparesWholeComponents) {
  EXPECT_TRUE(files::within("/data/uploads", "/data/uploads"));
  EXPECT_TRUE(files::within("/data/uploads/a/b", "/data/uploads"));
  EXPECT_TRUE(files::within("/data/uploads/a", "/data/uploads/"));
  EXPECT_FALSE(files::within("/data/uploads2/a", "/data/uploads"));
  EXPECT_FALSE(files::within("/data", "/data/uploads"));
  EXPECT_FALSE(files::within("/etc/passwd", "/data/uploads"));
}

TEST(Files, RemoveTreeRemovesLinksNotTheirTargets) {
  TempDir tmp;
  tmp.write("target/inner/file", "x");
  tmp.write("tree/a/b/c.txt", "y");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "tree/a/dirlink");
  fs::create_symlink(tmp.path() / "target/inner/file", tmp.path() / "tree/filelink");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "toplink");
  ASSERT_TRUE(files::remove_tree(tmp.path() / "tree"));
  EXPECT_FALSE(fs::exists(tmp.path() / "tree"));
  ASSERT_TRUE(files::remove_tree(tmp.path() / "toplink"));
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "toplink"));
  EXPECT_EQ(slurp(tmp.path() / "target/inner/file"), "x");
  EXPECT_TRUE(files::remove_tree(tmp.path() / "never-was"));
}

// A folder the system moves things into is made when missing and taken only when it is a folder of
// this user itself: a link in its place, to a folder or to nothing, is left as it is.
TEST(Files, OwnFoldersAreMadeOrFoundNeverReachedThroughALink) {
  TempDir tmp;
  tmp.write("elsewhere/kept", "x");
  tmp.write("file", "f");
  fs::create_directories(tmp.path() / "folder");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  const struct {
    const char* name;
    std::optional<std::string> refusal;
  } cases[] = {
      {"folder", std::nullopt},
      {"new", std::nullopt},
      {"new/with/parents", std::nullopt},
      {"file", "Not a directory (os error 20)"},
      {"link", "Not a directory (os error 20)"},
      {"dangling", "Not a directory (os error 20)"},
  };
  const auto outside = pexa::testing::tree(tmp.path() / "elsewhere");
  for (const auto& c : cases) {
    Status made = files::make_own_dir(tmp.path() / c.name);
    EXPECT_EQ(made.ok(), !c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(made.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(files::is_own_dir(tmp.path() / c.name)) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "dangling"));
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  EXPECT_EQ(pexa::testing::tree(tmp.path() / "elsewhere"), outside);
}

// A listing tells each entry's own kind, a link's never being what it names, by a path as by an open
// folder; the open folder is listed whole each time, whatever was read of it before.
TEST(Files, ListingsTellEntriesThemselves) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  tmp.write("d/file", "x");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "file", dir / "file-link");
  fs::create_directory_symlink(dir / "sub", dir / "sub-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Kind {
    bool own_dir, regular;
    bool operator==(const Kind&) const = default;
  };
  const std::map<std::string, Kind> expected = {
      {"file", {false, true}},      {"sub", {true, false}},  {"file-link", {false, false}},
      {"sub-link", {false, false}}, {"fifo", {false, false}},
  };
  auto kinds = [](const std::vector<files::DirEntry>& entries, const fs::path& below) {
    std::map<std::string, Kind> out;
    for (const files::DirEntry& e : entries) {
      EXPECT_EQ(e.path, below / e.name);
      out[e.name] = {e.own_dir, e.regular};
    }
    return out;
  };

  auto by_path = files::list_dir(dir);
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(kinds(*by_path, dir), expected);

  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (int round = 0; round < 2; ++round) {
    auto by_fd = files::list_dir(fd.get());
    ASSERT_TRUE(by_fd) << by_fd.error();
    EXPECT_EQ(kinds(*by_fd, {}), expected) << round;
  }
  EXPECT_FALSE(files::list_dir(tmp.path() / "none"));
  EXPECT_FALSE(files::list_dir(-1));
}

}  // namespace
}  // namespace pexa
