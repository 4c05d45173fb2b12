/*
 * Carries out file operations for node code on a target that the node's context has resolved
 * first. That target is a directory descriptor and a name in it, and the system calls work on this
 * pair, not on the path text. The path appears again only in error messages and as the result of a
 * write. Failures come back as text naming the operation, except in the existence test, which
 * turns them into false.
 */
#include "node_runtime/fs_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace pexa::node_runtime::fs_host {

namespace fs = std::filesystem;

namespace {

// A NUL would cut the name short at the system call and reach another file.
constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

std::string failure(const char* what, std::string_view path, const std::string& detail) {
  return std::string(what) + " " + std::string(path) + ": " + detail;
}

// Opens the target with `flags` (never following a link the check did not see, never blocking on a
// FIFO, never taking a terminal); -1 with errno set.
int open_target(const FileTarget& t, int flags, mode_t mode = 0) {
  // A code from missing() is put into errno, so callers report it just like a failed openat.
  if (int e = t.missing()) {
    errno = e;
    return -1;
  }
  int fd;
  do fd = ::openat(t.dir(), t.name(), flags | t.nofollow() | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Result<FileTarget> target_of(const NodeCtx& ctx, std::string_view path, const char* what) {
  // With no allowed paths a NUL is answered here; otherwise the path goes on to file_target, whose
  // answer counts.
  if (path.find('\0') != std::string_view::npos && ctx.allowed_paths.empty())
    return err(failure(what, path, kNulInName));
  return ctx.file_target(path);
}

}  // namespace

Result<std::string> read(const NodeCtx& ctx, std::string_view path) {
  auto target = target_of(ctx, path, "fs read");
  if (!target) return err(std::move(target).error());
  UniqueFd fd(open_target(*target, O_RDONLY));
  if (!fd) return err(failure("fs read", path, files::os_error(errno)));
  auto bytes = files::read_regular(fd.get(), kMaxFileBytes);
  if (!bytes) return err(failure("fs read", path, bytes.error()));
  if (!utf8::valid(*bytes)) return err(failure("fs read", path, "stream did not contain valid UTF-8"));
  return std::move(bytes).value();
}

Result<std::string> write(const NodeCtx& ctx, std::string_view path, std::string_view content) {
  auto target = target_of(ctx, path, "fs write");
  if (!target) return err(std::move(target).error());
  // Created or opened without truncating: only a regular file is cut and written.
  UniqueFd fd(open_target(*target, O_WRONLY | O_CREAT, 0666));
  if (!fd) return err(failure("fs write", path, files::os_error(errno)));
  // Asks the open descriptor, not the path, so the file checked is the very one cut and written.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(failure("fs write", path, files::os_error(errno)));
  if (!S_ISREG(st.st_mode)) return err(failure("fs write", path, "not a regular file"));
  if (::ftruncate(fd.get(), 0) != 0) return err(failure("fs write", path, files::os_error(errno)));
  // The old content is already gone here: a failure leaves the file empty or partly written.
  if (Status s = files::write_all(fd.get(), content); !s) return err(failure("fs write", path, s.error()));
  // Closed by hand because some file systems report a failed write only at close. release() keeps
  // the destructor from closing the number again, and EINTR is not retried, since on Linux the
  // descriptor is already gone.
  if (::close(fd.release()) != 0 && errno != EINTR) return err(failure("fs write", path, files::os_error(errno)));
  return std::string(path);
}

Result<std::vector<std::string>> list_dir(const NodeCtx& ctx, std::string_view path) {
  auto target = target_of(ctx, path, "fs list");
  if (!target) return err(std::move(target).error());
  UniqueFd fd(open_target(*target, O_RDONLY | O_DIRECTORY));
  if (!fd) return err(failure("fs list", path, files::os_error(errno)));
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return err(failure("fs list", path, files::os_error(errno)));
  // The stream owns the descriptor only once fdopendir has succeeded; until then `fd` closes it.
  fd.release();
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved first, as closedir may change errno.
      int code = errno;
      ::closedir(dir);
      if (code != 0) return err(failure("fs entry", path, files::os_error(code)));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(utf8::lossy(name));
  }
  // Sorted after the lossy conversion, so the order is that of the returned text.
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const NodeCtx& ctx, std::string_view path) {
  auto target = target_of(ctx, path, "fs exists");
  if (!target || target->missing()) return false;
  struct stat st;
  // For a confined target a link counts as itself, so a dangling one exists; otherwise the link is
  // followed and a dangling one gives false.
  return ::fstatat(target->dir(), target->name(), &st, target->confined ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

}  // namespace pexa::node_runtime::fs_host
