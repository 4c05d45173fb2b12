#include "daemon/fs_routes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"
#include "process/process.hpp"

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
  // Opening beneath the home folder refuses a link that leads out, one swapped in after the check too.
  if (errnum == EXDEV) return ApiError(403, std::string(kOutsideHome)).response();
  return http::text(http::Status::bad_request, files::os_error(errnum));
}

// The body of POST /api/fs/read and /api/fs/write.
struct FsBody {
  std::string path;
  std::optional<std::string> encoding;
  std::optional<std::string> content;
};

bool read_value(json::Reader& r, const std::string& at, FsBody& out) {
  json::Fields f(r, at, "struct FsBody");
  f.required("path", out.path);
  f.optional("encoding", out.encoding);
  f.optional("content", out.content);
  return f.finish();
}

// The body of POST /api/fs/ssh.
struct SshBody {
  std::string host, op, path;
  std::optional<std::string> encoding, content;
};

bool read_value(json::Reader& r, const std::string& at, SshBody& out) {
  json::Fields f(r, at, "struct SshBody");
  f.required("host", out.host);
  f.required("op", out.op);
  f.required("path", out.path);
  f.optional("encoding", out.encoding);
  f.optional("content", out.content);
  return f.finish();
}

// The request's JSON body as the record T, or the framework's refusal (415, 400 or 422).
template <class T>
Result<T, http::Response> read_body(const http::Request& req) {
  auto checked = req.json();  // content type and syntax
  if (!checked) return err(std::move(checked).error());
  auto body = json::read_record<T>(req.body());
  if (!body) return err(http::unprocessable(body.error()));
  return std::move(*body);
}

// A remote path that no command can take for an option: one beginning with "-" gets "./" before it.
std::string remote_path(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

// A remote path as shell text: below the remote home through "$HOME" for "~/", else quoted whole.
std::string remote_word(std::string_view path) {
  if (path.substr(0, 2) == "~/") return "\"$HOME\"/" + shell_quote(path.substr(2));
  return shell_quote(path);
}

// The folder of a remote path up to its last "/", with the same home reference; "." without one.
std::string remote_parent(std::string_view path) {
  if (path.substr(0, 2) == "~/") {
    std::string_view rest = path.substr(2);
    std::size_t slash = rest.rfind('/');
    return slash == std::string_view::npos ? "\"$HOME\"" : "\"$HOME\"/" + shell_quote(rest.substr(0, slash));
  }
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? shell_quote("/") : shell_quote(path.substr(0, slash));
}

std::string strip_base64_output(std::string_view out) {
  std::string s;
  for (char c : names::trim(out))
    if (c != '\n') s += c;
  return s;
}

// Bytes of the file encoded at a time: 64 KiB of Base64 (a multiple of three, so that the pieces join),
// 48 KiB or more of JSON text.
constexpr std::size_t kPieceInput = 48 * 1024;

// {"base64": ..., "status": 200} or {"status": 200, "text": ...} as the compact JSON writer gives them,
// the file's bytes encoded piece by piece as the client takes the answer: only the bytes are held whole,
// never their Base64 or JSON text (up to six times their size).
http::Response read_answer(std::string bytes, bool base64) {
  struct Read {
    std::string bytes;
    std::optional<json::LossyStringText> text;  // over `bytes`
    std::size_t at = 0;                         // Base64: the bytes encoded so far
    int part = 0;                               // 0 the head, 1 the encoded bytes, 2 the tail
  };
  auto read = std::make_shared<Read>();
  read->bytes = std::move(bytes);
  const std::string_view head = base64 ? R"({"base64":")" : R"({"status":200,"text":)";
  const std::string_view tail = base64 ? R"(","status":200})" : "}";
  std::uint64_t encoded;
  if (base64) {
    encoded = (read->bytes.size() + 2) / 3 * 4;
  } else {
    read->text.emplace(read->bytes);
    encoded = read->text->size();
  }
  auto more = [read, head, tail](std::string& out) {
    if (read->part == 0) {
      out += head;
      read->part = 1;
    } else if (read->part == 1) {
      bool left;
      if (read->text) {
        left = read->text->append_next(out, kPieceInput);
      } else {
        const std::string_view piece = std::string_view(read->bytes).substr(read->at, kPieceInput);
        out += crypto::base64_encode(piece);
        read->at += piece.size();
        left = read->at < read->bytes.size();
      }
      if (!left) read->part = 2;
    } else {
      out += tail;
      return false;
    }
    return true;
  };
  http::Response r{http::Status::ok, 11};
  r.set(http::bhttp::field::content_type, "application/json");
  r.source = std::make_shared<http::GeneratedBody>(head.size() + encoded + tail.size(), std::move(more));
  r.content_length(r.source->size());
  return r;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

