#include "node_runtime/fs_host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace pexa::node_runtime::fs_host {

namespace fs = std::filesystem;

namespace {

// A NUL would cut the name short at the system call and reach another file.
constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::string failure(const char* what, std::string_view path, const std::string& detail) {
  return std::string(what) + " " + std::string(path) + ": " + detail;
}

}  // namespace

Result<std::string> read(const NodeCtx& ctx, std::string_view path) {
  auto target = ctx.check_path(path);
  if (!target) return err(std::move(target).error());
  if (has_nul(*target)) return err(failure("fs read", path, kNulInName));
  auto bytes = files::read(*target);
  if (!bytes) return err(failure("fs read", path, bytes.error()));
  if (!utf8::valid(*bytes)) return err(failure("fs read", path, "stream did not contain valid UTF-8"));
  return std::move(bytes).value();
}

Result<std::string> write(const NodeCtx& ctx, std::string_view path, std::string_view content) {
  auto target = ctx.check_path(path);
  if (!target) return err(std::move(target).error());
  if (has_nul(*target)) return err(failure("fs write", path, kNulInName));
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(failure("fs write", path, files::os_error(errno)));
  if (Status s = files::write_all(fd, content); !s) {
    ::close(fd);
    return err(failure("fs write", path, s.error()));
  }
  if (::close(fd) != 0 && errno != EINTR) return err(failure("fs write", path, files::os_error(errno)));
  return std::string(path);
}

Result<std::vector<std::string>> list_dir(const NodeCtx& ctx, std::string_view path) {
  auto target = ctx.check_path(path);
  if (!target) return err(std::move(target).error());
  if (has_nul(*target)) return err(failure("fs list", path, kNulInName));
  DIR* dir = ::opendir(target->c_str());
  if (dir == nullptr) return err(failure("fs list", path, files::os_error(errno)));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int code = errno;
      ::closedir(dir);
      if (code != 0) return err(failure("fs entry", path, files::os_error(code)));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(utf8::lossy(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const NodeCtx& ctx, std::string_view path) {
  auto target = ctx.check_path(path);
  if (!target || has_nul(*target)) return false;
  struct stat st;
  return ::stat(target->c_str(), &st) == 0;
}

}  // namespace pexa::node_runtime::fs_host
