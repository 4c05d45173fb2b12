/*
 * Answers file questions, reads and lists through POSIX calls, and deletes trees. System failures
 * become false or an error text. Deletion works through open folder descriptors, with remove_tree
 * handling the top entry and empty_dir recursing into what lies below it.
 */
#include "mcp/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace pexa::mcp {

// Any failure of stat reads as false, so a dangling link or a denied lookup looks the same as no
// file.
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_own_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

Result<std::string> read_no_follow(const fs::path& p, std::size_t max_bytes) {
  // O_NOFOLLOW refuses a link only as the last path component; links in parent folders are still
  // followed. O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(files::os_error(errno));
  auto text = files::read_regular(fd, max_bytes);
  ::close(fd);
  return text;
}

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(files::os_error(errno));
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) break;  // the end, or a read failure: what was read stands
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, dir / name, false};
    // The type from the listing saves a stat call. Some file systems report DT_UNKNOWN, and only
    // then is the entry itself examined. A link leaves own_dir false.
    if (ent->d_type == DT_DIR) {
      e.own_dir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.own_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

namespace {

// Empties the folder open as `fd` (which it takes over) without following any link.
Status empty_dir(int fd) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand since a
    // failed fdopendir does not take it over; after success closedir releases it.
    int e = errno;
    ::close(fd);
    return err(files::os_error(e));
  }
  Status outcome;
  while (true) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0 && outcome) outcome = err(files::os_error(errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Files and links go at once. For a folder unlinkat fails with EISDIR or EPERM, depending on
    // the system, which leads to the descent below.
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      // The first error is kept and the loop goes on, so as much as possible is removed.
      if (outcome) outcome = err(files::os_error(errno));
      continue;
    }
    // A folder: opened without following a link, so a link swapped in meanwhile fails here.
    int child = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (outcome) outcome = err(files::os_error(errno));
      continue;
    }
    Status s = empty_dir(child);
    if (!s && outcome) outcome = s;
    // The child must be empty by now. If emptying it failed, this fails too, but the earlier error
    // stays.
    if (::unlinkat(::dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && outcome)
      outcome = err(files::os_error(errno));
  }
  ::closedir(d);
  return outcome;
}

}  // namespace

Status remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Status{} : Status(err(files::os_error(errno)));
  if (!S_ISDIR(st.st_mode)) {
    // An entry that vanished since the lstat counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(files::os_error(errno));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(files::os_error(errno));
  Status s = empty_dir(fd);
  if (::rmdir(path.c_str()) != 0 && s) s = err(files::os_error(errno));
  return s;
}

}  // namespace pexa::mcp
