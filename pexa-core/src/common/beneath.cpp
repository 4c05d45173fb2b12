/*
 * Walks a relative path from a root folder one name at a time, each step opened relative to the
 * descriptor of the folder before it. One folder descriptor is held at a time and closed once the
 * next step has been tried. Both walks share the same splitting of the path and the same folder
 * open, and both report plain errno values.
 */
#include "common/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pexa::beneath {

namespace {

// The names to walk, or EXDEV for a path that is absolute or climbs with "..".
Result<std::vector<std::string>, int> components(const fs::path& rel) {
  if (rel.is_absolute()) return err(EXDEV);
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return err(EXDEV);
    parts.push_back(s);
  }
  return parts;
}

int open_dir(int at, const char* name) {
  // O_DIRECTORY matters beside O_PATH and O_NOFOLLOW: without it a symbolic link would be opened
  // as itself instead of failing.
  return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

Result<int, int> open(const fs::path& root, const fs::path& rel, int flags, mode_t mode) {
  auto parts = components(rel);
  if (!parts) return err(parts.error());
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(errno);
  const std::vector<std::string>& names = *parts;
  // For "a/b/c" this loop steps through a and b; c is opened below with the caller's flags.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = open_dir(dir, names[i].c_str());
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(dir);
    if (next < 0) return err(e);
    dir = next;
  }
  const char* last = names.empty() ? "." : names.back().c_str();
  int fd = ::openat(dir, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dir);
  if (fd < 0) return err(e);
  return fd;
}

Result<void, int> create_directories(const fs::path& root, const fs::path& rel) {
  auto parts = components(rel);
  if (!parts) return err(parts.error());
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(errno);
  for (const std::string& name : *parts) {
    int next = open_dir(dir, name.c_str());
    if (next < 0 && errno == ENOENT) {
      // EEXIST means another process made it meanwhile; the second open decides whether it is a
      // real folder.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        int e = errno;
        ::close(dir);
        return err(e);
      }
      next = open_dir(dir, name.c_str());
    }
    int e = errno;
    ::close(dir);
    if (next < 0) return err(e);
    dir = next;
  }
  ::close(dir);
  return {};
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    // Whole names are compared, so /srv/ab does not lie within /srv/a.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace pexa::beneath
