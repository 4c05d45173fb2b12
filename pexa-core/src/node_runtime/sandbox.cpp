#include "node_runtime/sandbox.hpp"

#include <algorithm>
#include <optional>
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

// The canonical form of an entry, when it resolves now.
std::optional<fs::path> resolved_entry(std::string_view e) {
  if (e.empty() || e.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path form = fs::canonical(fs::path(e), ec);
  if (ec) return std::nullopt;
  return form;
}

// An `allowed_paths` entry with "/*" at its end dropped: the same entry.
std::string_view path_entry_text(std::string_view e) {
  if (e.size() >= 2 && e.substr(e.size() - 2) == "/*") e.remove_suffix(2);
  return e;
}

// The folder or file an `allowed_paths` entry stands for: its canonical form, or the text itself where
// it does not resolve. Read anew at every check, so links count as they are at that moment.
std::string path_entry_root(std::string_view e) {
  e = path_entry_text(e);
  auto form = resolved_entry(e);
  return form ? form->native() : std::string(e);
}

bool has_dot_segment(std::string_view e) {
  for (std::size_t i = 0; i <= e.size();) {
    std::size_t j = std::min(e.find('/', i), e.size());
    const std::string_view seg = e.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

// What an `allowed_paths` entry (its "/*" dropped) admits, where that is settled now: the canonical form
// of an absolute entry without "." or ".." that resolves. A ".." can climb out of a folder made later, a
// name that does not exist yet can become a link to anywhere, and a relative entry resolves against the
// current folder of whichever process runs the node.
std::optional<fs::path> settled_path_entry(std::string_view e) {
  if (!e.starts_with('/') || has_dot_segment(e)) return std::nullopt;
  return resolved_entry(e);
}

int level_rank(std::string_view level) {
  if (level == "full") return 3;
  if (level == "readonly") return 2;
  if (level == "standard") return 1;
  return 0;  // "deny" and every other text
}

// Whether the pattern "*.{base}" admits `host`: the base itself or a name under it.
bool under_wildcard(std::string_view base, std::string_view host) {
  return host.ends_with(base) && (host.size() == base.size() || host[host.size() - base.size() - 1] == '.');
}

// Every host that the entry `narrow` admits, some entry of `wide` admits.
bool host_entry_covered(std::string_view narrow, const std::vector<std::string>& wide) {
  if (!narrow.starts_with("*.")) return NodeCtx::host_allowed(wide, narrow);
  return std::any_of(wide.begin(), wide.end(), [&](std::string_view w) {
    return w.starts_with("*.") && under_wildcard(w.substr(2), narrow.substr(2));
  });
}

// Every path that the entry `narrow` admits, some entry of `wide` admits. An entry whose reach may
// still change is covered only by the same entry.
bool path_entry_covered(std::string_view narrow, const std::vector<std::string>& wide) {
  const std::string_view text = path_entry_text(narrow);
  if (std::any_of(wide.begin(), wide.end(), [&](std::string_view w) { return path_entry_text(w) == text; }))
    return true;
  const auto root = settled_path_entry(text);
  return root && std::any_of(wide.begin(), wide.end(), [&](const std::string& w) {
           return path_inside(root->native(), path_entry_root(w));
         });
}

// Every program (`inside` false) or working folder (`inside` true) that the entry `narrow` admits,
// some entry of `wide` admits. An entry that does not resolve now may resolve later: only the same
// entry in `wide` covers it.
bool proc_entry_covered(const std::string& narrow, const std::vector<std::string>& wide, bool inside) {
  if (narrow.find('\0') != std::string::npos || (!inside && !fs::path(narrow).is_absolute())) return true;
  if (std::find(wide.begin(), wide.end(), narrow) != wide.end()) return true;
  auto form = resolved_entry(narrow);
  if (!form) return false;
  return std::any_of(wide.begin(), wide.end(), [&](const std::string& w) {
    if (!inside && !fs::path(w).is_absolute()) return false;
    auto other = resolved_entry(w);
    return other && (inside ? path_inside(form->native(), other->native()) : *form == *other);
  });
}

}  // namespace

bool admits_no_more(std::string_view key, const json::Json* value, const json::Json* bound) {
  json::Json narrow = json::Json::object(), wide = json::Json::object();
  if (value) narrow[std::string(key)] = *value;
  if (bound) wide[std::string(key)] = *bound;
  const NodeCtx n = NodeCtx::from_config(narrow), w = NodeCtx::from_config(wide);
  auto every = [](const std::vector<std::string>& list, auto&& covered) {
    return std::all_of(list.begin(), list.end(), covered);
  };
  if (key == "security_level") return level_rank(n.proc.security_level) <= level_rank(w.proc.security_level);
  if (key == "timeout_ms") return n.proc.timeout_ms <= w.proc.timeout_ms;
  if (key == "stdout_max_bytes") return n.proc.stdout_max_bytes <= w.proc.stdout_max_bytes;
  if (key == "stderr_max_bytes") return n.proc.stderr_max_bytes <= w.proc.stderr_max_bytes;
  // An empty path or host list admits everything.
  if (key == "allowed_paths")
    return w.allowed_paths.empty() ||
           (!n.allowed_paths.empty() &&
            every(n.allowed_paths, [&](const std::string& e) { return path_entry_covered(e, w.allowed_paths); }));
  if (key == "allowed_hosts")
    return w.allowed_hosts.empty() ||
           (!n.allowed_hosts.empty() &&
            every(n.allowed_hosts, [&](const std::string& e) { return host_entry_covered(e, w.allowed_hosts); }));
  if (key == "allowed_binaries")
    return every(n.proc.allowed_binaries,
                 [&](const std::string& e) { return proc_entry_covered(e, w.proc.allowed_binaries, false); });
  if (key == "allowed_cwd_roots")
    return every(n.proc.allowed_cwd_roots,
                 [&](const std::string& e) { return proc_entry_covered(e, w.proc.allowed_cwd_roots, true); });
  return false;
}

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
    if (path_inside(walked->text, path_entry_root(entry))) {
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
    if (entry.starts_with("*.") ? under_wildcard(entry.substr(2), host) : host == entry) return true;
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
