#include "daemon/ui_state.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

UiState make_ui_state(mcp::McpCatalog catalog) {
  UiState s;
  s.catalog = std::move(catalog);
  fs::path parent = s.catalog.root.parent_path();
  s.activities_path = parent.empty() ? fs::path("activities.json") : parent / "activities.json";
  return s;
}

http::Response ApiError::response() const { return http::text(static_cast<http::Status>(status), message); }

}  // namespace pexa::daemon
