/*
 * Reads, writes, lists and removes files through direct system calls, with failures returned as
 * errno values or as worded text. Readers check the opened descriptor rather than the path, so the
 * check and the read concern the same file, and the bounded ones share one read loop. Calls that
 * take a root and a relative path go through open_beneath, which keeps the lookup inside the root.
 * Whole-file replacement writes a temporary file beside the target and renames it, and the name it
 * uses can be parsed back to the process that made it.
 */
#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/memory.hpp"
#include "common/pause_point.hpp"
#include "common/utf8.hpp"

namespace pexa::files {

namespace {

// Together with the process id this keeps temporary names apart between threads of one process.
std::atomic<unsigned long> g_tmp_counter{0};

}  // namespace

std::string os_error(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// A write may take fewer bytes than asked, so the loop moves on by what was taken; a signal that
// interrupts it just repeats the call. Empty input succeeds without a write.
Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads to the end with no upper bound. The stated size serves as a hint for the buffer, so pipes
// and files that change size are read correctly too.
Result<std::string, int> read_all(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));  // one buffer for large files, not a doubling series
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// A regular file read whole from `fd`, at most `max_bytes`; errors as `read_errno` gives them.
Result<std::string, int> read_regular_code(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(errno);
  if (S_ISDIR(st.st_mode)) return err(EISDIR);
  if (!S_ISREG(st.st_mode)) return err(kNotRegular);
  // Refused before any memory is reserved, so an oversized file costs no allocation.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return err(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // Placed between reserve and resize because resize is the first to write to the buffer.
  memory::prefault(out.data(), out.capacity());  // a node container runs to megabytes
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may grow or shrink meanwhile: read on to its end, never beyond the bound.
  while (true) {
    ssize_t n;
    // A file stated as 10 bytes fills the buffer, and the small read then returns 0. If it shrank
    // to 6, the second read returns 0 with got at 6. If it grew, each extra block is appended,
    // which keeps got equal to the size and the loop in the other branch.
    if (got < out.size()) {
      n = ::read(fd, out.data() + got, out.size() - got);
      if (n > 0) got += static_cast<std::size_t>(n);
    } else {
      // Full as stated: one small read tells the end (the usual case) from a file that grew.
      char more[4096];
      n = ::read(fd, more, sizeof more);
      if (n > 0) {
        // Tested before appending, so the result stays within the bound even for a file that keeps
        // growing.
        if (got + static_cast<std::size_t>(n) > max_bytes) return err(EFBIG);
        out.append(more, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
  }
  // Cuts off the zero bytes left by resize when the file turned out shorter than stated.
  out.resize(got);
  return out;
}

Result<std::string, int> read_regular_code(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the check
  // on the descriptor then turns away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return err(errno);
  return read_regular_code(fd.get(), max_bytes);
}

// kNotRegular and EFBIG get wording of their own, the latter naming the bound; other codes are put
// through os_error.
Result<std::string> worded(Result<std::string, int> r, std::size_t max_bytes) {
  if (r) return std::move(*r);
  if (r.error() == kNotRegular) return err(std::string("not a regular file"));
  if (r.error() == EFBIG) return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  return err(os_error(r.error()));
}

}  // namespace

Result<std::string> read_regular(int fd, std::size_t max_bytes) {
  return worded(read_regular_code(fd, max_bytes), max_bytes);
}

Result<std::string> read_regular(const fs::path& path, std::size_t max_bytes) {
  return worded(read_regular_code(path, max_bytes), max_bytes);
}

namespace {
bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

Result<std::string, int> read_beneath(const fs::path& root, const fs::path& rel) {
  auto fd = open_beneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return err(fd.error());
  auto bytes = read_regular_code(fd->get(), kMaxReadBytes);
  // A folder is reported here like any other thing that is not a regular file, whereas read_errno
  // passes EISDIR on.
  if (!bytes && bytes.error() == EISDIR) return err(kNotRegular);
  return bytes;
}

bool is_regular_beneath(const fs::path& root, const fs::path& rel) {
  // O_PATH looks the file up without opening its content, so no read permission on it is needed
  // and a FIFO cannot block.
  auto fd = open_beneath(root, rel, O_PATH);
  return fd && is_regular(fd->get());
}

Result<std::string, int> read_errno(const fs::path& path) { return read_regular_code(path, kMaxReadBytes); }

Result<UniqueFd, int> open_beneath(const fs::path& root, const fs::path& rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);  // openat2 refuses O_NOCTTY beside O_PATH
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(errno);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;  // openat2 refuses a mode it would not use
  // Links are followed as long as they stay below the folder; an absolute link, or a ".." that
  // climbs out, fails with EXDEV. The kernel applies this during the lookup itself.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();  // the empty path is the folder itself
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, dir.get(), path, &how, sizeof how)));
  if (fd) return fd;
  // Other errors are final answers; ENOSYS alone leads to the fallback.
  if (errno != ENOSYS) return err(errno);
  // Kernels without openat2: every link resolved, the result must lie inside the folder.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return err(ec.value());
  // The weak form accepts a path whose last parts do not exist yet, which O_CREAT needs.
  const fs::path real = fs::weakly_canonical(root / rel, ec);
  if (ec) return err(ec.value());
  if (!within(real, real_root)) return err(EXDEV);
  UniqueFd plain(::open(real.c_str(), flags, mode));
  if (!plain) return err(errno);
  return plain;
}

