/*
 * Builds the state shared by the user-interface handlers and turns their name checks and errors
 * into values and responses.
 */
#include "daemon/ui_state.hpp"

#include "common/names.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

UiState make_ui_state(mcp::McpCatalog catalog) {
  UiState s;
  s.catalog = std::move(catalog);
  // Read from s.catalog, since the parameter has already been moved from.
  s.activities_path = activities_file(s.catalog.root);
  return s;
}

fs::path activities_file(const fs::path& catalog_root) {
  fs::path parent = catalog_root.parent_path();
  // A root of "/d/q" gives "/d/activities.json"; a bare "q" has no parent and gives a path
  // relative to the current folder.
  return parent.empty() ? fs::path("activities.json") : parent / "activities.json";
}

Result<CanvasRef> canvas_ref(std::string_view qac_id, std::string_view canvas) {
  auto qac = names::path_package_id(qac_id);
  if (!qac) return err("bad qac_id");
  auto name = names::path_segment(canvas);
  if (!name) return err("bad path segment");
  return CanvasRef{std::move(*qac), std::move(*name)};
}

http::Response ApiError::response() const { return http::text(static_cast<http::Status>(status), message); }

}  // namespace pexa::daemon
