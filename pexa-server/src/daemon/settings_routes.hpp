// GET/PUT /api/settings, GET/POST /api/ui/activities and GET/POST /api/ui/progress.
#pragma once

#include "http/message.hpp"

namespace pexa::daemon {

// A forward declaration is enough because the handlers take the state by reference; a source file
// that reads its members must include daemon/ui_state.hpp itself, as those of the activity routes
// do.
struct UiState;

http::Response get_settings_route(const UiState& state, http::Request& req);
http::Response put_settings_route(const UiState& state, http::Request& req);
http::Response get_activities_route(const UiState& state, http::Request& req);
http::Response post_activities_route(const UiState& state, http::Request& req);
http::Response get_progress_route(const UiState& state, http::Request& req);
http::Response post_progress_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
