// ZIP archives read whole in memory. libarchive reads the archive and most methods (stored, deflate,
// bzip2, LZMA, XZ, zstd, PPMd); Deflate64 entries, which it refuses, go through our own decoder.
// Every entry is checked against its CRC-32, and no entry is decompressed beyond a size bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace pexa::zip {

// Bound on the decompressed size of one entry: far beyond any real component or package file, and
// small enough that a hostile archive cannot exhaust memory.
inline constexpr std::uint64_t kMaxEntrySize = 256ull << 20;

// What a name lookup that finds nothing reports.
inline constexpr const char* kNotFound = "specified file not found in archive";

// Takes decompressed bytes in order, piece by piece; a failure it returns ends the read with its text.
using Sink = std::function<Status(std::string_view)>;

// Why reading an entry failed: the bound on its decompressed size, which callers tell apart, or a text
// (the reader's, or what the sink failed with).
struct ReadError {
  enum class Kind { TooLarge, Other };
  Kind kind = Kind::Other;
  std::uint64_t limit = 0;  // the bound, for TooLarge
  std::string text;         // for Other

  static ReadError too_large(std::uint64_t limit) { return {Kind::TooLarge, limit, {}}; }
  static ReadError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  // TooLarge: "decompressed size exceeds the limit of {limit} bytes".
  std::string message() const;
};

struct Entry {
  enum class Type { File, Directory, Symlink, Other };
  std::string name;  // UTF-8 as stored or converted by the reader; other names as their raw bytes
  Type type = Type::File;
  std::uint64_t size = 0;   // decompressed size as the headers state it (0 when they do not)
  std::size_t index = 0;    // position in entries()
  std::string link_target;  // a Symlink's target (its stored data), as the reader gives it
};

class Archive {
 public:
  // Reads the archive's directory. `bytes` must outlive the Archive. The error is the reader's text.
  static Result<Archive> open(std::string_view bytes);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::vector<Entry>& entries() const;
  // The first entry whose name is exactly `name` (no folder prefix stripped, no case folding).
  const Entry* find(std::string_view name) const;
  // Why the entry cannot be opened at all (encrypted, or a method none of our decoders knows),
  // before any reading; nothing when it can.
  std::optional<std::string> open_error(const Entry& entry) const;
  // The whole decompressed content, CRC-32 checked. Reading entries in order is cheapest.
  // Not safe to call from several threads at once on one Archive.
  Result<std::string> read(const Entry& entry, std::uint64_t limit = kMaxEntrySize);
  // The same content handed to `sink` in pieces, never held whole; the CRC-32 is checked after the
  // last piece, so a sink may have taken bytes of an entry that then fails.
  Result<void, ReadError> read_to(const Entry& entry, const Sink& sink, std::uint64_t limit = kMaxEntrySize);

 private:
  struct Impl;
  explicit Archive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where a ZIP file's end-of-central-directory record says its central directory lies.
struct EndRecord {
  std::uint64_t at = 0;  // file offset of the end record
  std::uint64_t count = 0, cd_offset = 0, cd_size = 0;
};
// How far from a file's end its end record may begin: the record and the longest comment, with a ZIP64
// locator and record before them.
inline constexpr std::size_t kEndRecordReach = 22 + 65535;
inline constexpr std::size_t kEndRecordTail = kEndRecordReach + 20 + 56;
// The end record in `tail`, a file's last bytes (from file offset `tail_at`): the last one, searched
// from the end, whose central directory lies before it. None: the file is no ZIP archive.
std::optional<EndRecord> end_record(std::string_view tail, std::uint64_t tail_at);

// CRC-32 as ZIP uses it (ISO-HDLC); `crc` continues an earlier value.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// Raw Deflate64 ("enhanced deflate", ZIP method 9) to bytes; fails beyond `limit` output bytes.
Result<std::string> inflate64(std::string_view raw, std::uint64_t limit = kMaxEntrySize);
Result<void, ReadError> inflate64_to(std::string_view raw, const Sink& sink,
                                     std::uint64_t limit = kMaxEntrySize);

// Writing, for tooling and tests only: the system itself never writes archives.
enum class Method { Stored, Deflate };
struct NewEntry {
  std::string name;
  std::string data;
};
Result<std::string> write(const std::vector<NewEntry>& entries, Method method);

}  // namespace pexa::zip
