#include "daemon/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kUploadTypes[] = {
    {"html", "text/html"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"txt", "text/plain"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

http::Response json_error(http::Status status, std::string text) {
  return http::json(status, json::Json{{"error", std::move(text)}});
}

// The last value of `key` in the query; nullopt when absent. The error is the framework's refusal.
Result<std::optional<std::string>, http::Response> query_value(const http::Request& req,
                                                               std::string_view key) {
  auto pairs = http::parse_query(req.query);
  if (!pairs) return err(http::bad_query(pairs.error()));
  std::optional<std::string> found;
  for (auto& [k, v] : *pairs)
    if (k == key) found = std::move(v);
  return found;
}

std::atomic<std::uint64_t> g_upload_counter{0};

std::string ms_name(std::uint64_t ms, std::string_view name) {
  return std::to_string(ms) + "-" + std::string(name);
}

}  // namespace

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string upload_stored_name(std::string_view filename, std::uint64_t now_ms) {
  std::string_view last;
  std::string_view rest = filename;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  // A NUL byte would cut the name short on its way to the system.
  if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos)
    return "unknown_" + std::to_string(now_ms);
  return std::string(last);
}

std::string_view upload_content_type(const fs::path& file) {
  const std::string name = file.filename().native();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !utf8::valid(name)) return kOctetStream;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  for (const auto& t : kUploadTypes)
    if (t.extension == ext) return t.type;
  return kOctetStream;
}

http::Response upload_too_large() {
  return json_error(http::Status::bad_request, "failed to read request body");
}

http::Response upload(const http::Request& req, const fs::path& data_dir) {
  auto filename = query_value(req, "filename");
  if (!filename) return std::move(filename).error();
  if (!*filename) return json_error(http::Status::bad_request, "filename parameter required");
  std::string stored = upload_stored_name(**filename, unix_millis());
  const std::string& bytes = req.body();
  if (bytes.size() > kMaxUploadBytes) return upload_too_large();

  fs::path dir = data_dir / "uploads";
  if (Status made = files::make_private_dirs(data_dir, "uploads"); !made)
    return json_error(http::Status::internal_server_error, "failed to create uploads dir: " + made.error());
  // Written whole under a name of its own first, then linked to its name only where nothing has that
  // name yet: a failed write (a full disk) leaves no file behind, and two uploads of one name within
  // one millisecond never share a file (the later takes the next millisecond's name).
  const fs::path tmp = dir / (".upload-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_upload_counter.fetch_add(1)) + ".tmp");
  // The user's alone from the start, whatever the umask: the link below shares this file's mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  Status written = fd < 0 ? Status(err(files::os_error(errno))) : Status();
  if (written && ::fchmod(fd, 0600) != 0) written = err(files::os_error(errno));
  if (written) written = files::write_all(fd, bytes);
  if (fd >= 0) {
    if (written && ::fsync(fd) != 0) written = err(files::os_error(errno));
    ::close(fd);
  }
  fs::path target;
  for (std::uint64_t ms = unix_millis(); written; ++ms) {
    target = dir / ms_name(ms, stored);
    if (::link(tmp.c_str(), target.c_str()) == 0) break;
    if (errno != EEXIST) written = err(files::os_error(errno));
  }
  ::unlink(tmp.c_str());
  if (!written)
    return json_error(http::Status::internal_server_error, "failed to write file: " + written.error());

  json::Json answer = {{"name", **filename}, {"path", files::display(target)}, {"size", bytes.size()}};
  return http::json(http::Status::ok, answer);
}

http::Response get_upload(const http::Request& req, const fs::path& data_dir) {
  auto path = query_value(req, "path");
  if (!path) return std::move(path).error();
  if (!*path) return json_error(http::Status::bad_request, "path parameter required");
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(**path), ec);
  if (ec) return json_error(http::Status::forbidden, "invalid path");
  fs::path uploads = fs::canonical(data_dir / "uploads", ec);
  if (ec) return json_error(http::Status::forbidden, "uploads directory error");
  if (!files::within(resolved, uploads)) return json_error(http::Status::forbidden, "path not allowed");

  // Opened again beneath the folder, so a link swapped in meanwhile cannot lead outside it; only a
  // regular file is read (a FIFO placed there never holds the request).
  auto bytes = files::read_beneath(uploads, resolved.lexically_relative(uploads));
  if (!bytes) return http::text(http::Status::not_found, "file not found");

  http::Response res{http::Status::ok, 11};
  std::string_view type = upload_content_type(resolved);
  res.set(http::bhttp::field::content_type, std::string(type));
  // Served from the daemon's own origin: never sniffed into another type, and a document (HTML, SVG)
  // opens in a sandbox of its own without scripts. PDFs are left out, as browsers refuse to show
  // them sandboxed; their viewer does not run as a page of this origin.
  res.set("X-Content-Type-Options", "nosniff");
  if (type != "application/pdf") res.set("Content-Security-Policy", "sandbox");
  res.body() = std::move(*bytes);
  res.content_length(res.body().size());
  return res;
}

http::Response crash_logs(const fs::path& crash_logs_dir) {
  struct Log {
    std::string name;
    fs::file_time_type modified;
    fs::path path;
  };
  std::vector<Log> logs;
  std::error_code ec;
  fs::directory_iterator it(crash_logs_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::regular) continue;
    std::string name = it->path().filename().native();
    if (!utf8::valid(name)) continue;
    fs::file_time_type modified = fs::last_write_time(it->path(), e2);
    if (e2) modified = fs::file_time_type::clock::now();
    logs.push_back({std::move(name), modified, it->path()});
  }
  std::stable_sort(logs.begin(), logs.end(),
                   [](const Log& a, const Log& b) { return a.modified > b.modified; });
  if (logs.size() > kCrashLogsListed) logs.resize(kCrashLogsListed);

  json::Json list = json::Json::array();
  for (const Log& log : logs) {
    auto text = files::read(log.path);
    bool readable = text && utf8::valid(*text);
    list.push_back(
        {{"content", readable ? *text : std::string("Error reading log file")}, {"filename", log.name}});
  }
  return http::json(http::Status::ok, json::Json{{"logs", std::move(list)}});
}

http::Response post_crash_report(const http::Request& req, const fs::path& data_dir) {
  auto body = req.json();
  if (!body) return std::move(body).error();
  // A report holds what the user was doing: theirs alone, as the folder.
  fs::path dir = data_dir / "crashes";
  if (Status made = files::make_private_dirs(data_dir, "crashes"); !made)
    return http::text(http::Status::internal_server_error, "failed to create crashes dir: " + made.error());
  fs::path file = dir / ("crash-report-" + std::to_string(unix_millis()) + ".json");
  Status written = files::write_in_place(file, json::pretty(*body), files::Access::owner_only);
  if (!written)
    return http::text(http::Status::internal_server_error,
                      "failed to write crash report: " + written.error());
  return http::json(http::Status::ok, json::Json{{"message", "crash report saved"}, {"ok", true}});
}

}  // namespace pexa::daemon
