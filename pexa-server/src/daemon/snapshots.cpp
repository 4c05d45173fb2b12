/*
 * Keeps a package's snapshots as JSON files in a folder of its own and serves them over HTTP. The
 * routes build a store per request, so the shared state is the folder itself and the lock that
 * `hold` gives for it. Saves, deletes and recovery take that lock; lists and reads do not. Package
 * ids and names pass the name rules before they become part of a path. `move_out`, `move_back` and
 * `recover_removals` carry a whole folder to and from the trash when its package is removed.
 */
#include "daemon/snapshots.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/pause_point.hpp"
#include "common/paths.hpp"
#include "common/record.hpp"
#include "daemon/file_locks.hpp"
#include "daemon/ui_body.hpp"
#include "mcp/catalog.hpp"

namespace pexa::daemon {

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kExt = ".json";

const ApiError kBadQacId{400, "bad qac_id"};
const ApiError kBadName{400, "bad snapshot name"};

struct SaveBody {
  std::string name;
  Json data;
};

bool read_value(json::Reader& r, const std::string& path, SaveBody& out) {
  json::Fields f(r, path, "struct SaveBody");
  f.required("name", out.name);
  // Accepts JSON of whatever type; `save` refuses a value that is not an object with its own
  // message.
  f.required("data", out.data);
  return f.finish();
}

std::string utc_text(const struct timespec& t) {
  std::tm tm{};
  ::gmtime_r(&t.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keeps the full file time beside the text, which has whole seconds only: saves at 10:00:00.2 and
// 10:00:00.9 show the same `updated_at` but still sort in the right order.
struct Found {
  SnapshotMeta meta;
  struct timespec mtime {};
};

// The snapshot file `name` when it is a regular file.
std::optional<Found> stat_snapshot(const fs::path& file, std::string name) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file counts as a snapshot, while folders and
  // dangling links do not.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Found{{std::move(name), utc_text(st.st_mtim)}, st.st_mtim};
}

// A strict order, as std::sort requires: later seconds first, then later nanoseconds, then the
// name ascending. Names within one folder differ, so the result does not depend on the order in
// which the folder is read.
bool newer(const Found& a, const Found& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
  return a.meta.id < b.meta.id;
}

// Every snapshot of a package folder: files "<name>.json" whose name follows the name rule.
std::vector<Found> scan(const fs::path& dir) {
  std::vector<Found> out;
  auto entries = files::list_dir(dir);
  if (!entries) return out;
  for (const files::DirEntry& e : *entries) {
    // The name needs at least one character before the ending: "a.json" gives the stem "a", while
    // a file called just ".json" is skipped.
    if (e.name.size() <= kExt.size() || !e.name.ends_with(kExt)) continue;
    std::string stem = e.name.substr(0, e.name.size() - kExt.size());
    auto name = names::path_segment(stem);
    // A stem that the rule refuses or would alter is left out, because a request for the listed
    // name would then lead to another file or to none.
    if (!name || *name != stem) continue;
    if (auto f = stat_snapshot(e.path, std::move(stem))) out.push_back(std::move(*f));
  }
  std::sort(out.begin(), out.end(), newer);
  return out;
}

Json to_json(const SnapshotMeta& m) {
  return Json{{"id", m.id}, {"name", m.id}, {"updated_at", m.updated_at}};
}

http::Response refused(const ApiError& e) {
  return http::json(static_cast<http::Status>(e.status), Json{{"error", e.message}});
}

// A body the framework refuses (not JSON, or of the wrong shape): its status and text, in the same form.
http::Response refused(const http::Response& framework) {
  return http::json(framework.result(), Json{{"error", framework.body()}});
}

}  // namespace

// Without a catalog `save` skips its check for an installed package; the save route passes one,
// and the other routes have no need of it.
SnapshotStore SnapshotStore::from_env(std::optional<fs::path> catalog) {
  return SnapshotStore(paths::app_data() / "snapshots", std::move(catalog));
}

Result<std::vector<SnapshotMeta>, ApiError> SnapshotStore::list(std::string_view qac_id) const {
  auto qac = names::path_package_id(qac_id);
  if (!qac) return err(kBadQacId);
  std::vector<SnapshotMeta> out;
  for (Found& f : scan(root_ / *qac)) out.push_back(std::move(f.meta));
  return out;
}

Result<SnapshotMeta, ApiError> SnapshotStore::save(std::string_view qac_id, std::string_view name,
                                                   const Json& data) const {
  auto qac = names::path_package_id(qac_id);
  if (!qac) return err(kBadQacId);
  // The name is trimmed as it is typed; what is left must be a name every route reaches.
  auto id = names::path_segment(name);
  // Stricter than `read` and `remove`, which apply the first rule alone: a file whose name only
  // `new_segment` refuses can still be opened and deleted, but not written again.
  if (!id || !names::new_segment(*id)) return err(kBadName);
  if (!data.is_object()) return err(ApiError(400, "snapshot data must be a JSON object"));
  // The limit applies to the serialized file, name and wrapper included, and `read` passes the
  // same limit when it loads the file.
  std::string bytes = Json{{"data", data}, {"name", *id}}.dump();
  if (bytes.size() > kMaxSnapshotFile) return err(ApiError(413, "snapshot too large"));

  const fs::path dir = root_ / *qac;
  const fs::path file = dir / (*id + std::string(kExt));
  // Counting and writing take turns with other saves and deletes of the package, and with its removal:
  // a package removed meanwhile gets no new snapshot folder.
  auto lock = hold(*qac);
  if (catalog_)
    if (auto installed = mcp::qac_of(*catalog_, *qac); !installed)
      return err(ApiError(404, installed.error()));
  // Replacing an existing snapshot adds no file and so passes even at the limit: with 100 stored,
  // saving over one of them works, while a new name gets the 409.
  if (!files::is_file(file) && scan(dir).size() >= kMaxSnapshots)
    return err(ApiError(409, "too many snapshots: a package keeps at most " + std::to_string(kMaxSnapshots)));
  if (Status made = make_folder(*qac); !made) return err(ApiError(made.error()));
  if (Status s = files::replace(file, bytes, files::Access::owner_only); !s) return err(ApiError(s.error()));
  // Looked up again while the lock is held, so that the answer carries the modification time the
  // file really has, the same one a later list reports.
  auto found = stat_snapshot(file, *id);
  if (!found) return err(ApiError("snapshot written but not found: " + *id));
  return found->meta;
}

Result<Json, ApiError> SnapshotStore::read(std::string_view qac_id, std::string_view name) const {
  auto qac = names::path_package_id(qac_id);
  if (!qac) return err(kBadQacId);
  auto id = names::path_segment(name);
  if (!id) return err(kBadName);
  const fs::path file = root_ / *qac / (*id + std::string(kExt));
  auto found = stat_snapshot(file, *id);
  if (!found) return err(ApiError(404, "snapshot not found: " + *id));
  auto text = files::read_regular(file, kMaxSnapshotFile);
  if (!text) return err(ApiError(text.error()));
  auto stored = json::parse(*text);
  if (!stored || !stored->is_object()) return err(ApiError("snapshot is not readable: " + *id));
  auto data = stored->find("data");
  Json out = to_json(found->meta);
  // A stored object without a "data" key is answered with `null` data, not with an error.
  out["data"] = data != stored->end() ? *data : Json(nullptr);
  return out;
}

Result<std::string, ApiError> SnapshotStore::remove(std::string_view qac_id, std::string_view name) const {
  auto qac = names::path_package_id(qac_id);
  if (!qac) return err(kBadQacId);
  auto id = names::path_segment(name);
  if (!id) return err(kBadName);
  const fs::path dir = root_ / *qac;
  // Held from the check to the unlink, so no save or package removal that takes the same lock can
  // change the file in between.
  auto lock = hold(*qac);
  const fs::path file = dir / (*id + std::string(kExt));
  if (!stat_snapshot(file, *id)) return err(ApiError(404, "snapshot not found: " + *id));
  if (::unlink(file.c_str()) != 0) return err(ApiError(files::os_error(errno)));
  return *id;
}

Status SnapshotStore::make_folder(const fs::path& qac) const {
  return files::make_private_dirs(root_.parent_path(), root_.filename() / qac);
}

// Tries first only so that a wait can be announced; then it blocks. The lock is keyed by the
// package's folder path, so different packages do not share a key. It lasts as long as the
// returned object, which the caller must keep.
std::unique_lock<std::mutex> SnapshotStore::hold(const std::string& qac) const {
  auto lock = try_lock_file(root_ / qac);
  if (!lock.owns_lock()) {
    seams::say_waiting("snapshots", qac);
    lock.lock();
  }
  return lock;
}

// Takes no lock itself; the caller holds the package's while the folder moves.
Result<bool> SnapshotStore::move_out(const std::string& qac, const fs::path& to) const {
  if (!files::exists_no_follow(root_ / qac)) {
    // Reads the errno that the check left behind, so no other call may come between them. ENOENT
    // means there is nothing to move; other codes are failures.
    if (errno == ENOENT) return false;
    return err(files::os_error(errno));
  }
  // A rename works only within one filesystem, so `to` has to lie on the same one as the store.
  if (::rename((root_ / qac).c_str(), to.c_str()) != 0) return err(files::os_error(errno));
  return true;
}

Status SnapshotStore::move_back(const std::string& qac, const fs::path& from) const {
  // Never over a folder that a save made meanwhile.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, (root_ / qac).c_str(), RENAME_NOREPLACE) != 0)
    return err(files::os_error(errno));
  return {};
}

void SnapshotStore::recover_removals(const fs::path& trash, const fs::path& catalog) const {
  // Only the trash removals fill: a link in its place leads to nothing this daemon moved.
  if (!files::is_own_dir(trash)) return;
  auto entries = files::list_dir(trash);
  if (!entries) return;
  for (const files::DirEntry& e : *entries) {
    // Only a folder this daemon moved there (a link is none): "<package id>-<nanoseconds>.snapshots".
    if (!e.own_dir || !e.name.ends_with(kTrashedSnapshots)) continue;
    const std::string package_entry = e.name.substr(0, e.name.size() - kTrashedSnapshots.size());
    if (files::exists_no_follow(trash / package_entry)) continue;  // the package went too: done
    // The last dash separates the id, which may itself hold dashes: "tool-a-1700.snapshots" gives
    // the entry "tool-a-1700" and the id "tool-a". Entries with no dash, nothing after it or a
    // non-digit there are skipped.
    const std::size_t dash = package_entry.rfind('-');
    if (dash == std::string::npos || dash + 1 == package_entry.size() ||
        package_entry.find_first_not_of("0123456789", dash + 1) != std::string::npos)
      continue;
    const std::string id = package_entry.substr(0, dash);
    auto qac = names::path_package_id(id);
    if (!qac || *qac != id || !mcp::qac_of(catalog, id)) continue;  // no package to give them back to
    auto lock = hold(id);
    (void)make_folder({});
    // The rename needs the store's folder to exist, hence the call before it. When either fails,
    // the snapshots stay in the trash and no message is printed.
    if (move_back(id, e.path))
      std::fprintf(stderr, "[snapshots] %s keeps its snapshots: its removal was interrupted\n", id.c_str());
  }
}

http::Response list_snapshots_route(const UiState&, http::Request& req) {
  auto list = SnapshotStore::from_env().list(req.param("qac_id"));
  if (!list) return refused(list.error());
  Json items = Json::array();
  for (const SnapshotMeta& m : *list) items.push_back(to_json(m));
  return http::json(http::Status::ok, Json{{"snapshots", std::move(items)}});
}

http::Response save_snapshot_route(const UiState& state, http::Request& req) {
  auto body = read_body<SaveBody>(req);
  if (!body) return refused(body.error());
  // Snapshots belong to an installed package; no folder is made for a name that is none.
  auto saved = SnapshotStore::from_env(state.catalog.root).save(req.param("qac_id"), body->name, body->data);
  if (!saved) return refused(saved.error());
  return http::json(http::Status::ok, to_json(*saved));
}

http::Response show_snapshot_route(const UiState&, http::Request& req) {
  auto snap = SnapshotStore::from_env().read(req.param("qac_id"), req.param("name"));
  if (!snap) return refused(snap.error());
  return http::json(http::Status::ok, *snap);
}

http::Response delete_snapshot_route(const UiState&, http::Request& req) {
  auto gone = SnapshotStore::from_env().remove(req.param("qac_id"), req.param("name"));
  if (!gone) return refused(gone.error());
  return http::json(http::Status::ok, Json{{"ok", true}});
}

http::Response snapshot_too_large() { return refused(ApiError(413, "snapshot too large")); }

}  // namespace pexa::daemon
