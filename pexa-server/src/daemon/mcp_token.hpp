// The MCP bearer token of the daemon: the owner-only file mcp_token in the data folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

// The file's content trimmed; nullopt when missing, unreadable or empty.
std::optional<std::string> read_mcp_token();

// Fills `out` with `n` bytes of the system's cryptographic random source.
pexa::Status system_random(unsigned char* out, std::size_t n);
using RandomSource = pexa::Status (*)(unsigned char* out, std::size_t n);

// The process's token: cached after the first call; loaded from the file or, when there is none,
// made from 20 random bytes as 40 lower-case hex characters and written to a file created owner-only
// (0600) before anything is written to it. A failure to write is ignored. When the random source fails
// there is no token: nothing is cached or written, and the next call tries again.
Result<std::string> ensure_mcp_token(RandomSource random = system_random);

// "Bearer <token>" after trimming, compared in time independent of where the texts differ.
bool bearer_matches(std::string_view authorization, const std::string& token);

// The head check of the routes that need the token: "Authorization: Bearer <mcp_token>", else 401
// {"code":-32001,"message":"Missing or invalid MCP token"}. Runs before the body is read.
std::optional<http::Response> require_mcp_token(const http::Request& head);

}  // namespace pexa::daemon
