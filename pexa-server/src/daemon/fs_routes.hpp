// File routes: list, read and write files in the user's home folder, and the same on another machine
// through the system's ssh client. They reach far beyond the catalog, so every caller must present
// the daemon's bearer token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daemon/ui_state.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

// A local path resolved inside the home folder: `root` is the home folder with its links resolved
// and `rel` the path below it, free of links at the time of the check. Opening `rel` below `root`
// with beneath::open fails rather than follow a link swapped in later.
struct JailedPath {
  fs::path root;
  fs::path rel;
  fs::path full() const { return rel.empty() ? root : root / rel; }
};

// Resolves `path` against the home folder (HOME): "~/" and other relative paths below it, absolute
// paths as they are; "." and ".." textually; then links. Refused with 403 when the result is not
// the home folder or below it.
Result<JailedPath, ApiError> jailed(std::string_view path);

// Answers 401 unless the request carries "Authorization: Bearer <mcp_token>".
std::optional<http::Response> token_refusal(const http::Request& req);

http::Response fs_list(const http::Request& req);
http::Response fs_read(const http::Request& req);
http::Response fs_write(const http::Request& req);

}  // namespace pexa::daemon
