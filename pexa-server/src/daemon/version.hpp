// The daemon's name and version as GET /api/version and crash reports give them.
#pragma once

#include <string_view>

#include "daemon/version_marker.hpp"

namespace pexa::daemon {

inline constexpr std::string_view kVersion = "pexa-server " PEXA_DAEMON_VERSION;

}  // namespace pexa::daemon
