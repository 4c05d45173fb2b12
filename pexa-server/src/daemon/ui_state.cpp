#include "daemon/ui_state.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

UiState make_ui_state(mcp::McpCatalog catalog) {
  UiState s;
  s.catalog = std::move(catalog);
  s.activities_path = activities_file(s.catalog.root);
  return s;
}

fs::path activities_file(const fs::path& catalog_root) {
  fs::path parent = catalog_root.parent_path();
  return parent.empty() ? fs::path("activities.json") : parent / "activities.json";
}

http::Response ApiError::response() const { return http::text(static_cast<http::Status>(status), message); }

}  // namespace pexa::daemon
