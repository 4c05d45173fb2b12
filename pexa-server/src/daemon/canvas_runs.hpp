// Canvas runs from the user interface: POST /api/ui/qacs/{qac_id}/run runs a canvas with its chat
// session and statistics; POST .../run/cancel leaves the two stop flags in /tmp and stops this
// daemon's runs of that package, whoever started them (runtime::RunningRuns: the running node is
// interrupted, the rest do not start).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

struct UiState;

// The assistant's reply in a run result: outputs.reply of the first node run whose node_id contains
// "chat" (ASCII case ignored), when that is a text.
std::optional<std::string> chat_reply(const json::Json& result);

// The folder of the stop flags: /tmp (development builds: PEXA_TEST_CANCEL_DIR when set).
std::filesystem::path cancel_flag_dir();
// Writes exactly "stop" into `file`, never through a symbolic link, a special file or a second hard
// link planted at its path.
Status write_stop_flag(const std::filesystem::path& file);

http::Response run_route(const UiState& state, http::Request& req);
http::Response cancel_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
