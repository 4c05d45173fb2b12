// Unpacking a ZIP file to a folder: entry names resolved safely, links never made, decompression
// bounded. The installer's unzip rules; the desktop's package import follows the same rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "zip/zip.hpp"

namespace pexa::zip {

namespace fs = std::filesystem;

// Bounds that keep a hostile archive from exhausting the disk or the time of an install. Far beyond
// any real package: packages hold node containers, canvases and documents.
struct ExtractLimits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_entry_size = kMaxEntrySize;
  std::uint64_t max_total_size = 1ull << 30;
  // The archive file itself: its entries' data at most max_total_size, and room for their headers.
  std::uint64_t max_archive_size = 2ull << 30;
};

// An entry's stored name as text: UTF-8 when it is valid UTF-8, else read as code page 437.
std::string decode_entry_name(std::string_view raw);

// The relative path that an entry name (as text) unpacks to, or none when the name is refused: it holds
// a NUL, ".." climbs above the top, a drive prefix or root follows a taken component, or nothing is left.
// Components split at "/" and "\"; a leading root or drive prefix and "." components are dropped.
std::optional<fs::path> entry_path(std::string_view name);

// What an unpack that meets a name holding a control character (other than NUL, whose entries are
// skipped) or a bidirectional format character fails with, followed by the name with those escaped.
inline constexpr std::string_view kUnsafeEntryName =
    "entry name holds a control or bidirectional format character: ";

// Unpacks every entry of the ZIP file `archive` under `target` in archive order: a name ending in "/" or
// "\" is a folder, anything else (a symbolic link included) a regular file holding the entry's bytes (a
// link's bytes are its target text). Entries with refused names are skipped; a name with a control or
// bidirectional format character fails the whole unpack (kUnsafeEntryName). Only a regular file is taken
// (opened without blocking); entries stream into their files from a private copy of it made first in
// `target`, so a file changed or truncated meanwhile cannot reach the reader. Errors carry the operating
// system's or the ZIP reader's text, "not a regular file", or name the limit that was reached.
Status extract(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {});

}  // namespace pexa::zip
