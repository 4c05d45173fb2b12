// The user-interface routes that reach the maker's servers: the marketplace proxy and the package
// update check. Both run on the blocking-task pool.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "daemon/ui_state.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

// Whether the proxy forwards `method` (upper case) to `path`; see market_proxy_answer for the order of
// the checks.
bool market_path_allowed(std::string_view method, std::string_view path);

// POST /api/market/proxy with a body already read as JSON: always {"body", "code"}.
json::Json market_proxy_answer(const json::Json& request);
http::Response market_proxy(http::Request& req);

// GET /api/ui/qacs/{qac_id}/update/check
http::Response qac_update_check(const UiState& state, http::Request& req);

// The marketplace server's manifest address of a package: the id as one percent-encoded segment.
std::string package_manifest_url(std::string_view base, std::string_view id);

}  // namespace pexa::daemon
