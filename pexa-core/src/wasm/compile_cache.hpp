// On-disk cache of compiled code (the `wasm-cache` folder).
//
// The unit is one blob of bytes per key: the caller decides what a blob holds (for example all the
// serialized core modules of one component under the component key). Each entry is named after the
// key and the engine's cache tag, so code made by another engine version or flags is never found.
// Entries are zstd frames with their content checksum: a damaged, truncated or foreign entry reads as a
// miss (and is removed), so the caller compiles afresh and stores the entry again. An entry is read
// from a mapping of its file and decompressed straight into a buffer the thread keeps for the next
// load: compiled code runs to tens of megabytes, and fresh memory costs a page fault per page.
// Several processes may share one folder: entries are replaced whole by a rename.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pexa::wasm {

// A loaded blob. Its buffer goes back to the thread for the next load when the blob goes.
class CacheBlob {
 public:
  CacheBlob() = default;
  CacheBlob(CacheBlob&& o) noexcept;
  CacheBlob& operator=(CacheBlob&& o) noexcept;
  CacheBlob(const CacheBlob&) = delete;
  CacheBlob& operator=(const CacheBlob&) = delete;
  ~CacheBlob();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }  // NOLINT: a blob is its bytes
  bool operator==(const std::vector<uint8_t>& other) const {
    return std::equal(bytes().begin(), bytes().end(), other.begin(), other.end());
  }

 private:
  friend std::optional<CacheBlob> parse_cache_entry(std::string_view file, std::string_view key,
                                                    std::string_view tag);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // of the mapping behind `data_`
};

class CompileCache {
 public:
  // `tag` is the engine's cache tag (`Engine::get().cache_tag()`). Nothing touches the disk here.
  CompileCache(std::filesystem::path dir, std::string tag);

  // The blob stored under `key`, or nothing when absent or not sound.
  std::optional<CacheBlob> load(std::string_view key) const;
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
