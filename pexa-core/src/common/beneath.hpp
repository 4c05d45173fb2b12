// Opening files below a root folder without following any symbolic link on the way, so that a link
// swapped in after a path was checked cannot lead the open outside the root: the open fails instead.
// Callers resolve links first (canonical paths), check that the result lies inside the root, and
// then open the resolved path relative to the root with these calls.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/result.hpp"

namespace pexa::beneath {

namespace fs = std::filesystem;

// Opens `root`/`rel` with `flags` (O_NOFOLLOW and O_CLOEXEC are added) and `mode`. `rel` is relative,
// with no ".." component ("." and empty components are skipped; an empty `rel` opens the root
// itself). No component of `rel` may be a symbolic link. The error is the errno value.
Result<int, int> open(const fs::path& root, const fs::path& rel, int flags, mode_t mode = 0);

// Creates the folders of `rel` below `root` that are missing (mode 0777 before the umask), never
// through a symbolic link.
Result<void, int> create_directories(const fs::path& root, const fs::path& rel);

// True when `path` is `root` or lies below it, compared component by component.
bool within(const fs::path& path, const fs::path& root);

}  // namespace pexa::beneath
