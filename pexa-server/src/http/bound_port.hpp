// The port the daemon bound, recorded once for the whole process before any request is served.
#pragma once

#include <cstdint>
#include <optional>

namespace pexa::http {

// Only the first call records; later calls change nothing and answer false.
bool set_bound_port(std::uint16_t port);
std::optional<std::uint16_t> bound_port();

}  // namespace pexa::http
