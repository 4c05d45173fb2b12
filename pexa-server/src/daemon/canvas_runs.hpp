// Canvas runs from the user interface: POST /api/ui/qacs/{qac_id}/run runs a canvas with its chat
// session and statistics; POST .../run/cancel leaves the two stop flags in /tmp and stops the
// daemon's own runs of that package (the running node is interrupted, the rest do not start).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "runtime/cancel.hpp"

namespace pexa::daemon {

struct UiState;

// The runs under way in this process, by package id.
class RunRegistry {
 public:
  // One run: registered while it lives.
  class Run {
   public:
    Run(RunRegistry& registry, std::string package_id);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    const std::shared_ptr<runtime::CancelToken>& token() const { return token_; }

   private:
    RunRegistry& registry_;
    std::string package_id_;
    std::shared_ptr<runtime::CancelToken> token_;
  };

  // Cancels every run of the package; how many there were.
  std::size_t cancel(std::string_view package_id);
  std::size_t running(std::string_view package_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<runtime::CancelToken>>, std::less<>> runs_;
};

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
