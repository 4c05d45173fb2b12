// On-disk cache of compiled code (the `wasm-cache` folder).
//
// The unit is one blob of bytes per key: the caller decides what a blob holds (for example all the
// serialized core modules of one component under the component key). Each entry is named after the
// key and the engine's cache tag, so code made by another engine version or flags is never found.
// Entries are zstd frames with their content checksum, and each entry carries a MAC (HMAC-SHA256) under a
// secret of this user kept outside the folder: what the engine would run as machine code is only ever
// what this user's programs stored. A damaged, truncated, foreign or changed entry reads as a miss (and
// is removed), so the caller compiles afresh and stores the entry again. An entry is read into memory
// of its own before it is checked (a file mapped could still change, or shrink, under the reader) and
// decompressed straight into a buffer the thread keeps for the next load: compiled code runs to tens
// of megabytes, and fresh memory costs a page fault per page.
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
  // `tag` is the engine's cache tag (`Engine::get().cache_tag()`); `secret` the key of the entries' MAC
  // (`load_secret`). Nothing touches the disk here.
  CompileCache(std::filesystem::path dir, std::string tag, std::string secret);

  // The secret kept in `file` (kSecretBytes random bytes, owner-only): read when the file is sound (a
  // regular file of this user that no one else may read, of the right size), else made anew: written
  // to a temporary file created owner-only before anything is in it and then put in place whole, so a
  // reader never sees a partial secret. The error says why there is none.
  static pexa::Result<std::string> load_secret(const std::filesystem::path& file);
  static constexpr size_t kSecretBytes = 32;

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
  std::string secret_;
};

}  // namespace pexa::wasm
