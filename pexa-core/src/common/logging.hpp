#pragma once

namespace pexa::logging {

// spdlog to standard error, level from SPDLOG_LEVEL ("warn" when unset or invalid); standard output
// stays free for replies.
void init();

}  // namespace pexa::logging
