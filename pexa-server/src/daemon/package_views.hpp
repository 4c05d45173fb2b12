// Read-only views of the installed packages for the web front end: the package list, the canvas names
// of a package, one canvas opened with its nodes' details, package files (assets), the package's own
// HTML face and its statistics. Every request reads the catalog anew.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

struct UiState;

// The package list items ({dir, has_icon, id, title, version}) in the order the root listing yields.
json::Json package_list(const std::filesystem::path& catalog_root);

// The canvases of a package as every listing shows them (mcp::listed_canvases); none when unreadable.
std::vector<std::string> canvas_names(const std::filesystem::path& package_dir);

// The Content-Type of an asset by its extension (lower case only).
const char* asset_content_type(const std::string& file_name);

http::Response packages_route(const UiState& state, http::Request& req);
http::Response canvases_route(const UiState& state, http::Request& req);
http::Response open_route(const UiState& state, http::Request& req);
http::Response asset_route(const UiState& state, http::Request& req);
http::Response face_route(const UiState& state, http::Request& req);
http::Response stats_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
