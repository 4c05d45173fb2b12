// The user-interface router of the daemon and its small routes.
#pragma once

#include <memory>
#include <string>

#include "daemon/ui_state.hpp"
#include "http/router.hpp"

namespace pexa::daemon {

std::string help_page_html();

// GET /api/version
http::Response version_answer();
// GET /api/ui/help
http::Response help_answer();

// The user-interface routes, in table order, sharing `state`.
http::Router ui_router(std::shared_ptr<const UiState> state);

}  // namespace pexa::daemon
