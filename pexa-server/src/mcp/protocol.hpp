// MCP (JSON-RPC 2.0, protocol version "2024-11-05") over one request at a time; the transports
// decide only how a request arrives and how its reply leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"

namespace pexa::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "quorvane-pexa-core";
inline constexpr const char* kServerVersion = "0.2.12";
inline constexpr int kParseError = -32700;
inline constexpr int kMethodError = -32000;
inline constexpr std::size_t kInstructionsLimit = 1500;  // code points

struct QacFacts {
  std::string id;
  std::string title;
  std::string version;
  std::uint64_t nodes = 0;  // fund node count
};

std::vector<QacFacts> qac_facts(const std::vector<QacEntry>& entries);

// The Russian instructions of "initialize" for these packages, cut to the limit.
std::string instructions_text(const std::vector<QacFacts>& packages);

// Cuts a text longer than `limit` code points to its first `limit` and then just after the last "."
// in them, when there is one.
std::string cut_instructions(std::string text, std::size_t limit = kInstructionsLimit);

// The complete reply envelope, or nothing (only for "notifications/initialized"). Never fails.
std::optional<Json> handle_request(const McpCatalog& catalog, const Json& request);

// The "tools/call" result of a tool outcome: the value's compact JSON as text (and the value itself as
// structuredContent when it is an object), or the error text with "isError": true.
Json tool_call_result(ToolOutcome outcome);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
Json error_reply(const Json& id, int code, const std::string& message);

}  // namespace pexa::mcp
