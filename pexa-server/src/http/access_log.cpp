#include "http/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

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

// The open log with the path it was opened for. Each record goes out in one write() on an O_APPEND
// descriptor, so records of concurrent requests never interleave within a line; the lock is held only
// to find or open the descriptor.
struct LogFile {
  int fd = -1;
  fs::path path;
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

std::shared_ptr<LogFile> open_log(const fs::path& log_file) {
  LogHandle& h = handle();
  std::lock_guard lock(h.mu);
  if (h.file && h.file->path == log_file) return h.file;
  h.file.reset();
  std::error_code ec;
  fs::create_directories(log_file.parent_path(), ec);
  if (ec && !fs::is_directory(log_file.parent_path())) return nullptr;
  int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  h.file = std::make_shared<LogFile>();
  h.file->fd = fd;
  h.file->path = log_file;
  return h.file;
}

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
  while (::write(file->fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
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
    std::string method(req.method());
    const std::string& path = req.path;  // already "/" when empty
    log_request(log_file, log_time() + "\tSTART\t" + method + "\t" + path + "\t");
    bool index = path == "/" || (path.size() >= 10 && path.compare(path.size() - 10, 10, "index.html") == 0);
    bool asset = path.rfind("/assets/", 0) == 0;
    std::string path_copy = path;
    Response res = next(req);
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    auto it = res.find(bhttp::field::content_length);
    std::string len = "?";
    if (it != res.end() && visible_len({it->value().data(), it->value().size()}))
      len = std::string(it->value().data(), it->value().size());
    log_request(log_file, log_time() + "\tEND\t" + method + "\t" + path_copy +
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
