// Resolving a path for the sandbox in one pass that the operation then acts on: the path is walked
// from the root one component at a time, each an openat of one name with O_NOFOLLOW, symbolic links
// followed by hand. The folder that holds the last component stays open, so that the operation reaches
// exactly what was checked, whatever is renamed or relinked meanwhile; the walk is linear in the
// length of the path.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace pexa::node_runtime {

struct WalkedPath {
  // The folder holding `name`, open; empty when a folder on the way is missing (see `missing`).
  UniqueFd dir;
  // The last component, never a symbolic link (unless it changed after the walk, which the operation's
  // O_NOFOLLOW then refuses); empty when the path names the root.
  std::string name;
  // The canonical path as text: links resolved, "." and ".." removed, a missing tail appended.
  std::string text;
  // The system's error for the folder on the way that could not be entered (ENOENT, ENOTDIR, EACCES).
  int missing = 0;
};

// Walks `path` (relative paths from the current folder). Fails, with a short reason, where the path
// cannot be confined: a ".." below a missing folder, a symbolic link that leads nowhere or loops, a
// folder that moved while it was walked, a NUL byte.
Result<WalkedPath> walk_path(std::string_view path);

// Whether the canonical path `path` is `root` or lies inside it, compared by components.
bool path_inside(std::string_view path, std::string_view root);

}  // namespace pexa::node_runtime
