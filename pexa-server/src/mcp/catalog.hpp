// The agent tool server's view of the catalog root: which packages and canvases are installed, how a
// package id and a canvas name become folders, and how canvas manifests are read, checked and replaced.
// Only the package list is kept in memory, and only while file-change notifications vouch for it
// (qac_listing.hpp): every answer is what the disk holds at the moment of the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::mcp {

namespace fs = std::filesystem;
using json::Json;

class QacListing;

struct McpCatalog {
  fs::path root;
  // The package list kept between calls, shared by the copies of this catalog; without it every
  // list is read afresh.
  std::shared_ptr<QacListing> listing = nullptr;

  // QUORVANE_DESK_HOME exactly when set, else <data folder>/quorvane-pexa/canvases, with a kept
  // package list. The root is created when missing; a failure there is ignored.
  static McpCatalog from_env();
};

struct QacEntry {
  std::string id;
  std::string title;
  std::string version;
  fs::path dir;
  std::vector<std::string> canvases;  // ascending by bytes
  bool has_agent_doc = false;
};

// JSON form of the list_qacs items; `dir` is not written.
Json to_json(const QacEntry& entry);

// Installed packages in the order the root listing yields them.
Result<std::vector<QacEntry>> collect_qacs(const fs::path& root);
// The same answer, from the catalog's kept list when it has one.
Result<std::vector<QacEntry>> list_qacs(const McpCatalog& catalog);

// Whether an entry of the root listing is read as a package folder.
bool listed_folder(const files::DirEntry& entry);

// Whether an entry of a package's `canvases` folder is listed as a canvas, by the daemon's routes and
// tools and by the desktop alike: it holds manifest.json and its name is UTF-8 and reaches itself. A
// folder " default" is none: every route and tool asked for it would reach "default".
bool listed_canvas(const files::DirEntry& entry);
// The names of the entries of a package's `canvases` folder that `listed_canvas` keeps (links to
// folders included), ascending by bytes. Error: the system's text when the folder cannot be read.
Result<std::vector<std::string>> listed_canvases(const fs::path& package_dir);
// One package folder as the package list reads it: its entry, nothing when the folder holds no
// package, or the error that fails the whole list.
Result<std::optional<QacEntry>> read_qac(const fs::path& dir);

// Node folders of a package's fund (subfolders of `nodes` holding node.json); 0 when unreadable.
std::uint64_t count_fund_nodes(const fs::path& package_dir);

// Package folder by folder name.
Result<fs::path> qac_of(const fs::path& root, std::string_view qac_id);

// Package folder by the id its manifest states: the folder of that name when it states it, else the
// folder that does. Error: "qac not found: {}".
Result<fs::path> stated_package(const fs::path& root, std::string_view qac_id);

// Canvas folder, finding the package by the id its manifest states.
Result<fs::path> resolve_canvas_dir(const fs::path& root, std::string_view qac_id, std::string_view canvas);

Result<fs::path> canvas_manifest_path(const fs::path& package_dir, std::string_view canvas);

// Canvas folder of a package whose canvas name was already checked by a lookup; the empty path for a
// name that breaks the segment rule.
fs::path cdir_resolved(const fs::path& package_dir, std::string_view canvas);

Result<Json> read_manifest(const fs::path& package_dir, std::string_view canvas);

// Loads `manifest` in a scratch canvas folder whose `nodes` links to the package's fund.
Status validate_manifest(const fs::path& package_dir, const fs::path& canvas_dir, const Json& manifest);

// Replaces the canvas manifest whole (pretty JSON) through a temporary file and a rename.
Status write_manifest_atomic(const fs::path& package_dir, std::string_view canvas, const Json& manifest);

// Agent tools acting on a canvas as a whole.
Result<Json> create_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view name,
                           const std::optional<std::string>& from);
Result<Json> delete_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view name);
Result<Json> open_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas);

}  // namespace pexa::mcp
