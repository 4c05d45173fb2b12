// Snapshots of the canvas editor: named graphs of one package, kept by the daemon in its data folder
// (never in the package folder, which an update replaces), so every window on the daemon sees the
// same list. One file per snapshot, <data>/snapshots/<package id>/<name>.json, holding {data, name};
// the name is the snapshot's id and its file's modification time its `updated_at`. Snapshots belong to
// the package, not to one of its canvases; they leave with the package when it is removed. The files
// are the user's alone (0600), and so are their folders (0700).
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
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

// What a package's snapshot folder becomes in the trash when the package is removed: its trash entry's
// name with this ending, beside it.
inline constexpr std::string_view kTrashedSnapshots = ".snapshots";

class SnapshotStore {
 public:
  // With `catalog`, a snapshot is saved only for a package installed there (checked while saves and
  // removals of the package wait).
  explicit SnapshotStore(std::filesystem::path root, std::optional<std::filesystem::path> catalog = {})
      : root_(std::move(root)), catalog_(std::move(catalog)) {}
  // <data folder>/snapshots
  static SnapshotStore from_env(std::optional<std::filesystem::path> catalog = {});

  // Newest first (then by name); none for a package that has none.
  Result<std::vector<SnapshotMeta>, ApiError> list(std::string_view qac_id) const;
  // Creates the snapshot `name`, or replaces the one of that name. `data` must be a JSON object.
  Result<SnapshotMeta, ApiError> save(std::string_view qac_id, std::string_view name,
                                      const json::Json& data) const;
  // {data, id, name, updated_at}
  Result<json::Json, ApiError> read(std::string_view qac_id, std::string_view name) const;
  // The name of the snapshot removed.
  Result<std::string, ApiError> remove(std::string_view qac_id, std::string_view name) const;

  // Held while a package's snapshots move: saves and deletes of the package wait. `qac` is an id that
  // passed the name rule.
  [[nodiscard]] std::unique_lock<std::mutex> hold(const std::string& qac) const;
  // Moves the snapshot folder of `qac` (the entry itself, a link as a link) to `to`; false when there is
  // none. The error is the system's text.
  Result<bool> move_out(const std::string& qac, const std::filesystem::path& to) const;
  // Puts a folder that `move_out` moved back in place.
  Status move_back(const std::string& qac, const std::filesystem::path& from) const;

  // At start: snapshot folders in `trash` whose package removal never happened (the daemon was killed
  // after the snapshots moved and before the package did) go back to their package, which is still
  // installed in `catalog`. Anything else stays where it is.
  void recover_removals(const std::filesystem::path& trash, const std::filesystem::path& catalog) const;

 private:
  // Makes the store's folder and the folder `qac` in it (none: the store's alone), owner-only.
  Status make_folder(const std::filesystem::path& qac) const;

  std::filesystem::path root_;
  std::optional<std::filesystem::path> catalog_;
};

// The snapshot routes answer a refusal as {"error": reason} with its status, so that the editor can say
// why a snapshot was not saved, opened or deleted.
http::Response list_snapshots_route(const UiState& state, http::Request& req);
http::Response save_snapshot_route(const UiState& state, http::Request& req);
http::Response show_snapshot_route(const UiState& state, http::Request& req);
http::Response delete_snapshot_route(const UiState& state, http::Request& req);
// The answer to a save whose body is larger than a request body may be.
http::Response snapshot_too_large();

}  // namespace pexa::daemon
