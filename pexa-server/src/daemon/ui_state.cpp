#include "daemon/ui_state.hpp"

#include <cstdlib>

#include "common/paths.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

UiState ui_state_from_env() {
  UiState s;
  if (const char* home = std::getenv("QUORVANE_DESK_HOME"))
    s.catalog_root = home;
  else if (auto d = paths::user_data_dir())
    s.catalog_root = *d / "quorvane-pexa" / "canvases";
  else
    s.catalog_root = fs::path(".") / "quorvane-pexa" / "canvases";
  std::error_code ec;
  fs::create_directories(s.catalog_root, ec);
  fs::path parent = s.catalog_root.parent_path();
  s.activities_path = parent.empty() ? fs::path("activities.json") : parent / "activities.json";
  return s;
}

http::Response ApiError::response() const {
  return http::text(static_cast<http::Status>(status), message);
}

}  // namespace pexa::daemon
