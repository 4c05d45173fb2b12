#include "node_runtime/sandbox.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace pexa::node_runtime {

namespace fs = std::filesystem;

namespace {

const json::Json* member(const json::Json& config, const char* key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

std::vector<std::string> string_list(const json::Json& config, const char* key) {
  std::vector<std::string> out;
  const json::Json* v = member(config, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::uint32_t bounded(const json::Json& config, const char* key, std::uint32_t fallback,
                      std::uint32_t bound) {
  const json::Json* v = member(config, key);
  if (v == nullptr) return fallback;
  std::uint64_t n;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    return fallback;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, bound));
}

// Path components as compared by the rule: the root, then every non-empty segment but ".".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    i = j + 1;
  }
  return out;
}

bool inside(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

// Canonical form of `text`; a path that does not exist yet takes the canonical form of its nearest
// existing ancestor with the rest appended. A ".." in that rest, or a symbolic link where the rest
// begins (one that leads nowhere), would let the operation leave the resolved folder: refused.
Result<fs::path> resolve(std::string_view text) {
  if (text.empty()) return err("empty path");
  if (text.find('\0') != std::string_view::npos) return err("NUL in path");
  std::error_code ec;
  fs::path full(text);
  if (full.is_relative()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return err(ec.message());
    full = cwd / full;
  }
  std::string s = full.native();
  std::vector<std::string> parts;
  parts.push_back("/");
  for (std::string_view c : components(s)) {
    if (c != "/") parts.emplace_back(c);
  }
  for (std::size_t k = parts.size(); k >= 1; --k) {
    fs::path prefix;
    for (std::size_t i = 0; i < k; ++i) prefix /= parts[i];
    fs::path base = fs::canonical(prefix, ec);
    if (ec) continue;
    for (std::size_t i = k; i < parts.size(); ++i) {
      if (parts[i] == "..") return err("`..` below a missing folder");
      if (i == k) {
        struct stat st;
        if (::lstat((base / parts[i]).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
          return err("dangling symbolic link");
      }
      base /= parts[i];
    }
    return base;
  }
  return err("unresolvable path");
}

}  // namespace

ProcPolicy ProcPolicy::from_config(const json::Json& config) {
  ProcPolicy p;
  const json::Json* level = member(config, "security_level");
  if (level != nullptr && level->is_string()) p.security_level = level->get<std::string>();
  p.allowed_binaries = string_list(config, "allowed_binaries");
  p.allowed_cwd_roots = string_list(config, "allowed_cwd_roots");
  p.timeout_ms = bounded(config, "timeout_ms", kTimeoutDefault, kTimeoutMax);
  p.stdout_max_bytes = bounded(config, "stdout_max_bytes", kStdoutMax, kStdoutMax);
  p.stderr_max_bytes = bounded(config, "stderr_max_bytes", kStderrMax, kStderrMax);
  return p;
}

NodeCtx NodeCtx::from_config(const json::Json& config) {
  NodeCtx ctx;
  ctx.allowed_hosts = string_list(config, "allowed_hosts");
  ctx.allowed_paths = string_list(config, "allowed_paths");
  ctx.proc = ProcPolicy::from_config(config);
  return ctx;
}

Result<fs::path> NodeCtx::check_path(const std::vector<std::string>& allowed_paths, std::string_view path) {
  if (allowed_paths.empty()) return fs::path(path);
  auto resolved = resolve(path);
  if (!resolved) return err(path_refused(path));
  for (const std::string& entry : allowed_paths) {
    std::string_view e = entry;
    if (e.size() >= 2 && e.substr(e.size() - 2) == "/*") e.remove_suffix(2);
    std::error_code ec;
    fs::path form = e.empty() ? fs::path() : fs::canonical(fs::path(e), ec);
    std::string root = (ec || e.empty()) ? std::string(e) : form.native();
    if (inside(resolved->native(), root)) return std::move(resolved).value();
  }
  return err(path_refused(path));
}

bool NodeCtx::host_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host) {
  if (allowed_hosts.empty()) return true;
  for (std::string_view entry : allowed_hosts) {
    if (entry.size() >= 2 && entry.substr(0, 2) == "*.") {
      std::string_view rest = entry.substr(2);
      if (host == rest) return true;
      if (host.size() > rest.size() && host.substr(host.size() - rest.size()) == rest &&
          host[host.size() - rest.size() - 1] == '.')
        return true;
    } else if (host == entry) {
      return true;
    }
  }
  return false;
}

std::string path_refused(std::string_view path) {
  return "path '" + std::string(path) + "' не разрешён в config.allowed_paths";
}

std::string host_refused(std::string_view host) {
  return "host '" + std::string(host) + "' не разрешён в config.allowed_hosts";
}

}  // namespace pexa::node_runtime
