// The agent tool server over HTTP: the MCP endpoint, the tool catalogue and tool route, connection info
// and the liveness probe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "mcp/catalog.hpp"

namespace pexa::http {

// One MCP client that sent "initialize" over HTTP.
struct McpClientRecord {
  std::string name;
  std::string version;
  std::string mcp_session_id;
  std::uint64_t connected_at = 0;
  std::uint64_t last_seen = 0;
};

struct AppState {
  mcp::McpCatalog catalog;
  std::mutex clients_mu;
  std::vector<McpClientRecord> clients;  // appended, never pruned
};

// The Host and Origin check of the tool routes: nullopt when the request passes, else the 403 answer.
std::optional<Response> guard_http_origin(const Request& req);

// A new MCP session id: nanoseconds since the epoch with a process-wide counter xor-ed into the upper
// 64 bits, as 32 hex digits grouped 8-4-4-4-12.
std::string new_mcp_session_id();

// GET /health, GET /api/tools, POST /api/tool/{name}, POST /api/mcp, GET /api/mcp-info.
Router tool_server_router(std::shared_ptr<AppState> state);

}  // namespace pexa::http
