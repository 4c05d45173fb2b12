#include "daemon/file_locks.hpp"

#include <array>
#include <functional>
#include <string>

namespace pexa::daemon {

namespace {

std::mutex& lock_of(const std::filesystem::path& path) {
  // A fixed set of locks picked by the path's hash: bounded memory however many files are touched.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path.lexically_normal().native()) % locks.size()];
}

}  // namespace

std::unique_lock<std::mutex> lock_file(const std::filesystem::path& path) {
  return std::unique_lock<std::mutex>(lock_of(path));
}

std::unique_lock<std::mutex> try_lock_file(const std::filesystem::path& path) {
  return std::unique_lock<std::mutex>(lock_of(path), std::try_to_lock);
}

}  // namespace pexa::daemon
