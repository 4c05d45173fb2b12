#include "http/static_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/files.hpp"

namespace pexa::http {

namespace fs = std::filesystem;

namespace {

bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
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

// The regular file `rel` names under `root`, or nullopt. Segments "." and ".." and any segment that
// decodes to something holding "/", "\" or NUL refuse the path; symbolic links leading out of the
// folder refuse it too.
std::optional<fs::path> resolve_under(const fs::path& root, const fs::path& real_root,
                                      std::string_view raw_path) {
  auto decoded = percent_decode(raw_path);
  if (!decoded) return std::nullopt;
  std::string_view p = *decoded;
  bool is_dir_request = !p.empty() && p.back() == '/';
  fs::path rel;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view seg =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!seg.empty()) rel /= std::string(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path candidate = root / rel;
  if (is_dir_request) candidate /= "index.html";
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto [ri, fi] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (ri != real_root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Response file_response(const fs::path& file) {
  auto bytes = files::read(file);
  if (!bytes) return empty(Status::not_found);
  Response r{Status::ok, 11};
  r.set(bhttp::field::content_type, std::string(content_type_for(file)));
  r.body() = std::move(*bytes);
  r.content_length(r.body().size());
  return r;
}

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
  if (auto exe = executable_dir()) {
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
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root;
  return [root = std::move(root), real_root](Request& req) -> Response {
    if (auto file = resolve_under(root, real_root, req.path)) return file_response(*file);
    return file_response(root / "index.html");
  };
}

}  // namespace pexa::http
