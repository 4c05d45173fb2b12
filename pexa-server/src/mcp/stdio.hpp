// MCP over standard input and output: one JSON-RPC message per line in, one compact reply per line out.
#pragma once

#include "mcp/catalog.hpp"

namespace pexa::mcp {

// Serves the catalog of the environment until standard input ends; returns the exit status (0).
// Standard output carries nothing but replies.
int serve_stdio();

// The same loop over any pair of descriptors.
int serve_lines(const McpCatalog& catalog, int in_fd, int out_fd);

}  // namespace pexa::mcp
