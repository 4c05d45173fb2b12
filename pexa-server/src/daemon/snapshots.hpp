// Snapshots of the canvas editor: named graphs of one package, kept by the daemon in its data folder
// (never in the package folder, which an update replaces), so every window on the daemon sees the
// same list. One file per snapshot, <data>/snapshots/<package id>/<name>.json, holding {data, name};
// the name is the snapshot's id and its file's modification time its `updated_at`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/ui_state.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

// A package keeps at most this many; one more is refused until one is deleted.
inline constexpr std::size_t kMaxSnapshots = 100;
// A snapshot's file is at most the size of a request body that can carry it, with room for its name.
inline constexpr std::size_t kMaxSnapshotFile = http::kDefaultBodyLimit + 4096;

struct SnapshotMeta {
  std::string id;          // the name
  std::string updated_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

class SnapshotStore {
 public:
  explicit SnapshotStore(std::filesystem::path root) : root_(std::move(root)) {}
  // <data folder>/snapshots
  static SnapshotStore from_env();

  // Newest first (then by name); none for a package that has none.
  Result<std::vector<SnapshotMeta>, ApiError> list(std::string_view qac_id) const;
  // Creates the snapshot `name`, or replaces the one of that name. `data` must be a JSON object.
  Result<SnapshotMeta, ApiError> save(std::string_view qac_id, std::string_view name,
                                      const json::Json& data) const;
  // {data, id, name, updated_at}
  Result<json::Json, ApiError> read(std::string_view qac_id, std::string_view name) const;
  // The name of the snapshot removed.
  Result<std::string, ApiError> remove(std::string_view qac_id, std::string_view name) const;

 private:
  std::filesystem::path root_;
};

http::Response list_snapshots_route(const UiState& state, http::Request& req);
http::Response save_snapshot_route(const UiState& state, http::Request& req);
http::Response show_snapshot_route(const UiState& state, http::Request& req);
http::Response delete_snapshot_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