Result<MappedFile> MappedFile::open(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return err("file is larger than " + std::to_string(max_bytes) + " bytes");
  MappedFile f;
  f.size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes an object with no mapping and size 0.
  if (f.size_ == 0) return f;
  // Populated at once: one call instead of a page fault for every page read.
  void* p = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (p == MAP_FAILED) return err(os_error(errno));
  // The mapping stays valid after the descriptor closes on return; from here the object owns it.
  f.data_ = p;
  return f;
}

// The source is left with a null pointer and size 0, so its destructor does not unmap the pages a
// second time.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Moving an object onto itself would otherwise unmap its pages and keep the stale pointer.
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

Result<void, int> create_directories_beneath(const fs::path& root, const fs::path& rel) {
  fs::path made;  // the part of `rel` known to exist
  // relative_path drops a leading slash, so "/a/b" makes a and then b below the root.
  for (const auto& part : rel.relative_path()) {
    if (part.empty() || part == ".") continue;
    fs::path next = made / part;
    auto existing = open_beneath(root, next, O_PATH | O_DIRECTORY);
    if (!existing && existing.error() == ENOENT) {
      // The parent is opened beneath the root as well, so mkdirat gets a single name in a folder
      // already known to lie inside.
      auto parent = open_beneath(root, made.empty() ? fs::path(".") : made, O_PATH | O_DIRECTORY);
      if (!parent) return err(parent.error());
      if (::mkdirat(parent->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return err(errno);
      // Opened again even after EEXIST, because what another process put there may not be a
      // folder.
      existing = open_beneath(root, next, O_PATH | O_DIRECTORY);
    }
    if (!existing) return err(existing.error());
    made = std::move(next);
  }
  return {};
}

// Compares names without looking at the disk, so links and ".." must be resolved beforehand, as
// open_beneath does. /data/a/x lies within /data/a, while /data/ab does not.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<std::string> read(const fs::path& path) { return read_regular(path, kMaxReadBytes); }

Result<std::string> read_text(const fs::path& path) {
  auto bytes = read(path);
  if (bytes && !utf8::valid(*bytes)) return err(std::string(kNotUtf8));
  return bytes;
}

// The same folder means the same file system, which a rename needs. For notes.json, process 412
// and counter 3 the name is notes.json.412-3.tmp.
fs::path temporary_beside(const fs::path& target) {
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1)) + ".tmp";
  return tmp;
}

// The reverse of temporary_beside: notes.json.412-3.tmp gives notes.json and 412. Names that do
// not fit the pattern give nothing, so foreign .tmp files are not mistaken for these.
std::optional<TemporaryName> temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The last dot is the one that was added, so dots in the target's own name survive; a dot at the
  // very start would leave no target name.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view numbers = name.substr(dot + 1);
  const std::size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = numbers.substr(0, dash), n = numbers.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so the sum below cannot
  // overflow. The counter may have 20 digits, enough for any 64-bit value.
  if (!digits(pid) || !digits(n) || pid.size() > 9) return std::nullopt;
  pid_t value = 0;
  for (char c : pid) value = value * 10 + (c - '0');
  if (value <= 0) return std::nullopt;
  return TemporaryName{name.substr(0, dot), value};
}

