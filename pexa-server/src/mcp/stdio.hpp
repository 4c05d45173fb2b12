// MCP over standard input and output: one JSON-RPC message per line in, one compact reply per line out.
#pragma once

#include <cstddef>

#include "mcp/catalog.hpp"

namespace pexa::mcp {

// The longest input line read; a longer one is dropped as it arrives and answered with a parse
// error (-32700), and reading goes on with the next line.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// Serves the catalog of the environment until standard input ends; returns the exit status (0).
// Standard output carries nothing but replies.
int serve_stdio();

// The same loop over any pair of descriptors.
int serve_lines(const McpCatalog& catalog, int in_fd, int out_fd, std::size_t max_line = kMaxLineBytes);

}  // namespace pexa::mcp
