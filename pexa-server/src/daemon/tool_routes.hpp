// The agent tool server over HTTP: the MCP endpoint, the tool catalogue and tool route, connection info
// and the liveness probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "mcp/catalog.hpp"

namespace pexa::daemon {

// One MCP client that sent "initialize" over HTTP.
struct McpClientRecord {
  std::string name;
  std::string version;
  std::string mcp_session_id;
  std::uint64_t connected_at = 0;
  std::uint64_t last_seen = 0;
};

// The MCP clients that sent "initialize" over HTTP, ranked as GET /api/mcp-info lists them: larger
// connected_at first, creation order among equal seconds. Bounded: past kMaxRecords the last-ranked
// record goes, and names and versions are cut to kMaxText bytes. Every operation holds the lock
// only for a lookup or an insertion, never for a walk over all records.
class McpClients {
 public:
  static constexpr std::size_t kMaxRecords = 1000;
  static constexpr std::size_t kMaxText = 256;

  void add(McpClientRecord record);
  // Sets last_seen of the record with this session id; an unknown id changes nothing.
  void touch(std::string_view session_id, std::uint64_t now);
  // The first `n` records in rank order.
  std::vector<McpClientRecord> newest(std::size_t n) const;
  std::size_t size() const;

 private:
  // (connected_at, ~creation number): ascending order is the reverse of the rank order.
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  mutable std::mutex mu_;
  std::uint64_t created_ = 0;
  std::map<Key, McpClientRecord> by_rank_;
  std::unordered_map<std::string, Key> by_session_;
};

struct AppState {
  mcp::McpCatalog catalog;
  McpClients clients;
};

// The Host and Origin check of the tool routes: nullopt when the request passes, else the 403 answer.
std::optional<http::Response> guard_http_origin(const http::Request& req);

// A new MCP session id: nanoseconds since the epoch with a process-wide counter xor-ed into the upper
// 64 bits, as 32 hex digits grouped 8-4-4-4-12.
std::string new_mcp_session_id();

// GET /health, GET /api/tools, POST /api/tool/{name}, POST /api/mcp, GET /api/mcp-info.
http::Router tool_server_router(std::shared_ptr<AppState> state);

}  // namespace pexa::daemon
