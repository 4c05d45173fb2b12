#include "node_runtime/sandbox.hpp"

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

Result<FileTarget> NodeCtx::file_target(const std::vector<std::string>& allowed_paths, std::string_view path) {
  FileTarget t;
  if (allowed_paths.empty()) {
    t.given = std::string(path);
    return t;
  }
  auto walked = walk_path(path);
  if (!walked) return err(path_refused(path));
  for (const std::string& entry : allowed_paths) {
    std::string_view e = entry;
    if (e.size() >= 2 && e.substr(e.size() - 2) == "/*") e.remove_suffix(2);
    std::error_code ec;
    fs::path form = e.empty() || e.find('\0') != std::string_view::npos ? fs::path() : fs::canonical(fs::path(e), ec);
    std::string root = (ec || form.empty()) ? std::string(e) : form.native();
    if (path_inside(walked->text, root)) {
      t.confined = true;
      t.walked = std::move(walked).value();
      return t;
    }
  }
  return err(path_refused(path));
}

Result<fs::path> NodeCtx::check_path(const std::vector<std::string>& allowed_paths, std::string_view path) {
  auto t = file_target(allowed_paths, path);
  if (!t) return err(std::move(t).error());
  return fs::path(t->confined ? t->walked.text : t->given);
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
