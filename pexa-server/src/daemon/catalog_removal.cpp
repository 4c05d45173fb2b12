#include "daemon/catalog_removal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/pause_point.hpp"
#include "daemon/settings_store.hpp"
#include "daemon/snapshots.hpp"
#include "daemon/ui_state.hpp"

namespace pexa::daemon {

namespace {

namespace fs = std::filesystem;
using json::Json;

template <class Unit>
std::string since_epoch() {
  auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(n < 0 ? 0 : n);
}

// The trash folder, made when missing; or the 500 answer. Only a real folder of this user takes what
// is removed: a link there is left alone and the removal refused, so nothing ever moves to where it
// leads.
Result<fs::path, http::Response> trash_folder() {
  const fs::path trash = paths::app_data() / ".trash";
  if (Status s = files::make_own_dir(trash); !s) return err(ApiError(s.error()).response());
  return trash;
}

// Moves `from` into .trash under `entry`; the entry's path, or the 500 answer.
Result<fs::path, http::Response> move_to_trash(const fs::path& from, const std::string& entry) {
  auto trash = trash_folder();
  if (!trash) return trash;
  std::error_code ec;
  fs::rename(from, *trash / entry, ec);
  if (ec) return err(ApiError(files::os_error(ec.value())).response());
  return *trash / entry;
}

http::Response trashed(const fs::path& entry) {
  return http::json(http::Status::ok, Json{{"ok", true}, {"trash", files::display(entry)}});
}

struct CanvasPath {
  std::string qac_id;
  std::string canvas;
  fs::path dir;
};

// The canvas folder named by the path, or the 400 / 404 answer.
Result<CanvasPath, http::Response> canvas_of(const UiState& state, const http::Request& req) {
  auto at = canvas_ref(req.param("qac_id"), req.param("canvas"));
  if (!at) return err(ApiError(400, "bad path segment").response());
  fs::path dir = state.catalog.root / at->qac_id / "canvases" / at->canvas;
  if (!files::is_dir(dir))
    return err(ApiError(404, "canvas not found: " + at->qac_id + "/" + at->canvas).response());
  return CanvasPath{std::move(at->qac_id), std::move(at->canvas), std::move(dir)};
}

// A file's content (a link followed) with its permissions.
Status copy_content(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return err(files::os_error(ec.value()));
  return {};
}

}  // namespace

Status copy_dir_rec(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return err(files::os_error(ec.value()));
  auto entries = files::list_dir(source);
  if (!entries) return err(std::move(entries).error());
  for (const files::DirEntry& e : *entries) {
    const fs::path child = target / e.name;
    if (e.own_dir) {
      if (auto s = copy_dir_rec(e.path, child); !s) return s;
      continue;
    }
    if (auto s = copy_content(e.path, child); !s) return s;
  }
  return {};
}

http::Response remove_package_route(const UiState& state, http::Request& req) {
  // The id as every other step reads it: " t1" is t1, whose switches are on.
  auto qac = names::path_package_id(req.param("qac_id"));
  if (!qac) return ApiError(400, "bad qac_id").response();
  if (any_activity_on(state.activities_path, *qac))
    return ApiError(409, "QAC has running canvases — stop them first").response();
  const fs::path dir = state.catalog.root / *qac;
  if (!files::is_dir(dir)) return ApiError(404, "qac not found: " + *qac).response();
  auto trash = trash_folder();
  if (!trash) return std::move(trash).error();
  const std::string entry = *qac + "-" + since_epoch<std::chrono::nanoseconds>();
  // The package's snapshots go to the trash with it (beside its entry), so that a later package of the
  // id starts with none. They move first: a kill before the package moves leaves them in the trash
  // without the package's entry, and the next start gives them back to the package, still installed.
  const SnapshotStore snapshots = SnapshotStore::from_env();
  auto held = snapshots.hold(*qac);
  const fs::path snapshots_entry = *trash / (entry + std::string(kTrashedSnapshots));
  auto moved = snapshots.move_out(*qac, snapshots_entry);
  if (!moved) return ApiError(moved.error()).response();
  seams::pause_point("remove-package:snapshots-trashed");
  auto trashed_package = move_to_trash(dir, entry);
  if (!trashed_package) {
    if (*moved) (void)snapshots.move_back(*qac, snapshots_entry);
    return std::move(trashed_package).error();
  }
  return trashed(*trashed_package);
}

http::Response remove_canvas_route(const UiState& state, http::Request& req) {
  auto canvas = canvas_of(state, req);
  if (!canvas) return std::move(canvas).error();
  auto entry = move_to_trash(
      canvas->dir, canvas->qac_id + "-" + canvas->canvas + "-" + since_epoch<std::chrono::seconds>());
  if (!entry) return std::move(entry).error();
  return trashed(*entry);
}

http::Response duplicate_canvas_route(const UiState& state, http::Request& req) {
  auto source = canvas_of(state, req);
  if (!source) return std::move(source).error();
  const fs::path canvases = source->dir.parent_path();
  // The copy's folder is made before anything is copied, so two duplications never share a name.
  std::string name;
  for (unsigned n = 1;; ++n) {
    name = source->canvas + (n == 1 ? "-copy" : "-copy-" + std::to_string(n));
    // A copy no route could reach again (past 128 bytes) is not made.
    if (!names::new_segment(name)) return ApiError(400, "bad canvas name").response();
    if (::mkdir((canvases / name).c_str(), 0777) == 0) break;
    if (errno != EEXIST) return ApiError(files::os_error(errno)).response();
  }
  const fs::path copy = canvases / name;
  // The canvas list shows a folder once it holds manifest.json: everything else is copied first and the
  // manifest comes last, whole, through a temporary file. A failure (a full disk) removes the copy, so
  // no half-made canvas stays behind.
  auto failed = [&](const std::string& text) {
    std::error_code ec;
    fs::remove_all(copy, ec);
    return ApiError(text).response();
  };
  auto entries = files::list_dir(source->dir);
  if (!entries) return failed(entries.error());
  std::optional<std::string> manifest_text;
  for (const files::DirEntry& e : *entries) {
    const fs::path child = copy / e.name;
    if (e.name == "manifest.json" && !e.own_dir) {
      auto text = files::read(e.path);
      if (!text) return failed(text.error());
      manifest_text = std::move(*text);
      continue;
    }
    Status copied = e.own_dir ? copy_dir_rec(e.path, child) : copy_content(e.path, child);
    if (!copied) return failed(copied.error());
  }
  if (manifest_text) {
    std::string written = *manifest_text;
    if (auto manifest = json::parse(*manifest_text)) {
      if (manifest->is_object()) {
        auto title = manifest->find("title");
        std::string base =
            title != manifest->end() && title->is_string() ? title->get<std::string>() : source->canvas;
        (*manifest)["title"] = base + " (копия)";
        (*manifest)["id"] = name;
      }
      written = json::pretty(*manifest);
    }
    if (Status s = files::replace(copy / "manifest.json", written); !s) return failed(s.error());
  }
  return http::json(http::Status::ok, Json{{"ok", true}, {"canvas", name}});
}

}  // namespace pexa::daemon
