// The desktop's own package catalog (`canvases` in the application identifier directory): listing,
// opening and running its canvases, the agent face, importing packages from folders and qac files
// after checking their signatures, node containers and the node registry, and the activity switches
// in activities.json of the data directory. Nothing here goes through the daemon.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "packages/installer.hpp"

namespace pexa::desk {

namespace fs = std::filesystem;

// A JSON value (keys sorted) as an ordered one, keeping that order.
json::OrderedJson ordered(const json::Json& value);

// GET {base}/node/{component hash} of the node registry.
inline constexpr std::chrono::milliseconds kRegistryTimeout{5000};

struct ImportSettings {
  // The node registry's base address, used unchanged.
  std::string registry_base;
  // The package author key and the data directory whose settings.json may allow unsigned packages.
  packages::InstallContext integrity;
  // Diagnostic lines; standard error when empty.
  std::function<void(const std::string&)> log;

  // QUORVANE_REGISTRY (when it is valid text, also empty) or the build's registry; the installer's
  // integrity context.
  static ImportSettings from_env();
};

class DeskCatalog {
 public:
  // Finishes or undoes what imports of processes that no longer run left half done.
  DeskCatalog(fs::path root, fs::path data_root, ImportSettings settings);

  // The catalog root, created with its parents (failures ignored).
  const fs::path& root() const;

  // CanvasEntry {id, title, version, dir, has_icon} of a package folder, none when it is not one.
  static std::optional<json::OrderedJson> read_entry(const fs::path& package_dir);
  // The canvas folder of a package: canvases/{name or "default"} with qac.json, else the folder itself.
  static Result<fs::path> resolve_qac_canvas(const fs::path& package_dir,
                                             const std::optional<std::string>& name);
  // The first of the canvases the listing shows (mcp::listed_canvases, ascending by bytes); none when
  // there is none.
  static std::optional<std::string> first_canvas(const fs::path& package_dir);

  Result<json::OrderedJson> list_canvases() const;
  Result<json::OrderedJson> list_qac_canvases(std::string_view canvas_id) const;
  Result<json::OrderedJson> open_canvas(std::string_view canvas_id,
                                        const std::optional<std::string>& canvas) const;
  Result<json::OrderedJson> run_canvas(std::string_view canvas_id, const std::optional<std::string>& canvas,
                                       const std::string& entry_port, const std::string& message) const;
  Result<std::string> read_agent_face(std::string_view canvas_id) const;

  // A package folder into the catalog: CanvasEntry, plus "warnings" (nodes the registry could not
  // confirm because it was unreachable).
  Result<json::OrderedJson> import_canvas(const std::string& source_dir) const;
  Result<json::OrderedJson> import_qac(const std::string& qac_path) const;

  json::Json list_activities() const;
  Status set_activity(std::string_view qac_id, const std::string& canvas, bool on) const;

 private:
  Result<fs::path> package_dir(std::string_view canvas_id) const;
  Result<fs::path> canvas_dir(std::string_view canvas_id, const std::optional<std::string>& canvas) const;
  Result<std::vector<std::string>> check_package(const fs::path& source) const;
  // An import swaps packages by renames inside its staging folder beside the packages: a process killed
  // between two of them leaves that folder. The new package, once complete, takes its place; a state
  // folder already moved goes back; the staging folder goes.
  void finish_interrupted_imports() const;
  void log(const std::string& line) const;

  fs::path root_;
  fs::path data_root_;
  ImportSettings settings_;
};

}  // namespace pexa::desk