bool other_process_runs(long long pid) {
  // Zero and negative ids would address process groups in kill, and a value above INT_MAX would
  // change in the cast.
  if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) return false;
  // Signal 0 delivers nothing and just tests for the process; EPERM means it exists but belongs to
  // another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Readers of the target see either the old content or the new, since the rename swaps the name in
// one step. The flag in the failure is false when writing the temporary file failed and true when
// the rename did; either way the temporary file is removed.
Result<void, ReplaceFailure> replace_by_step(const fs::path& target, std::string_view bytes, Access access) {
  const fs::path tmp = temporary_beside(target);
  // The mode is settled before the first byte goes in: a private file is never readable by others, not
  // even as its temporary file, and a file kept as it was is never widened.
  struct stat was {};
  // lstat makes a link at the target count as not regular, so no mode is taken over from what it
  // points to, and the rename replaces the link itself.
  const bool kept = access == Access::keep && ::lstat(target.c_str(), &was) == 0 && S_ISREG(was.st_mode);
  const bool exact = access == Access::owner_only || kept;
  // O_EXCL fails if anything, even a link, already has the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exact ? 0600 : 0666);
  if (fd < 0) return err(ReplaceFailure{false, os_error(errno)});
  Status s;
  // A target with mode 0640 starts as 0600 and is set to 0640 here, which also undoes what the
  // umask took away. The mask 0777 drops the set-id and sticky bits.
  if (exact && ::fchmod(fd, kept ? was.st_mode & 0777 : 0600) != 0) s = err(os_error(errno));
  if (s) s = write_all(fd, bytes);
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (s && ::fsync(fd) != 0) s = err(os_error(errno));
  ::close(fd);
  if (!s) {
    ::unlink(tmp.c_str());
    return err(ReplaceFailure{false, std::move(s).error()});
  }
  seams::pause_point("rewrite", target.filename().native());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ReplaceFailure failure{true, os_error(errno)};
    ::unlink(tmp.c_str());
    return err(std::move(failure));
  }
  return {};
}

Status replace(const fs::path& target, std::string_view bytes, Access access) {
  auto replaced = replace_by_step(target, bytes, access);
  if (!replaced) return err(std::move(replaced).error().text);
  return {};
}

// Keeps the existing file and follows a link at the path, but truncates on opening: readers may
// see it partly written, and a failure does not bring the old content back. Use replace where that
// matters.
Status write_in_place(const fs::path& target, std::string_view bytes, Access access) {
  const bool owner_only = access == Access::owner_only;
  // Without blocking: a FIFO at the path would otherwise hold the thread until someone reads it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  owner_only ? 0600 : 0666);
  if (fd < 0) return err(os_error(errno));
  // The mode given to open applies just to a file it creates, so an existing one is narrowed here
  // before any byte is written.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error(e));
  }
  Status s = write_all(fd, bytes);
  ::close(fd);
  return s;
}

std::string display(const fs::path& path) { return utf8::lossy(path.native()); }

bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling link counts as existing. On false, errno still holds lstat's reason, which
// make_private_dirs reads right after the call.
bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_own_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Accepts a folder already there if it is a real one, not a link, and belongs to the effective
// user; its mode is left alone.
Status make_own_dir(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(p, ec);
    // Made meanwhile by another writer: looked at below like any folder found there.
    if (ec && ec.value() != EEXIST) return err(os_error(ec.value()));
    if (::lstat(p.c_str(), &st) != 0) return err(os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return err(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return err(os_error(EPERM));
  return {};
}

namespace {

// Sets the folder `dir` itself (not a link to one) to 0700 when it belongs to this process's user.
void narrow_dir(const fs::path& dir) {
  // Owner check and mode change both go through this descriptor, so they concern the same folder
  // even if the path is swapped meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  // The wider mask also catches the set-id and sticky bits: 02700 is not 0700 and is reset.
  if ((st.st_mode & 07777) != 0700) (void)::fchmod(fd.get(), 0700);
}

}  // namespace

// The two parts are treated differently: folders of base are narrowed when made here and otherwise
// left as they are, while folders of rel are narrowed even if they existed before.
Status make_private_dirs(const fs::path& base, const fs::path& rel) {
  const fs::path top = base.empty() ? fs::path(".") : base;
  // The missing folders down to `base`, innermost first.
  std::vector<fs::path> missing;
  // With /a present and base /a/b/c, this collects /a/b/c and then /a/b, which are created in
  // reverse so that each parent exists first.
  for (fs::path p = top; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
    if (errno != ENOENT) return err(os_error(errno));
    missing.push_back(p);
    // The root is its own parent, so without this the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The umask can only take bits away from 0700; the exact mode is set after.
    if (::mkdir(it->c_str(), 0700) == 0)
      narrow_dir(*it);
    else if (errno != EEXIST)
      return err(os_error(errno));  // made meanwhile: left as it was made
  }
  fs::path dir = top;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
    narrow_dir(dir);
  }
  // EEXIST was accepted above even where a plain file has the name, so the final path is checked
  // to be a folder.
  if (!is_dir(dir)) return err(os_error(ENOTDIR));
  return {};
}

// Refuses a link as the last component; links in the folders leading to it are still followed.
Result<std::string> read_no_follow(const fs::path& p, std::size_t max_bytes) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  auto text = read_regular(fd, max_bytes);
  ::close(fd);
  return text;
}

namespace {

// What the open listing `d` yields, each path below `dir`.
std::vector<DirEntry> read_entries(DIR* d, const fs::path& dir) {
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) break;  // the end, or a read failure: what was read stands
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{name, dir / name};
    // Some file systems do not report the type, so it is looked up without following a link; an
    // entry that vanished meanwhile is left out. A symbolic link ends with both flags false.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.own_dir = S_ISDIR(st.st_mode);
      e.regular = S_ISREG(st.st_mode);
    } else {
      e.own_dir = ent->d_type == DT_DIR;
      e.regular = ent->d_type == DT_REG;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(os_error(errno));
  std::vector<DirEntry> out = read_entries(d, dir);
  ::closedir(d);
  return out;
}

Result<std::vector<DirEntry>> list_dir(int dir) {
  // An open file description of its own: the caller's descriptor keeps its offset and stays open.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  DIR* d = ::fdopendir(fd);
  // fdopendir takes the descriptor over on success, and closedir then closes it; after a failure
  // it is still ours to close.
  if (!d) {
    int e = errno;
    ::close(fd);
    return err(os_error(e));
  }
  // With an empty folder path, each entry's path is just its name, relative to the caller's
  // descriptor.
  std::vector<DirEntry> out = read_entries(d, {});
  ::closedir(d);
  return out;
}

namespace {

// Empties the folder open as `fd` (which it takes over) without following any link.
Status empty_dir(int fd) {
  // The first failure is kept as the outcome while the remaining entries are still removed. One
  // descriptor stays open for each level of nesting.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return err(os_error(e));
  }
  Status outcome;
  while (true) {
    // readdir returns null both at the end and on failure, so errno must be cleared to tell them
    // apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0 && outcome) outcome = err(os_error(errno));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0) continue;
    // EISDIR is Linux's answer to unlinking a folder and EPERM the one POSIX names; other errors
    // mean the entry stays.
    if (errno != EISDIR && errno != EPERM) {
      if (outcome) outcome = err(os_error(errno));
      continue;
    }
    // A folder: opened without following a link, so a link swapped in meanwhile fails here.
    int child = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (outcome) outcome = err(os_error(errno));
      continue;
    }
    Status s = empty_dir(child);
    if (!s && outcome) outcome = s;
    if (::unlinkat(::dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && outcome)
      outcome = err(os_error(errno));
  }
  ::closedir(d);
  return outcome;
}

}  // namespace

// A path that does not exist counts as removed, and a link is removed itself while its target
// stays.
Status remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Status{} : Status(err(os_error(errno)));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  Status s = empty_dir(fd);
  // When emptying failed, rmdir usually fails too; the earlier error is the one kept, since it
  // names the cause.
  if (::rmdir(path.c_str()) != 0 && s) s = err(os_error(errno));
  return s;
}

}  // namespace pexa::files
