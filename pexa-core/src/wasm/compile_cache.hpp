// On-disk cache of compiled code (the `wasm-cache` folder).
//
// The unit is one blob of bytes per key: the caller decides what a blob holds (for example all the
// serialized core modules of one component under the component key). Each entry is named after the
// key and the engine's cache tag, so code made by another engine version or flags is never found.
// Entries are zstd-compressed and carry the SHA-256 of their content: a damaged, truncated or foreign
// entry reads as a miss (and is removed), so the caller compiles afresh and stores the entry again.
// Several processes may share one folder: entries are replaced whole by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pexa::wasm {

class CompileCache {
 public:
  // `tag` is the engine's cache tag (`Engine::get().cache_tag()`). Nothing touches the disk here.
  CompileCache(std::filesystem::path dir, std::string tag);

  // The blob stored under `key`, or nothing when absent or not sound.
  std::optional<std::vector<uint8_t>> load(std::string_view key) const;
  // Stores the blob under `key`, replacing an entry; creates the folder when missing.
  pexa::Status store(std::string_view key, std::span<const uint8_t> blob) const;

  // The entry file of `key` (whether or not it exists).
  std::filesystem::path entry_path(std::string_view key) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string tag_;
};

}  // namespace pexa::wasm
