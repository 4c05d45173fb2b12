#include "daemon/file_locks.hpp"

#include <array>
#include <functional>
#include <string>

namespace pexa::daemon {

std::unique_lock<std::mutex> lock_file(const std::filesystem::path& path) {
  // A fixed set of locks picked by the path's hash: bounded memory however many files are touched.
  static std::array<std::mutex, 64> locks;
  std::size_t slot = std::hash<std::string>{}(path.lexically_normal().native()) % locks.size();
  return std::unique_lock<std::mutex>(locks[slot]);
}

}  // namespace pexa::daemon
