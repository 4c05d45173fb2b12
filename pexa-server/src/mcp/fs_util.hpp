// Small file-system questions asked everywhere in the catalog, answered without exceptions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pexa::mcp {

namespace fs = std::filesystem;

// Both follow symbolic links.
bool is_file(const fs::path& p);
bool is_dir(const fs::path& p);
// Anything at the path, a dangling link included.
bool exists_no_follow(const fs::path& p);
// A folder itself (not a link to one) that belongs to this process's user.
bool is_own_dir(const fs::path& p);
// A regular file itself (not a link to one), at most `max_bytes`, read whole without waiting on a FIFO.
// Errors as files::read_regular words them; a link fails with the system's text.
Result<std::string> read_no_follow(const fs::path& p, std::size_t max_bytes);

struct DirEntry {
  std::string name;
  fs::path path;
  bool own_dir = false;  // the entry itself is a folder (a link to one is not)
};

// Entries in the order the listing yields them; unreadable entries are left out. The error is the
// operating system's text.
Result<std::vector<DirEntry>> list_dir(const fs::path& dir);

// Removes a file or folder tree without ever following a symbolic link: a link is removed, never
// what it points to. A path that does not exist is no failure.
Status remove_tree(const fs::path& path);

}  // namespace pexa::mcp
