// The policy data of one node run's sandbox: which paths, hosts and programs the node's host calls
// may reach, read from the node's config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::node_runtime {

struct ProcPolicy {
  static constexpr std::uint32_t kTimeoutDefault = 10000;
  static constexpr std::uint32_t kTimeoutMax = 30000;
  static constexpr std::uint32_t kStdoutMax = 65536;
  static constexpr std::uint32_t kStderrMax = 16384;

  std::string security_level = "deny";
  std::vector<std::string> allowed_binaries;
  std::vector<std::string> allowed_cwd_roots;
  std::uint32_t timeout_ms = kTimeoutDefault;
  std::uint32_t stdout_max_bytes = kStdoutMax;
  std::uint32_t stderr_max_bytes = kStderrMax;

  // Keys that are absent or of another kind keep their defaults; numbers are lowered to their bounds.
  // A config that is not an object gives all defaults.
  static ProcPolicy from_config(const json::Json& config);

  // The canonical program that argv[0] names, when the level admits it; else "denied-argv".
  // Bare names are looked up only in the fixed tool folders, never in the user's search path.
  Result<std::filesystem::path> executable(std::string_view program) const;
};

// One node run's sandbox store data. Kept a plain struct so that the run's WASI context and resource
// table can sit beside the policy.
struct NodeCtx {
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_paths;
  ProcPolicy proc;

  static NodeCtx from_config(const json::Json& config);

  // The path that a file operation acts on, or the refusal text. With no allowed paths every path
  // passes unchanged; otherwise the path is resolved (symbolic links followed, a missing tail taken
  // from its nearest existing ancestor) and must lie inside one of the entries.
  static Result<std::filesystem::path> check_path(const std::vector<std::string>& allowed_paths,
                                                  std::string_view path);
  Result<std::filesystem::path> check_path(std::string_view path) const {
    return check_path(allowed_paths, path);
  }

  // Whether `host` (already lower-cased by the URL parser) passes `allowed_hosts`; an empty list
  // admits every host.
  static bool host_allowed(const std::vector<std::string>& allowed_hosts, std::string_view host);
  bool host_allowed(std::string_view host) const { return host_allowed(allowed_hosts, host); }
};

// Refusal texts of the two lists.
std::string path_refused(std::string_view path);
std::string host_refused(std::string_view host);

}  // namespace pexa::node_runtime
