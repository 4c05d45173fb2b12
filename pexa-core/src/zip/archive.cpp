/*
 * Reads ZIP archives from bytes in memory: libarchive lists and decodes the entries, while a
 * separate parse of the central directory supplies flags, methods and raw positions. Opening walks
 * the headers once to build the entry list and drops that reader. The first read through
 * libarchive creates another and keeps it, so reading in index order moves forward through the
 * archive, while going back starts again. Deflate64 entries skip libarchive and are inflated
 * straight from the input. The input bytes are borrowed, so they must outlive the archive object.
 */
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/c_handle.hpp"
#include "common/memory.hpp"
#include "zip/zip.hpp"

namespace pexa::zip {

namespace {

// libarchive converts UTF-8 names through the current locale and, under "C", refuses non-ASCII
// ones; this thread reads names as UTF-8 while it works inside libarchive.
class Utf8Names {
 public:
  Utf8Names() {
    // Created once and kept for the life of the process. If the locale cannot be made, old_ stays
    // null and both constructor and destructor leave the thread's locale alone.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) old_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (old_) uselocale(old_);
  }
  // A copy would restore the old locale a second time, possibly while another guard is still
  // active.
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

using Reader = CHandle<archive, archive_read_free>;

std::string error_of(archive* a, const char* fallback) {
  const char* e = archive_error_string(a);
  return e && *e ? e : fallback;
}

Err<ReadError> failed(std::string text) { return err(ReadError::other(std::move(text))); }

// What libarchive does not tell: the method and the raw data of each entry, from the central
// directory. Only Deflate64 entries are read this way.
struct RawEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t local_offset = 0;
};

constexpr std::uint16_t kDeflate64 = 9;

// Reads n little-endian bytes, at most 8, starting from the last: 50 4b 05 06 gives 0x06054b50.
// There is no bounds check, so callers must first make sure that at + n lies within b.
std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

std::string ReadError::message() const {
  if (kind == Kind::TooLarge)
    return "decompressed size exceeds the limit of " + std::to_string(limit) + " bytes";
  return text;
}

// Finds the end record by scanning backwards, because a comment of varying length may follow it.
// That comment can itself contain the signature, so a match counts only if its figures are
// plausible. tail_at is the archive offset of the first byte of tail, which makes the returned
// position absolute.
std::optional<EndRecord> end_record(std::string_view tail, std::uint64_t tail_at) {
  if (tail.size() < 22) return std::nullopt;
  const std::size_t stop = tail.size() > kEndRecordReach ? tail.size() - kEndRecordReach : 0;
  // The decrement happens inside the test, so i runs from size - 22 down to stop inclusive and
  // cannot wrap when stop is 0.
  for (std::size_t i = tail.size() - 22 + 1; i-- > stop;) {
    if (le(tail, i, 4) != 0x06054b50) continue;
    EndRecord r;
    r.at = tail_at + i;
    r.count = le(tail, i + 10, 2);
    r.cd_size = le(tail, i + 12, 4);
    r.cd_offset = le(tail, i + 16, 4);
    // A saturated field means the real figure is in the ZIP64 record, so without a locator such a
    // candidate is rejected below.
    const bool deferred = r.count == 0xFFFF || r.cd_size == 0xFFFFFFFF || r.cd_offset == 0xFFFFFFFF;
    if (i >= 20 && le(tail, i - 20, 4) == 0x07064b50) {
      // A ZIP64 locator: the ZIP64 record holds the figures, when it lies within these bytes.
      const std::uint64_t z = le(tail, i - 20 + 8, 8);
      // z is an archive offset, so it is compared with tail_at before the subtraction, which would
      // otherwise wrap. The 56 bytes read from there must end before the locator begins.
      if (z >= tail_at && z - tail_at + 56 <= i - 20 && le(tail, z - tail_at, 4) == 0x06064b50) {
        r.count = le(tail, z - tail_at + 32, 8);
        r.cd_size = le(tail, z - tail_at + 40, 8);
        r.cd_offset = le(tail, z - tail_at + 48, 8);
        if (r.cd_offset <= z && r.cd_size <= z - r.cd_offset) return r;
        // A directory that would run past its own ZIP64 record is impossible, so this match is
        // dropped and the scan goes on towards the front.
        continue;
      }
      return r;
    }
    // The directory has to end at or before this record. With the record at 1000 and an offset of
    // 900, a size of 100 is accepted and 101 is not. Subtracting, instead of adding offset and
    // size, avoids overflow.
    if (!deferred && r.cd_offset <= r.at && r.cd_size <= r.at - r.cd_offset) return r;
  }
  return std::nullopt;
}

namespace {

// Maps entry names to their raw records. It reports no errors: without an end record the map is
// empty, and a damaged record ends the walk with the earlier ones kept.
std::unordered_map<std::string, RawEntry> central_directory(std::string_view b) {
  std::unordered_map<std::string, RawEntry> out;
  const auto end = end_record(b, 0);
  if (!end) return out;
  const std::uint64_t count = end->count, offset = end->cd_offset;
  std::size_t p = offset;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (p + 46 > b.size() || le(b, p, 4) != 0x02014b50) break;
    RawEntry e;
    e.flags = static_cast<std::uint16_t>(le(b, p + 8, 2));
    e.method = static_cast<std::uint16_t>(le(b, p + 10, 2));
    e.crc = static_cast<std::uint32_t>(le(b, p + 16, 4));
    e.compressed = le(b, p + 20, 4);
    std::uint64_t uncompressed = le(b, p + 24, 4);
    std::size_t name_len = le(b, p + 28, 2), extra_len = le(b, p + 30, 2), comment_len = le(b, p + 32, 2);
    e.local_offset = le(b, p + 42, 4);
    if (p + 46 + name_len + extra_len > b.size()) break;
    std::string name(b.substr(p + 46, name_len));
    // ZIP64 sizes and offset, each present only when its 32-bit field is saturated.
    std::string_view extra = b.substr(p + 46 + name_len, extra_len);
    for (std::size_t x = 0; x + 4 <= extra.size();) {
      std::size_t id = le(extra, x, 2), len = le(extra, x + 2, 2);
      if (x + 4 + len > extra.size()) break;
      if (id == 1) {
        std::size_t q = x + 4, end = x + 4 + len;
        // The order of this list matters, since values are stored without tags. If only the
        // compressed size and the offset are saturated, the first 8 bytes go to the former and the
        // next 8 to the latter. The uncompressed size is listed just so that its value is stepped
        // over when present.
        for (std::uint64_t* field : {&uncompressed, &e.compressed, &e.local_offset}) {
          if (*field != 0xFFFFFFFF) continue;
          if (q + 8 > end) break;
          *field = le(extra, q, 8);
          q += 8;
        }
      }
      x += 4 + len;
    }
    // For a repeated name, emplace keeps the first record.
    out.emplace(std::move(name), e);
    p += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// Inflates one entry from the raw bytes into the sink. The checksum is known only at the end, so
// the sink may already have received the whole content when an error is returned.
Result<void, ReadError> read_deflate64(std::string_view b, const RawEntry& e, const Sink& sink,
                                       std::uint64_t limit) {
  if (e.flags & 1) return failed("encrypted entries are not supported");
  std::size_t h = e.local_offset;
  if (h + 30 > b.size() || le(b, h, 4) != 0x04034b50) return failed("invalid local file header");
  // Name and extra lengths come from the local header, as they can differ from those in the
  // central directory. With a header at 100, a 5-byte name and no extra field, the data starts at
  // 135.
  std::size_t data = h + 30 + le(b, h + 26, 2) + le(b, h + 28, 2);
  if (data > b.size() || e.compressed > b.size() - data) return failed("truncated entry data");
  std::uint32_t crc = 0;
  Sink checked = [&](std::string_view piece) {
    crc = crc32(piece, crc);
    return sink(piece);
  };
  if (auto s = inflate64_to(b.substr(data, e.compressed), checked, limit); !s) return s;
  if (crc != e.crc) {
    char text[64];
    std::snprintf(text, sizeof text, "ZIP bad CRC: 0x%x should be 0x%x", crc, e.crc);
    return failed(text);
  }
  return {};
}

// The reader does not copy the bytes, so they must stay in place as long as it is used. ZIP is the
// only format enabled, so other archive kinds fail.
Result<Reader> open_reader(std::string_view bytes) {
  Reader a(archive_read_new());
  if (!a) return err("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return err(error_of(a.get(), "cannot open archive"));
  return a;
}

}  // namespace

struct Archive::Impl {
  std::string_view bytes;
  std::vector<Entry> entries;
  // Keyed by the full name, including any NUL.
  std::unordered_map<std::string, RawEntry> raw;
  Reader reader;              // positioned at entry `next - 1`'s data, or before entry `next`
  std::size_t next = 0;       // entries read by `reader` so far
  bool data_pending = false;  // `reader` sits at entry next-1 with its data unread
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to delete it. A moved-from Archive has a
// null impl_ and may only be assigned to or destroyed.
Archive::~Archive() = default;

Result<Archive> Archive::open(std::string_view bytes) {
  Utf8Names names;
  auto reader = open_reader(bytes);
  if (!reader) return err(std::move(reader).error());
  auto impl = std::make_unique<Impl>();
  impl->bytes = bytes;
  archive* a = reader->get();
  archive_entry* ae = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &ae);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated and the entry is kept; anything worse fails the whole open.
    if (r < ARCHIVE_WARN) return err(error_of(a, "invalid archive"));
    Entry e;
    const char* name = archive_entry_pathname_utf8(ae);
    if (!name) name = archive_entry_pathname(ae);
    e.name = name ? name : "";
    switch (archive_entry_filetype(ae)) {
      case AE_IFREG:
        e.type = Entry::Type::File;
        break;
      case AE_IFDIR:
        e.type = Entry::Type::Directory;
        break;
      case AE_IFLNK:
        e.type = Entry::Type::Symlink;
        break;
      default:
        e.type = Entry::Type::Other;
        break;
    }
    // An unset size becomes 0, the same as an empty entry, so the size check before reading cannot
    // catch it and the running check in read_to has to.
    e.size = archive_entry_size_is_set(ae) ? static_cast<std::uint64_t>(archive_entry_size(ae)) : 0;
    if (e.type == Entry::Type::Symlink) {
      const char* target = archive_entry_symlink_utf8(ae);
      if (!target) target = archive_entry_symlink(ae);
      e.link_target = target ? target : "";
    }
    e.index = impl->entries.size();
    impl->entries.push_back(std::move(e));
  }
  impl->raw = central_directory(bytes);
  // libarchive ends a name at its first NUL; the directory holds the whole name, which callers must see.
  std::unordered_map<std::string, const std::string*> cut;
  // A directory name "a.txt\0.exe" is filed under "a.txt", the form libarchive reports. The
  // pointers to map keys stay valid because raw is not changed afterwards.
  for (const auto& [name, raw] : impl->raw)
    if (auto nul = name.find('\0'); nul != std::string::npos) cut.emplace(name.substr(0, nul), &name);
  if (!cut.empty()) {
    for (Entry& e : impl->entries) {
      auto whole = cut.find(e.name);
      // If the directory also has an entry really called by the short name, the match is ambiguous
      // and the name stays as it is. The restored name also lets later lookups in raw succeed.
      if (whole != cut.end() && !impl->raw.count(e.name)) e.name = *whole->second;
    }
  }
  return Archive(std::move(impl));
}

const std::vector<Entry>& Archive::entries() const { return impl_->entries; }

// Linear search; the first of several equal names wins. The pointer refers into the archive's own
// list, which is what read_to requires, and stays valid when the Archive is moved.
const Entry* Archive::find(std::string_view name) const {
  for (const Entry& e : impl_->entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Tells from the directory alone, without decoding, why an entry cannot be read; nullopt means no
// obstacle is known.
std::optional<std::string> Archive::open_error(const Entry& entry) const {
  auto raw = impl_->raw.find(entry.name);
  if (raw == impl_->raw.end()) return std::nullopt;  // libarchive alone decides
  if (raw->second.flags & 1) return "encrypted entries are not supported";
  // stored, deflate, Deflate64, bzip2, LZMA, zstd, XZ, PPMd
  static constexpr std::uint16_t kKnown[] = {0, 8, 9, 12, 14, 93, 95, 98};
  for (std::uint16_t m : kKnown)
    if (raw->second.method == m) return std::nullopt;
  return "unsupported compression method " + std::to_string(raw->second.method);
}

Result<std::string> Archive::read(const Entry& entry, std::uint64_t limit) {
  std::string out;
  // The declared size is used for the reservation only within the limit; a larger one is left for
  // read_to to refuse.
  if (entry.size > 0 && entry.size <= limit) {
    out.reserve(entry.size);
    memory::prefault(out.data(), out.capacity());  // written whole just below
  }
  Sink append = [&out](std::string_view piece) {
    out.append(piece);
    return Status();
  };
  if (auto s = read_to(entry, append, limit); !s) return err(s.error().message());
  return out;
}

Result<void, ReadError> Archive::read_to(const Entry& entry, const Sink& sink, std::uint64_t limit) {
  Impl& m = *impl_;
  // Compared by address, so even a copy of an entry from this archive is refused.
  if (entry.index >= m.entries.size() || &m.entries[entry.index] != &entry)
    return failed("entry of another archive");
  if (entry.size > limit) return err(ReadError::too_large(limit));
  if (auto raw = m.raw.find(entry.name); raw != m.raw.end() && raw->second.method == kDeflate64)
    return read_deflate64(m.bytes, raw->second, sink, limit);

  // Stays in force until the function returns, so the sink also runs under this locale.
  Utf8Names names;
  // Move the reader to the entry's data: onward when it lies ahead, else from the start.
  if (!m.reader || entry.index + 1 < m.next || (entry.index + 1 == m.next && !m.data_pending)) {
    auto reader = open_reader(m.bytes);
    if (!reader) return failed(std::move(reader).error());
    m.reader = std::move(*reader);
    m.next = 0;
    m.data_pending = false;
  }
  archive* a = m.reader.get();
  while (m.next <= entry.index) {
    archive_entry* ae = nullptr;
    int r = archive_read_next_header(a, &ae);
    if (r < ARCHIVE_WARN || r == ARCHIVE_EOF) {
      m.reader.reset();
      return failed(error_of(a, "invalid archive"));
    }
    ++m.next;
    m.data_pending = true;
  }
  // Cleared before the first block, since the data can be taken from the reader only once.
  m.data_pending = false;
  // After a failure partway through an entry the reader's position is of no use, so it is dropped
  // and the next read opens a new one.
  auto fail = [&m](ReadError e) -> Result<void, ReadError> {
    m.reader.reset();
    return err(std::move(e));
  };
  static const std::string zeros(64 * 1024, '\0');
  std::uint64_t written = 0;
  while (true) {
    const void* block = nullptr;
    size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(ReadError::other(error_of(a, "cannot read entry")));
    // Blocks follow each other; a gap (a sparse entry) reads as zeros.
    if (offset < 0 || static_cast<std::uint64_t>(offset) < written)
      return fail(ReadError::other("entry data out of order"));
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + n;
    // Checked before the gap is filled, so zeros count towards the limit and a huge hole is
    // refused before anything is written for it.
    if (end > limit) return fail(ReadError::too_large(limit));
    while (written < static_cast<std::uint64_t>(offset)) {
      // With 1000 bytes written and a block at offset 100000, the gap of 99000 goes out as 65536
      // and then 33464 zeros.
      const auto gap = std::min<std::uint64_t>(zeros.size(), static_cast<std::uint64_t>(offset) - written);
      if (auto s = sink(std::string_view(zeros).substr(0, gap)); !s)
        return fail(ReadError::other(std::move(s).error()));
      written += gap;
    }
    if (n > 0) {
      if (auto s = sink(std::string_view(static_cast<const char*>(block), n)); !s)
        return fail(ReadError::other(std::move(s).error()));
    }
    written = end;
  }
  return {};
}

}  // namespace pexa::zip
