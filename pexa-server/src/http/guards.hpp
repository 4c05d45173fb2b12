// Layers every daemon route sits behind: CORS with the fixed origin list and the loopback Host check.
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

// Refuses requests whose Host header is missing or not loopback (DNS rebinding) with 403 and the
// tool server's refusal body.
// `bound_port` is read for every request; nullopt while none is recorded.
Layer host_guard_layer(std::optional<std::uint16_t> (*bound_port)());

}  // namespace pexa::http
