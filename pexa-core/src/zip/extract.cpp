#include "zip/extract.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "zip/copy_turn.hpp"

namespace pexa::zip {

namespace {

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

bool is_drive_prefix(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// What the archive reader answers for bytes that are no ZIP archive.
constexpr const char* kNotZip = "Unrecognized archive format";
constexpr const char* kNoRoom = "not enough free disk space for the package";

// Room on the file system of a folder, taken before it is written: what the extractions of this process
// have taken and not yet written counts as taken, and a claim that would leave less than a reserve free
// (a twentieth of the file system, at most 256 MiB) fails. What is not written is given back at the end.
class DiskRoom {
 public:
  explicit DiskRoom(fs::path folder) : folder_(std::move(folder)) {}
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;
  ~DiskRoom() { wrote(outstanding_); }

  Status take(std::uint64_t bytes) {
    std::lock_guard lock(mutex());
    struct statvfs fsst {};
    struct stat st {};
    if (::statvfs(folder_.c_str(), &fsst) != 0 || ::stat(folder_.c_str(), &st) != 0)
      return err(files::os_error(errno));
    const std::uint64_t free = std::uint64_t{fsst.f_bavail} * fsst.f_frsize;
    const std::uint64_t reserve = std::min<std::uint64_t>(std::uint64_t{fsst.f_blocks} * fsst.f_frsize / 20, 256u << 20);
    std::uint64_t& taken = taken_on()[st.st_dev];
    if (free < reserve || free - reserve < taken || free - reserve - taken < bytes) return err(kNoRoom);
    if (outstanding_ > 0 && dev_ != st.st_dev) return err(kNoRoom);  // the folder moved to another disk
    dev_ = st.st_dev;
    taken += bytes;
    outstanding_ += bytes;
    return {};
  }
  // Bytes taken are now on the disk, in its own count.
  void wrote(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex());
    bytes = std::min(bytes, outstanding_);
    outstanding_ -= bytes;
    taken_on()[dev_] -= bytes;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<dev_t, std::uint64_t>& taken_on() {
    static std::map<dev_t, std::uint64_t> taken;
    return taken;
  }
  fs::path folder_;
  dev_t dev_ = 0;
  std::uint64_t outstanding_ = 0;
};

// Whether the open file of `size` bytes ends in a ZIP end record, read from the file itself.
Result<bool> ends_as_zip(int fd, std::uint64_t size) {
  std::string tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordTail)), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - tail.size() + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(files::os_error(errno));
    if (n == 0) return false;  // shorter than it was: not as looked at
    got += static_cast<std::size_t>(n);
  }
  return end_record(tail, size - tail.size()).has_value();
}

// A private copy of the archive, mapped read-only: the reader takes it as bytes without a copy on the
// heap. The file named by the caller may belong to anyone who can write it; were it mapped itself, a
// truncation while the entries are read would end this process (SIGBUS). The copy is an unnamed file
// on the target's file system that nothing else can reach, taken once with the original read only, and
// only of a file that ends as a ZIP archive does, only a few at a time and only where it leaves the
// disk room to spare.
class ArchiveCopy {
 public:
  static Result<ArchiveCopy> make(const fs::path& path, const fs::path& scratch, std::uint64_t max_bytes) {
    // Without blocking: a FIFO must not hold the thread. Only a regular file is taken.
    UniqueFd source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) return err(files::os_error(errno));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return err(files::os_error(errno));
    if (S_ISDIR(st.st_mode)) return err(files::os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return err("archive is larger than " + std::to_string(max_bytes) + " bytes");
    auto zip = ends_as_zip(source.get(), size);
    if (!zip) return err(std::move(zip).error());
    if (!*zip) return err(kNotZip);

    CopyTurn turn;
    DiskRoom room(scratch);
    if (auto s = room.take(size); !s) return err(std::move(s).error());
    auto copy = unnamed_file(scratch);
    if (!copy) return err(std::move(copy).error());
    // The file as it was looked at: what it grows by meanwhile is not taken.
    auto copied = copy_all(source.get(), copy->get(), size);
    if (!copied) return err(std::move(copied).error());
    room.wrote(*copied);
    ArchiveCopy m;
    if (*copied > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(*copied), PROT_READ, MAP_PRIVATE, copy->get(), 0);
      if (p == MAP_FAILED) return err(files::os_error(errno));
      m.data_ = p;
      m.size_ = static_cast<std::size_t>(*copied);
    }
    return m;
  }
  ArchiveCopy(ArchiveCopy&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ArchiveCopy& operator=(ArchiveCopy&&) = delete;
  ~ArchiveCopy() {
    if (data_) ::munmap(data_, size_);
  }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  ArchiveCopy() = default;

  // A file in `folder` without a name, or one whose name is gone before anything is written to it.
  static Result<UniqueFd> unnamed_file(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = (folder / ".archive-XXXXXX").string();
    fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return err(files::os_error(errno));
    ::unlink(name.c_str());
    return fd;
  }

  // Copies `from` into `to` up to its end or `max_bytes`; the bytes copied.
  static Result<std::uint64_t> copy_all(int from, int to, std::uint64_t max_bytes) {
    std::uint64_t total = 0;
    bool in_kernel = true;
    std::vector<char> buffer;
    while (total < max_bytes) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes - total, 1u << 30));
      ssize_t n;
      if (in_kernel) {
        n = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          in_kernel = false;  // a file system that cannot: plain reads and writes
          continue;
        }
      } else {
        if (buffer.empty()) buffer.resize(1u << 20);
        n = ::read(from, buffer.data(), std::min(buffer.size(), want));
        if (n > 0)
          if (auto s = files::write_all(to, {buffer.data(), static_cast<std::size_t>(n)}); !s)
            return err(std::move(s).error());
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(files::os_error(errno));
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    return total;
  }

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(files::os_error(ec.value()));
  return {};
}

}  // namespace

