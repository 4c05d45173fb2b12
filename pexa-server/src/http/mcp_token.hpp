// The MCP bearer token of the daemon: the owner-only file mcp_token in the data folder.
#pragma once

#include <optional>
#include <string>

namespace pexa::http {

// The file's content trimmed; nullopt when missing, unreadable or empty.
std::optional<std::string> read_mcp_token();

// The process's token: cached after the first call; loaded from the file or, when there is none,
// made from 20 random bytes as 40 lower-case hex characters and written to a file created owner-only
// (0600) before anything is written to it. A failure to write is ignored.
std::string ensure_mcp_token();

// "Bearer <token>" after trimming, compared in time independent of where the texts differ.
bool bearer_matches(std::string_view authorization, const std::string& token);

}  // namespace pexa::http
