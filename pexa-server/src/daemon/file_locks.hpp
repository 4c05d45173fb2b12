// Serializes the daemon's read-modify-write updates of one file (settings, activities, statistics, a
// chat session): writers of the same path take turns, writers of different files rarely meet.
#pragma once

#include <filesystem>
#include <mutex>

namespace pexa::daemon {

// Held while one update of `path` reads, changes and replaces the file. Never hold two at once.
[[nodiscard]] std::unique_lock<std::mutex> lock_file(const std::filesystem::path& path);
// The same lock if it is free at once; owns_lock() tells.
[[nodiscard]] std::unique_lock<std::mutex> try_lock_file(const std::filesystem::path& path);

}  // namespace pexa::daemon