std::string decode_entry_name(std::string_view raw) {
  if (utf8::valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      utf8::append(out, kCp437High[b - 0x80]);
  }
  return out;
}

std::optional<fs::path> entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> taken;
  bool at_start = true;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view c = name.substr(i, end - i);
    const bool root = c.empty() && at_start && end < name.size();
    i = end + 1;
    if (root || is_drive_prefix(c)) {
      if (!taken.empty()) return std::nullopt;
      at_start = false;
      continue;
    }
    at_start = false;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (taken.empty()) return std::nullopt;
      taken.pop_back();
      continue;
    }
    taken.push_back(c);
  }
  if (taken.empty()) return std::nullopt;
  fs::path out;
  for (std::string_view c : taken) out /= fs::path(std::string(c));
  return out;
}

Status extract(const fs::path& archive_path, const fs::path& target, const ExtractLimits& limits) {
  if (auto s = make_dirs(target); !s) return s;
  auto file = ArchiveCopy::make(archive_path, target, limits.max_archive_size);
  if (!file) return err(std::move(file).error());
  auto archive = Archive::open(file->bytes());
  if (!archive) return err(std::move(archive).error());

  const auto& entries = archive->entries();
  if (entries.size() > limits.max_entries)
    return err("archive holds " + std::to_string(entries.size()) + " entries, more than the limit of " +
               std::to_string(limits.max_entries));
  std::uint64_t stated = 0;
  for (const Entry& e : entries) stated += std::min(e.size, limits.max_total_size + 1);
  if (stated > limits.max_total_size)
    return err("unpacked size exceeds the limit of " + std::to_string(limits.max_total_size) + " bytes");

  // What the entries write is taken from the disk's room before it is written, in steps of this many
  // bytes; a folder or file counts one block besides its bytes.
  constexpr std::uint64_t kStep = 16u << 20, kBlock = 4096;
  DiskRoom room(target);
  std::uint64_t room_left = 0;
  auto take_room = [&](std::uint64_t bytes) -> Status {
    if (bytes > room_left) {
      // A step ahead while the disk has room for it, else just what this needs.
      std::uint64_t more = std::max(bytes - room_left, kStep);
      if (!room.take(more)) {
        more = bytes - room_left;
        if (auto s = room.take(more); !s) return s;
      }
      room_left += more;
    }
    room_left -= bytes;
    return {};
  };
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    const std::string name = decode_entry_name(e.name);
    auto rel = entry_path(name);
    if (!rel) continue;
    // A line feed in a name could forge a line of the package's content hash; other control and
    // bidirectional format characters make a name show as another.
    if (names::has_control_or_bidi(name)) return err(std::string(kUnsafeEntryName) + names::escape_unsafe(name));
    const fs::path path = target / *rel;
    const char last = name.back();  // a name that resolves is never empty
    if (auto s = take_room(kBlock); !s) return s;
    room.wrote(kBlock);
    if (last == '/' || last == '\\') {
      if (auto s = make_dirs(path); !s) return s;
      continue;
    }
    if (auto s = make_dirs(path.parent_path()); !s) return s;
    // O_NOFOLLOW: whatever stands at the path, a link is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err(files::os_error(errno));
    auto write_piece = [&](std::string_view piece) -> Status {
      if (total + piece.size() > limits.max_total_size)
        return err("unpacked size exceeds the limit of " + std::to_string(limits.max_total_size) + " bytes");
      total += piece.size();
      if (auto s = take_room(piece.size()); !s) return s;
      Status written = files::write_all(fd, piece);
      room.wrote(piece.size());
      return written;
    };
    Status copied;
    if (e.type == Entry::Type::Symlink) {
      copied = write_piece(e.link_target);
    } else if (auto read = archive->read_to(e, write_piece, limits.max_entry_size); !read) {
      // The entry's bound names the entry; the reader's and the sink's own failures stay as they are.
      const ReadError& failure = read.error();
      copied = err(failure.kind == ReadError::Kind::TooLarge ? name + ": " + failure.message()
                                                             : failure.message());
    }
    if (::close(fd) != 0 && copied) copied = err(files::os_error(errno));
    if (!copied) return copied;
  }
  return {};
}

}  // namespace pexa::zip
