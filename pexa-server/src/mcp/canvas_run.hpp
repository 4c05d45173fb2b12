// Agent tools that execute node code: one pass of a canvas, and one fund node run as a tool of a
// calling node. Both run on the calling thread with a fresh runner from make_node_runner().
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/catalog.hpp"

namespace pexa::mcp {

// Config members a node-tool call can never override in its target, nor change through the fallback
// to set_node_config.
inline constexpr std::array<std::string_view, 18> kProtectedConfigKeys = {
    "store",         "secret",           "api_key",           "base_url",         "host_api",
    "tools_dir",     "start_cmd",        "start_cmd_windows", "flag_path",        "allowed_roots",
    "allowed_paths", "allowed_hosts",    "security_level",    "allowed_binaries", "allowed_cwd_roots",
    "timeout_ms",    "stdout_max_bytes", "stderr_max_bytes",
};

bool is_protected_config_key(std::string_view key);

// The bare array of node runs, in the order the nodes ran.
Result<Json> run_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                        const std::optional<std::string>& entry_port, const Json& message,
                        const std::optional<std::string>& session_id);

// The target node's output parsed as JSON ({"raw": text} when it is not JSON), or the result of the
// agent tool of that name when the package has no such fund node.
Result<Json> run_node_tool(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_id,
                           const Json& payload);

}  // namespace pexa::mcp
