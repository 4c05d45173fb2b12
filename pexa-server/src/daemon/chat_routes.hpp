// The chat-session routes under /api/ui/qacs/{qac_id}/chats/{canvas}/sessions.
#pragma once

#include "http/message.hpp"

namespace pexa::daemon {

// Declares the handlers for chat-session requests, each taking the UI state as const and the
// request by mutable reference and returning the whole answer. UiState is only forward-declared,
// which is enough for a reference parameter.
struct UiState;

http::Response list_sessions_route(const UiState& state, http::Request& req);
http::Response create_session_route(const UiState& state, http::Request& req);
http::Response show_session_route(const UiState& state, http::Request& req);
http::Response rename_session_route(const UiState& state, http::Request& req);
http::Response delete_session_route(const UiState& state, http::Request& req);
http::Response brief_session_route(const UiState& state, http::Request& req);
http::Response pin_session_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
