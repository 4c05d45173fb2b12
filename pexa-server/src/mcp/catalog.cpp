/*
 * Finds packages and canvases under the catalog root, lists them, and reads, checks, replaces,
 * creates and deletes canvas manifests. Two layouts are served: a package with qac.json keeps each
 * canvas in canvases/<name>, while a legacy package is itself one canvas with manifest.json at its
 * top. Lookups differ as well: creating and deleting find the package by folder name, opening
 * finds it by the id its manifest states. Names pass the segment rule before they become paths.
 * Writing a manifest does not check it, so validate_manifest has to run before
 * write_manifest_atomic where a check is wanted.
 */
#include "mcp/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "mcp/qac_listing.hpp"
#include "runtime/package.hpp"
#include "runtime/records.hpp"

namespace pexa::mcp {

using files::DirEntry;
using files::exists_no_follow;
using files::is_dir;
using files::is_file;
using files::list_dir;
using files::remove_tree;

namespace {

// Adds no quotation marks; it turns a view into a string that can be joined into a message.
std::string quote(std::string_view s) { return std::string(s); }

// The package manifest of a folder for the lookup by id: qac.json, else manifest.json.
std::optional<fs::path> package_manifest_file(const fs::path& dir) {
  // qac.json wins even when it turns out to be unreadable; the callers do not go on to
  // manifest.json then.
  if (is_file(dir / "qac.json")) return dir / "qac.json";
  if (is_file(dir / "manifest.json")) return dir / "manifest.json";
  return std::nullopt;
}

// A missing, unreadable or malformed manifest counts as "does not state the id", so one damaged
// package cannot stop the search through the others.
bool states_id(const fs::path& dir, const std::string& id) {
  auto file = package_manifest_file(dir);
  if (!file) return false;
  auto text = files::read(*file);
  if (!text) return false;
  auto value = json::parse(*text);
  if (!value) return false;
  const Json& v = *value;
  if (!v.is_object()) return false;
  auto it = v.find("id");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The names of the listed canvas folders of a package that `also` keeps, ascending by bytes.
template <typename Keep>
Result<std::vector<std::string>> canvases_in(const fs::path& package_dir, Keep also) {
  auto entries = list_dir(package_dir / "canvases");
  if (!entries) return err(std::move(entries).error());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries)
    if (also(e) && listed_canvas(e)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> canvas_names(const fs::path& package_dir) {
  std::vector<std::string> names;
  fs::path canvases = package_dir / "canvases";
  // Without a `canvases` folder the package's own manifest.json is its one canvas, named
  // "default". Once the folder exists it alone decides: if it is empty the list is empty, even
  // with a manifest.json at the top.
  if (!is_dir(canvases)) {
    if (is_file(package_dir / "manifest.json")) names.push_back("default");
    return names;
  }
  // The tools list only the package's own canvas folders, no link to a folder elsewhere.
  return canvases_in(package_dir, [](const DirEntry& e) { return e.own_dir; });
}

// Expects an object, which the callers check first. A member of another type counts as missing, so
// "version": 2 reads as the fallback, while an empty string is kept.
std::string text_member(const Json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// A folder that already exists is no error.
Status make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return err(files::os_error(ec.value()));
  return {};
}

// A new scratch folder "qdk_validate_{pid}_{ms}_XXXXXX" in the system's temporary folder, made with a
// name no one can foresee and for this user alone: the temporary folder is shared with everyone.
Result<fs::path> validation_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  if (auto s = make_dirs(tmp); !s) return err(std::move(s).error());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clamp keeps a clock set before 1970 from putting a minus sign in the name.
  long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::string name =
      (tmp / ("qdk_validate_" + std::to_string(::getpid()) + "_" + std::to_string(ms) + "_XXXXXX")).string();
  // mkdtemp writes the final letters over the X's in `name` itself, so the buffer must be writable
  // and the path is taken from it only afterwards. The caller has to remove the folder.
  if (::mkdtemp(name.data()) == nullptr) return err(files::os_error(errno));
  return fs::path(name);
}

}  // namespace

McpCatalog McpCatalog::from_env() {
  McpCatalog c;
  const char* home = std::getenv("QUORVANE_DESK_HOME");
  // A value that is not valid UTF-8 is treated as unset.
  if (home && utf8::valid(home)) {
    c.root = fs::path(home);
  } else if (auto data = paths::user_data_dir()) {
    c.root = *data / "quorvane-pexa" / "canvases";
  } else {
    c.root = fs::path(".") / "canvases";
  }
  std::error_code ec;
  // An empty QUORVANE_DESK_HOME counts as set and gives an empty root, for which there is no
  // folder to create.
  if (!c.root.empty()) fs::create_directories(c.root, ec);
  c.listing = std::make_shared<QacListing>(c.root);
  return c;
}

Json to_json(const QacEntry& e) {
  return Json{{"id", e.id},
              {"title", e.title},
              {"version", e.version},
              {"canvases", e.canvases},
              {"has_agent_doc", e.has_agent_doc}};
}

bool listed_folder(const DirEntry& entry) { return entry.own_dir; }

bool listed_canvas(const DirEntry& entry) {
  return utf8::valid(entry.name) && names::reaches_itself(entry.name) &&
         is_file(entry.path / "manifest.json");
}

Result<std::vector<std::string>> listed_canvases(const fs::path& package_dir) {
  return canvases_in(package_dir, [](const DirEntry&) { return true; });
}

// The result has three outcomes. A manifest that cannot be read or parsed, or that states no text
// id, gives "no package", so that one bad folder does not take the list down; a `canvases` folder
// that cannot be read is an error.
Result<std::optional<QacEntry>> read_qac(const fs::path& dir) {
  const std::optional<QacEntry> kNoPackage;
  QacEntry q;
  if (is_file(dir / "qac.json")) {
    auto text = files::read(dir / "qac.json");
    if (!text) return kNoPackage;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return kNoPackage;
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return kNoPackage;
    q.id = id->get<std::string>();
    // The title falls back to the id just read, so `q.id` has to be set first.
    q.title = text_member(*value, "title", q.id);
    q.version = text_member(*value, "version", "0.0.0");
  } else {
    // A legacy folder has to load as a whole canvas to be listed; a manifest that merely parses is
    // not enough.
    auto canvas = runtime::load_package(dir);
    if (!canvas) return kNoPackage;
    q.id = canvas->id;
    q.title = canvas->title;
    q.version = canvas->version.value_or("0.0.0");
  }
  auto names = canvas_names(dir);
  if (!names) return err(std::move(names).error());
  q.canvases = std::move(*names);
  q.has_agent_doc = is_file(dir / "docs" / "AGENT.md");
  q.dir = dir;
  return std::optional<QacEntry>(std::move(q));
}

Result<std::vector<QacEntry>> collect_qacs(const fs::path& root) {
  auto entries = list_dir(root);
  if (!entries) return err(std::move(entries).error());
  std::vector<QacEntry> out;
  for (const DirEntry& e : *entries) {
    if (!listed_folder(e)) continue;
    auto q = read_qac(e.path);
    // An error ends the whole list, while an empty optional inside a good result only skips the
    // folder. Hence the two dereferences below: one for the result, one for the optional.
    if (!q) return err(std::move(q).error());
    if (*q) out.push_back(std::move(**q));
  }
  return out;
}

Result<std::vector<QacEntry>> list_qacs(const McpCatalog& catalog) {
  return catalog.listing ? catalog.listing->list() : collect_qacs(catalog.root);
}

std::uint64_t count_fund_nodes(const fs::path& package_dir) {
  auto entries = list_dir(package_dir / "nodes");
  if (!entries) return 0;
  std::uint64_t n = 0;
  // The condition counts as 1 or 0, so a folder without node.json adds nothing.
  for (const DirEntry& e : *entries) n += e.own_dir && is_file(e.path / "node.json");
  return n;
}

Result<fs::path> qac_of(const fs::path& root, std::string_view qac_id) {
  // The id is checked before it is joined to the root; the message repeats it as the caller wrote
  // it.
  auto id = names::path_package_id(qac_id);
  if (id && is_dir(root / *id)) return root / *id;
  return err("qac not found: " + quote(qac_id));
}

Result<fs::path> stated_package(const fs::path& root, std::string_view qac_id) {
  auto id = names::path_package_id(qac_id);
  if (!id) return err("qac not found: " + quote(qac_id));
  // Trying the folder of that name first spares reading every manifest, and it settles duplicates:
  // if folders "a" and "b" both state "a", folder "a" wins. Otherwise the first match in listing
  // order is taken, so a folder "a-copy" stating "a" is found when no folder "a" states it.
  if (is_dir(root / *id) && states_id(root / *id, *id)) return root / *id;
  auto entries = list_dir(root);
  if (!entries) return err("qac not found: " + quote(qac_id));
  for (const DirEntry& e : *entries)
    if (is_dir(e.path) && states_id(e.path, *id)) return e.path;
  return err("qac not found: " + quote(qac_id));
}

Result<fs::path> resolve_canvas_dir(const fs::path& root, std::string_view qac_id, std::string_view canvas) {
  auto package = stated_package(root, qac_id);
  if (!package) return err(std::move(package).error());
  auto name = names::path_segment(canvas);
  // A real canvases/default is preferred to the top-level manifest. For a legacy canvas the
  // returned folder is the package folder itself, so a caller must not treat the result as a
  // folder holding one canvas and nothing else.
  if (name && is_file(*package / "canvases" / *name / "manifest.json")) return *package / "canvases" / *name;
  if (name && *name == "default" && is_file(*package / "manifest.json")) return *package;
  return err("canvas not found: " + quote(qac_id) + "/" + quote(canvas));
}

Result<fs::path> canvas_manifest_path(const fs::path& package_dir, std::string_view canvas) {
  // qac.json decides the layout. With it the canvas must exist under `canvases`; without it the
  // name is not looked at and the top-level manifest is the answer.
  if (is_file(package_dir / "qac.json")) {
    auto name = names::path_segment(canvas);
    if (name) {
      fs::path p = package_dir / "canvases" / *name / "manifest.json";
      if (is_file(p)) return p;
    }
    return err("canvas not found: " + quote(canvas));
  }
  if (is_file(package_dir / "manifest.json")) return package_dir / "manifest.json";
  return err("not a qac");
}

// Chooses the layout as canvas_manifest_path does, but does not look whether the canvas folder
// exists.
fs::path cdir_resolved(const fs::path& package_dir, std::string_view canvas) {
  if (!is_file(package_dir / "qac.json")) return package_dir;
  auto name = names::path_segment(canvas);
  if (!name) return {};
  return package_dir / "canvases" / *name;
}

// Gives back whatever JSON parses, which need not be an object or a canvas that loads, so the
// caller has to check the shape before using members.
Result<Json> read_manifest(const fs::path& package_dir, std::string_view canvas) {
  auto path = canvas_manifest_path(package_dir, canvas);
  if (!path) return err(std::move(path).error());
  auto text = files::read_text(*path);
  if (!text) return err(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return err("parse manifest: " + value.error());
  return std::move(*value);
}

Status validate_manifest(const fs::path& package_dir, const fs::path& canvas_dir, const Json& manifest) {
  (void)canvas_dir;  // the scratch folder stands in for it
  auto dir = validation_dir();
  if (!dir) return err(std::move(dir).error());
  // The steps below hand on `outcome` instead of returning early, so that the scratch folder is
  // removed whether or not one of them fails. The plain write will do here, as this folder was
  // just made for this one check.
  Status outcome = files::write_in_place(*dir / "manifest.json", json::compact(manifest));
  if (outcome) {
    std::error_code ec;
    // Absolute, so that a relative catalog root still resolves from inside the scratch folder.
    fs::path target = fs::absolute(package_dir / "nodes", ec);
    if (ec) target = package_dir / "nodes";
    // The loader gets the scratch folder alone, so the link is what lets it find the package's
    // nodes beside the manifest.
    if (::symlink(target.c_str(), (*dir / "nodes").c_str()) != 0) outcome = err(files::os_error(errno));
  }
  if (outcome) {
    auto loaded = runtime::load_package(*dir);
    if (!loaded) outcome = err(std::move(loaded).error());
  }
  (void)remove_tree(*dir);
  // The verdict is that of the steps above; a scratch folder that cannot be removed does not
  // change it.
  return outcome;
}

// Writes whatever it is given, without loading it first. The manifest must already exist, since
// the path lookup fails otherwise; a new canvas is therefore written by create_canvas directly.
Status write_manifest_atomic(const fs::path& package_dir, std::string_view canvas, const Json& manifest) {
  auto path = canvas_manifest_path(package_dir, canvas);
  if (!path) return err(std::move(path).error());
  return files::replace(*path, json::pretty(manifest));
}

Result<Json> create_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view name_arg,
                           const std::optional<std::string>& from) {
  // Only a name that every route reaches as it stands: the routes count 128 bytes, not characters.
  if (!names::new_segment(name_arg)) return err("bad canvas name");
  const std::string name(name_arg);
  auto package = qac_of(catalog.root, qac_id);
  if (!package) return err(std::move(package).error());
  if (!is_file(*package / "qac.json"))
    return err("qac is legacy single-manifest; multi-canvas requires qac.json");
  fs::path dir = *package / "canvases" / name;
  // Links are not followed, so even a link that leads nowhere makes the name taken.
  if (exists_no_follow(dir)) return err("canvas already exists: " + quote(name));
  fs::path target = dir / "manifest.json";
  // The package id as the caller names it: the folder name.
  std::string id = package->filename().string();

  if (!from) {
    if (auto s = make_dirs(dir); !s) return err(std::move(s).error());
    // The new canvas starts with an empty graph and no entry points. Its id joins folder and
    // canvas name: "two" in the package folder "shop" gets "shop_two".
    Json manifest = {{"entry_points", Json::array()},
                     {"format", runtime::kCanvasFormat},
                     {"graph", {{"edges", Json::array()}, {"nodes", Json::array()}}},
                     {"id", id + "_" + name},
                     {"title", name},
                     {"version", "0.1.0"}};
    if (auto s = files::write_in_place(target, json::pretty(manifest)); !s) return err(std::move(s).error());
    return Json{{"canvas", name}};
  }

  // A bad source name leaves `source` empty; it is tested first and reported just like a missing
  // canvas.
  auto source_name = names::path_segment(*from);
  fs::path source = source_name ? *package / "canvases" / *source_name / "manifest.json" : fs::path();
  if (!source_name || !is_file(source)) return err("source canvas not found: " + *from);
  if (auto s = make_dirs(dir); !s) return err(std::move(s).error());
  std::error_code ec;
  // The manifest is the one file taken over; anything else in the source canvas folder stays
  // behind.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return err(files::os_error(ec.value()));
  auto text = files::read_text(target);
  if (!text) return err(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return err(std::move(value).error());
  Json& m = *value;
  // The copy needs its own id and a title that tells it apart: "Orders" copied as "two" becomes
  // "Orders (two)", and a source without a title gives "canvas (two)". Graph, entry points and
  // other members stay as they were.
  if (m.is_object()) {
    std::string title = text_member(m, "title", "canvas");
    m["id"] = id + "_" + name;
    m["title"] = title + " (" + name + ")";
  }
  if (auto s = files::write_in_place(target, json::pretty(m)); !s) return err(std::move(s).error());
  return Json{{"canvas", name}};
}

Result<Json> delete_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view name_arg) {
  auto package = qac_of(catalog.root, qac_id);
  if (!package) return err(std::move(package).error());
  // This is the lookup rule for existing names, not the one create_canvas applies to new names.
  auto name = names::path_segment(name_arg);
  if (!name) return err("bad canvas name");
  fs::path dir = *package / "canvases" / *name;
  // The folder is built here and not taken from resolve_canvas_dir, which for the "default" canvas
  // of a legacy package returns the package folder, and removing that would delete the whole
  // package. Asking for manifest.json also keeps folders that are no canvas from being removed.
  if (!is_file(dir / "manifest.json")) return err("canvas not found: " + quote(name_arg));
  if (auto s = remove_tree(dir); !s) return err(std::move(s).error());
  return Json{{"deleted", *name}};
}

// The answer is the canvas as the runtime loads it, not the raw manifest that read_manifest gives,
// so a canvas that does not load yields the loader's error.
Result<Json> open_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas) {
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  auto loaded = runtime::load_package(*dir);
  if (!loaded) return err(std::move(loaded).error());
  return runtime::to_json(*loaded);
}

}  // namespace pexa::mcp
