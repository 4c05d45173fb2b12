// Permission bits in tests: a file-creation mask held for a while, and the mode a path has.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace pexa::testing {

// Sets the process's file-creation mask for the life of the object (children started meanwhile
// inherit it) and puts the old one back afterwards.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the entry itself at `p` (a link is not followed); -1 when there is none.
inline int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace pexa::testing
