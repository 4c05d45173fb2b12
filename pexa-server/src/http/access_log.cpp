#include "http/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/files.hpp"

namespace pexa::http {

namespace fs = std::filesystem;

namespace {

// The open log with the path it was opened for and its size as this process wrote it. Each record
// goes out in one write() on an O_APPEND descriptor, so records of concurrent requests never
// interleave within a line; the lock is held only to find, open or rotate the descriptor.
struct LogFile {
  int fd = -1;
  fs::path path;
  std::atomic<std::uint64_t> size{0};
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct LogHandle {
  std::mutex mu;
  std::shared_ptr<LogFile> file;
};

LogHandle& handle() {
  static LogHandle* h = new LogHandle();  // outlives every request thread
  return *h;
}

// Called with the handle's lock held.
std::shared_ptr<LogFile> open_locked(LogHandle& h, const fs::path& log_file) {
  h.file.reset();
  std::error_code ec;
  fs::create_directories(log_file.parent_path(), ec);
  if (ec && !fs::is_directory(log_file.parent_path())) return nullptr;
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  h.file = std::make_shared<LogFile>();
  h.file->fd = fd;
  h.file->path = log_file;
  struct stat st {};
  if (::fstat(fd, &st) == 0) h.file->size = static_cast<std::uint64_t>(st.st_size);
  return h.file;
}

std::shared_ptr<LogFile> open_log(const fs::path& log_file) {
  LogHandle& h = handle();
  std::lock_guard lock(h.mu);
  if (h.file && h.file->path == log_file) return h.file;
  return open_locked(h, log_file);
}

// Moves a log past the limit to "<log>.1" (replacing the one before) and starts a new one. Once per
// crossing: whoever comes second finds the file already replaced. Records still being written
// through the old descriptor land in "<log>.1".
void rotate(const std::shared_ptr<LogFile>& full) {
  LogHandle& h = handle();
  std::lock_guard lock(h.mu);
  if (h.file != full) return;
  fs::path old = full->path;
  old += ".1";
  if (::rename(full->path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // The old records cannot be kept: the log stays bounded all the same.
    if (::ftruncate(full->fd, 0) == 0) full->size = 0;
    return;
  }
  open_locked(h, full->path);  // also when the log was removed meanwhile
}

// The first kMaxLoggedField bytes: a request's own text never makes a record long.
std::string_view bounded(std::string_view field) { return field.substr(0, kMaxLoggedField); }

bool visible_len(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

}  // namespace

std::string log_time() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (ms < 0) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", ms / 1000, ms % 1000);
  return buf;
}

void log_request(const fs::path& log_file, std::string_view record) {
  auto file = open_log(log_file);
  if (!file) return;
  std::string line(record);
  line += '\n';
  ssize_t n;
  while ((n = ::write(file->fd, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  if (n > 0 && file->size.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) > kLogRotateSize)
    rotate(file);
}

void log_static_dir(const fs::path& log_file, const fs::path& ui_dir) {
  std::error_code ec;
  bool index = fs::is_regular_file(ui_dir / "index.html", ec);
  log_request(log_file, log_time() + "\tSTATIC\t-\t" + files::display(ui_dir) +
                            "\tindex_exists=" + (index ? "true" : "false"));
}

Layer access_log_layer(fs::path log_file) {
  return [log_file = std::move(log_file)](Request& req, const Next& next) -> Response {
    auto started = std::chrono::steady_clock::now();
    std::string method(bounded(req.method()));
    const std::string& path = req.path;  // already "/" when empty
    const std::string logged_path(bounded(path));
    log_request(log_file, log_time() + "\tSTART\t" + method + "\t" + logged_path + "\t");
    bool index = path == "/" || (path.size() >= 10 && path.compare(path.size() - 10, 10, "index.html") == 0);
    bool asset = path.rfind("/assets/", 0) == 0;
    Response res = next(req);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    auto it = res.find(bhttp::field::content_length);
    std::string len = "?";
    if (it != res.end() && visible_len({it->value().data(), it->value().size()}))
      len = std::string(it->value().data(), it->value().size());
    log_request(log_file, log_time() + "\tEND\t" + method + "\t" + logged_path +
                              "\tstatus=" + std::to_string(res.result_int()) + " len=" + len +
                              " elapsed_ms=" + std::to_string(elapsed));
    if (index)
      res.set(bhttp::field::cache_control, "no-cache, no-store, must-revalidate");
    else if (asset)
      res.set(bhttp::field::cache_control, "no-store");
    return res;
  };
}

}  // namespace pexa::http
