// The daemon's complete router, assembled in its fixed order.
#pragma once

#include <filesystem>
#include <memory>

#include "http/router.hpp"

namespace pexa::daemon {

// User-interface router (with the static front end and the access log when a front-end folder is
// found), merged into the tool server's routes, then the sign-in routes, the diagnostics layer, the
// install routes, CORS, then the door for the maker's web origins, the cross-origin refusal and
// outermost the loopback Host check.
std::shared_ptr<const http::Router> build_app_router();

}  // namespace pexa::daemon
