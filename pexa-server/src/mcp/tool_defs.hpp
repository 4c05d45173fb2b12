// The catalogue of agent tools announced by "tools/list" and GET /api/tools.
#pragma once

#include "common/json.hpp"

namespace pexa::mcp {

// 16 tool objects {name, description, annotations, inputSchema}, built fresh on every call.
json::Json tool_defs();

}  // namespace pexa::mcp
