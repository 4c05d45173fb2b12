#include "http/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace pexa::http {

namespace fs = std::filesystem;

namespace {

// Files up to this size are read whole; larger ones are sent from the open file as the client reads.
constexpr std::uint64_t kReadWhole = 64 * 1024;

bool has_index(const fs::path& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_regular_file(dir / "index.html", ec);
}

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeRow kTypes[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
};

// The path relative to the folder, or nullopt when a segment is "." or "..", or decodes to something
// holding "\" or NUL (an encoded "/" splits segments like a plain one). A path ending in "/" names
// that folder's index.html.
std::optional<std::string> relative_path(std::string_view raw_path) {
  auto decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  std::string rel;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!seg.empty()) {
      if (!rel.empty()) rel += '/';
      rel += seg;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (p.empty() || p.back() == '/') rel += rel.empty() ? "index.html" : "/index.html";
  return rel;
}

// The front-end folder, opened once; files are opened relative to it so that nothing outside it is
// reached, symbolic links included.
class UiFolder {
 public:
  explicit UiFolder(fs::path root) : root_(std::move(root)) {
    dirfd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::error_code ec;
    real_root_ = fs::canonical(root_, ec);
    if (ec) real_root_ = root_;
  }
  ~UiFolder() {
    if (dirfd_ >= 0) ::close(dirfd_);
  }
  UiFolder(const UiFolder&) = delete;
  UiFolder& operator=(const UiFolder&) = delete;

  // The regular file `rel` names inside the folder: small files read whole, larger ones left open
  // for the server to send in pieces.
  std::optional<Response> answer(const std::string& rel) const {
    int fd = open_beneath(rel);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    Response r{Status::ok, 11};
    r.set(bhttp::field::content_type, std::string(content_type_for(rel)));
    // The front end frames nothing but its own pages; no other site may frame it.
    r.set("Content-Security-Policy", "frame-ancestors 'self'");
    r.set(bhttp::field::x_frame_options, "SAMEORIGIN");
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kReadWhole) {
      r.source = std::make_shared<FileBody>(fd, size);
      r.content_length(size);
      return r;
    }
    std::string& out = r.body();
    out.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    r.content_length(got);
    return r;
  }

 private:
  int open_beneath(const std::string& rel) const {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (dirfd_ >= 0) {
      open_how how{};
      how.flags = kFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      int fd = static_cast<int>(::syscall(SYS_openat2, dirfd_, rel.c_str(), &how, sizeof how));
      if (fd >= 0 || errno != ENOSYS) return fd;
    }
    // Kernels without openat2: resolve every link and stay inside the folder.
    std::error_code ec;
    fs::path real = fs::canonical(root_ / rel, ec);
    if (ec) return -1;
    auto [ri, fi] = std::mismatch(real_root_.begin(), real_root_.end(), real.begin(), real.end());
    if (ri != real_root_.end()) return -1;
    return ::open(real.c_str(), kFlags);
  }

  fs::path root_;
  fs::path real_root_;
  int dirfd_ = -1;
};

}  // namespace

std::string_view content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& row : kTypes)
    if (row.ext == ext) return row.type;
  return "application/octet-stream";
}

std::optional<fs::path> find_ui_dir(const fs::path& source_ui_dir) {
  if (const char* v = std::getenv("PEXA_UI_DIR"); v != nullptr && has_index(v)) return fs::path(v);
  if (auto exe = paths::executable_dir()) {
    if (exe->has_parent_path() && exe->parent_path() != *exe) {
      fs::path up = exe->parent_path();
      for (const fs::path& c : {up / "Resources" / "ui" / "dist", up / "Resources" / "_up_" / "ui" / "dist"})
        if (has_index(c)) return c;
      if (has_index(*exe / "ui" / "dist")) return *exe / "ui" / "dist";
    }
  }
  if (has_index(source_ui_dir)) return source_ui_dir;
  return std::nullopt;
}

Handler static_files(fs::path root) {
  auto folder = std::make_shared<const UiFolder>(std::move(root));
  return [folder](Request& req) -> Response {
    if (auto rel = relative_path(req.path))
      if (auto file = folder->answer(*rel)) return std::move(*file);
    if (auto index = folder->answer("index.html")) return std::move(*index);
    return empty(Status::not_found);
  };
}

}  // namespace pexa::http
