#include "daemon/fs_routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"
#include "http/mcp_token.hpp"

namespace pexa::daemon {

namespace {

constexpr std::string_view kOutsideHome = "path is outside the home folder";

// "." dropped, each ".." removing the component before it; nothing is looked up.
fs::path normalize_text(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const auto& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out = p.root_path();
  for (const auto& c : parts) out /= c;
  return out;
}

http::Response os_failure(int errnum) {
  return http::text(http::Status::bad_request, files::os_error(errnum));
}

// The request body as an FsBody (path required; encoding and content optional texts), or the
// framework's refusal.
struct FsBody {
  std::string path;
  std::optional<std::string> encoding;
  std::optional<std::string> content;
};

Result<FsBody, http::Response> read_fs_body(const http::Request& req) {
  auto checked = req.json();  // content type and syntax
  if (!checked) return err(std::move(checked).error());
  auto doc = json::parse_document(req.body());
  if (!doc)
    return err(
        http::text(http::Status::bad_request, "Failed to parse the request body as JSON: " + doc.error()));
  json::Reader reader(*doc);
  FsBody body;
  json::Fields f(reader, "", "struct FsBody");
  f.required("path", body.path);
  f.optional("encoding", body.encoding);
  f.optional("content", body.content);
  if (!f.finish()) return err(http::unprocessable(reader.error()));
  return body;
}

// Reads what `fd` holds to its end; the error is the errno value.
Result<std::string, int> read_all(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<http::Response> token_refusal(const http::Request& req) {
  auto token = http::read_mcp_token();
  if (token && req.has_header("Authorization") && http::bearer_matches(req.header("Authorization"), *token))
    return std::nullopt;
  return http::json(http::Status::unauthorized,
                    json::Json{{"code", -32001}, {"message", "Missing or invalid MCP token"}});
}

Result<JailedPath, ApiError> jailed(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return err(ApiError(500, "HOME is not set"));
  fs::path root_text = normalize_text(fs::absolute(fs::path(home)));

  fs::path wanted;
  if (path.substr(0, 2) == "~/")
    wanted = root_text / fs::path(path.substr(2));
  else if (fs::path(path).is_absolute())
    wanted = fs::path(path);
  else
    wanted = root_text / fs::path(path);
  wanted = normalize_text(wanted);
  if (!beneath::within(wanted, root_text)) return err(ApiError(403, std::string(kOutsideHome)));

  // Links resolved: the path itself when it exists, else its nearest existing ancestor.
  std::error_code ec;
  fs::path root = fs::canonical(root_text, ec);
  if (ec) return err(ApiError(500, "home folder: " + files::os_error(ec.value())));
  fs::path resolved = fs::weakly_canonical(wanted, ec);
  if (ec) return err(ApiError(400, files::os_error(ec.value())));
  if (!beneath::within(resolved, root)) return err(ApiError(403, std::string(kOutsideHome)));
  fs::path rel = resolved.lexically_relative(root);
  if (rel == ".") rel.clear();
  return JailedPath{root, rel};
}

http::Response fs_list(const http::Request& req) {
  auto pairs = http::parse_query(req.query);
  if (!pairs) return http::bad_query(pairs.error());
  std::optional<std::string> path;
  for (auto& [k, v] : *pairs) {
    if (k != "path") continue;
    if (path) return http::bad_query("duplicate field `path`");
    path = std::move(v);
  }
  auto where = jailed(path.value_or("."));
  if (!where) return where.error().response();

  auto fd = beneath::open(where->root, where->rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_failure(fd.error());
  DIR* dir = ::fdopendir(*fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(*fd);
    return os_failure(e);
  }
  json::Json entries = json::Json::array();
  while (true) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({{"name", utf8::lossy(name)}, {"type", is_dir ? "dir" : "file"}});
  }
  ::closedir(dir);
  return http::json(http::Status::ok,
                    json::Json{{"entries", std::move(entries)}, {"path", files::display(where->full())}});
}

http::Response fs_read(const http::Request& req) {
  auto body = read_fs_body(req);
  if (!body) return std::move(body).error();
  auto where = jailed(body->path);
  if (!where) return where.error().response();
  auto fd = beneath::open(where->root, where->rel, O_RDONLY);
  if (!fd) return os_failure(fd.error());
  auto bytes = read_all(*fd);
  ::close(*fd);
  if (!bytes) return os_failure(bytes.error());
  if (body->encoding == "base64")
    return http::json(http::Status::ok,
                      json::Json{{"base64", crypto::base64_encode(*bytes)}, {"status", 200}});
  return http::json(http::Status::ok, json::Json{{"status", 200}, {"text", utf8::lossy(*bytes)}});
}

http::Response fs_write(const http::Request& req) {
  auto body = read_fs_body(req);
  if (!body) return std::move(body).error();
  auto where = jailed(body->path);
  if (!where) return where.error().response();
  if (where->rel.has_parent_path())
    if (auto made = beneath::create_directories(where->root, where->rel.parent_path()); !made)
      return os_failure(made.error());
  auto fd = beneath::open(where->root, where->rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return os_failure(fd.error());
  const std::string content = body->content.value_or("");
  Status written = files::write_all(*fd, content);
  ::close(*fd);
  if (!written) return http::text(http::Status::bad_request, written.error());
  return http::json(http::Status::ok, json::Json{{"status", 200}, {"written", content.size()}});
}

}  // namespace pexa::daemon
