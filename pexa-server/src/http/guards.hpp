// What every daemon route sits behind: CORS with the fixed origin list, the loopback Host check and
// the cross-origin refusal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.hpp"

namespace pexa::http {

// The nine origins the CORS layer admits, compared exactly.
const std::array<std::string_view, 9>& cors_origins();

// Answers preflight requests itself and adds the allow-origin header to answers for admitted
// origins. Methods GET,POST,PUT,PATCH,DELETE; any request header; no credentials.
Layer cors_layer();

// True when a Host header value names the loopback address: "127.0.0.1" or "localhost" (any
// letter case), with a port, when one is given and `bound_port` is known, equal to it.
bool loopback_host(std::string_view host, std::optional<std::uint16_t> bound_port);

// The 403 answer of the Host check, the cross-origin refusal and the tool routes' Origin check.
Response forbidden_origin();

// Refuses requests whose Host header is missing or not loopback (DNS rebinding) with 403.
// `bound_port` is read for every request; nullopt while none is recorded.
HeadCheck host_guard(std::optional<std::uint16_t> (*bound_port)());

// True when a request may change state on behalf of the page at `origin`: no Origin header, or one
// of the CORS origins, or the daemon's own origin (http://127.0.0.1:PORT, http://localhost:PORT
// with the bound port).
bool same_or_admitted_origin(const Request& req, std::optional<std::uint16_t> bound_port);

// Refuses with 403 a request other than GET, HEAD or OPTIONS whose Origin is present and neither
// admitted by CORS nor the daemon's own: a web page cannot make the browser fire state-changing
// requests at the daemon. Clients that send no Origin (curl, agent SDKs) are not affected.
HeadCheck cross_origin_guard(std::optional<std::uint16_t> (*bound_port)());

}  // namespace pexa::http