Result<SshOutcome> ssh_run(const std::string& host, const std::string& command,
                           const std::optional<std::string>& input, std::chrono::seconds timeout) {
  process::Options o;
  o.program = "ssh";
  o.args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new", "--",
            host, command};
  o.in = process::Stream::pipe();
  o.out = process::Stream::pipe();
  o.contain = true;  // a time-out ends the client and everything it started
  auto child = process::spawn(o);
  if (!child) return err("ssh spawn: " + child.error());
  process::RunOptions ro;
  ro.input = input.value_or("");
  ro.deadline = process::Clock::now() + timeout;
  auto ran = process::run(*child, ro);
  if (!ran) return err("ssh wait: " + ran.error());
  if (ran->timed_out) return err(std::string("ssh timeout"));
  SshOutcome outcome;
  outcome.exit_code = ran->status.exited() ? ran->status.exit_code() : -1;
  if (utf8::valid(ran->out)) outcome.output = std::move(ran->out);
  return outcome;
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
  if (!files::within(wanted, root_text)) return err(ApiError(403, std::string(kOutsideHome)));

  // Links resolved: the path itself when it exists, else its nearest existing ancestor.
  std::error_code ec;
  fs::path root = fs::canonical(root_text, ec);
  if (ec) return err(ApiError(500, "home folder: " + files::os_error(ec.value())));
  fs::path resolved = fs::weakly_canonical(wanted, ec);
  if (ec) return err(ApiError(400, files::os_error(ec.value())));
  if (!files::within(resolved, root)) return err(ApiError(403, std::string(kOutsideHome)));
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

  auto fd = files::open_beneath(where->root, where->rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_failure(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return os_failure(errno);
  fd->release();  // the stream owns it now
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
  auto body = read_body<FsBody>(req);
  if (!body) return std::move(body).error();
  auto where = jailed(body->path);
  if (!where) return where.error().response();
  // Without blocking on a FIFO; only a regular file within the bound is read.
  auto fd = files::open_beneath(where->root, where->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return os_failure(fd.error());
  auto bytes = files::read_regular(fd->get(), files::kMaxReadBytes);
  if (!bytes) return http::text(http::Status::bad_request, bytes.error());
  return read_answer(std::move(*bytes), body->encoding == "base64");
}

http::Response fs_write(const http::Request& req) {
  auto body = read_body<FsBody>(req);
  if (!body) return std::move(body).error();
  auto where = jailed(body->path);
  if (!where) return where.error().response();
  if (where->rel.has_parent_path())
    if (auto made = files::create_directories_beneath(where->root, where->rel.parent_path()); !made)
      return os_failure(made.error());
  auto fd = files::open_beneath(where->root, where->rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return os_failure(fd.error());
  const std::string content = body->content.value_or("");
  Status written = files::write_all(fd->get(), content);
  if (!written) return http::text(http::Status::bad_request, written.error());
  return http::json(http::Status::ok, json::Json{{"status", 200}, {"written", content.size()}});
}

http::Response fs_ssh(const http::Request& req) {
  auto parsed = read_body<SshBody>(req);
  if (!parsed) return std::move(parsed).error();
  const SshBody& body = *parsed;

  try {
    struct Op {
      std::string command;
      std::optional<std::string> input;
      std::chrono::seconds timeout;
    };
    std::optional<Op> op;
    const std::string path = remote_path(body.path);
    const std::string p = remote_word(path);
    const bool base64 = body.encoding == "base64";
    // find has no "--" (its first word that begins with "-" starts the expression): the "./" does it.
    if (body.op == "list")
      op = Op{"find " + p + " -mindepth 1 -maxdepth 1 -printf '%y %f\\n' 2>/dev/null || ls -1 -- " + p,
              {},
              std::chrono::seconds(30)};
    else if (body.op == "read" && base64)
      op = Op{"base64 -- " + p + " 2>/dev/null || openssl base64 -in " + p, {}, std::chrono::seconds(120)};
    else if (body.op == "read")
      op = Op{"cat -- " + p, {}, std::chrono::seconds(120)};
    else if (body.op == "write")
      op = Op{"mkdir -p -- " + remote_parent(path) + " && cat > " + p, body.content.value_or(""),
              std::chrono::seconds(120)};
    if (!op) return http::text(http::Status::bad_gateway, "unknown ssh op: " + body.op);

    auto ran = ssh_run(body.host, op->command, op->input, op->timeout);
    if (!ran) return http::text(http::Status::bad_gateway, ran.error());
    std::string out = body.op == "write" ? std::string("ok")
                      : base64           ? strip_base64_output(ran->output)
                                         : std::move(ran->output);
    int status = ran->exit_code == 0 ? 200 : static_cast<int>(static_cast<std::uint16_t>(ran->exit_code));
    return http::json(http::Status::ok, json::Json{{"body", std::move(out)}, {"status", status}});
  } catch (const std::exception& e) {
    return http::text(http::Status::internal_server_error, std::string("ssh task: ") + e.what());
  }
}

}  // namespace pexa::daemon
