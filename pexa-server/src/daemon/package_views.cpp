/*
 * Turns the folders under the catalog root into JSON and file answers for the web front end. The
 * routes that take a qac_id pass it through names::path_package_id before it reaches a path or
 * stats::load. The small readers ahead of the routes turn an unreadable or malformed file into
 * nullopt or a fallback, so a broken manifest or node costs an entry or a field, not the whole
 * answer. open_route has the longest path: it picks a canvas, finds the package folder, has
 * mcp::dispatch open the canvas, then adds the node.json of each node and the install.json from
 * disk.
 */
#include "daemon/package_views.hpp"

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/utf8.hpp"
#include "daemon/stats.hpp"
#include "daemon/ui_state.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "runtime/package.hpp"

namespace pexa::daemon {

namespace {

namespace fs = std::filesystem;
using json::Json;
using files::is_dir;
using files::is_file;

const ApiError kBadQacId{400, "bad qac_id"};

// qac.json when it is a file, else the legacy manifest.json.
fs::path package_manifest(const fs::path& dir) {
  return is_file(dir / "qac.json") ? dir / "qac.json" : dir / "manifest.json";
}

// A file that cannot be read and one that does not parse both give nullopt. Any JSON value can
// come back, an array or a number too, so callers check for an object before they look up keys.
std::optional<Json> read_json(const fs::path& file) {
  auto text = files::read(file);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A value of another type counts as missing: with {"version": 2} and the fallback "0.0.0" the
// result is "0.0.0".
std::string text_or(const Json& obj, const char* key, const char* fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// When both manifests are present qac.json wins and the package is not legacy, the same preference
// as in package_manifest.
bool legacy_package(const fs::path& dir) {
  return is_file(dir / "manifest.json") && !is_file(dir / "qac.json");
}

// False also covers a missing or broken manifest. The string check has to come before get_ref,
// which demands the stored type.
bool states_id(const fs::path& dir, const std::string& id) {
  auto manifest = read_json(package_manifest(dir));
  if (!manifest || !manifest->is_object()) return false;
  auto it = manifest->find("id");
  return it != manifest->end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The package folder of an id for the open route: the folder of that name when its manifest states
// the id, else the first folder of the listing that states it, else the folder of that name.
fs::path package_folder(const fs::path& root, const std::string& id) {
  // The usual case reads one manifest; only when it fails are the manifests of the other folders
  // read in turn.
  if (is_dir(root / id) && states_id(root / id, id)) return root / id;
  if (auto entries = files::list_dir(root))
    for (const files::DirEntry& e : *entries)
      if (is_dir(e.path) && states_id(e.path, id)) return e.path;
  // This folder may not exist, so the caller has to test the result with is_dir.
  return root / id;
}

// A node's node.json as JSON ({} when unreadable), never read from outside the package, with the
// element's position laid over it.
Json node_details(const fs::path& nodes_root, const Json& element) {
  std::string rel;
  if (auto p = element.find("path"); p != element.end() && p->is_string()) rel = p->get<std::string>();
  const fs::path file = nodes_root / rel / "node.json";
  Json details = Json::object();
  // The path comes from the package's own graph, so it is checked before the file is opened. A
  // refused path leaves details as {}, just like an unreadable file.
  if (runtime::node_path_inside(rel))
    if (auto parsed = read_json(file)) details = std::move(*parsed);
  if (auto pos = element.find("position"); pos != element.end()) {
    // node.json may hold an array or a plain value, which cannot take a key, so it gives way to an
    // object. Without a position in the element such a value is returned as it was read.
    if (!details.is_object()) details = Json::object();
    // The canvas wins over the file: a node.json with position [0,0] and an element with [5,7]
    // give [5,7], while the other keys of node.json stay.
    details["position"] = *pos;
  }
  return details;
}

Json element_or_empty(const Json& v) { return v.is_object() ? v : Json::object(); }

// The search resumes behind the inserted text, so a replacement that itself contains `what` is not
// expanded again and the loop ends. `what` must not be empty, because an empty text is found at
// every position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The package manifest of a listed folder, read without asking first whether qac.json is a file (the
// list reads hundreds of them): qac.json, or manifest.json when there is no qac.json file.
std::optional<Json> listed_manifest(const fs::path& dir) {
  auto text = files::read_errno(dir / "qac.json");
  // Only errors that mean "no such file here" lead to the legacy manifest. Another error, such as
  // EACCES, leaves text failed and the package out of the list.
  if (!text && (text.error() == ENOENT || text.error() == EISDIR || text.error() == ENOTDIR))
    text = files::read_errno(dir / "manifest.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

Json package_list(const fs::path& root) {
  Json items = Json::array();
  auto entries = files::list_dir(root);
  // A root that cannot be listed gives an empty array, not an error.
  if (!entries) return items;
  for (const files::DirEntry& e : *entries) {
    if (!e.own_dir) continue;
    auto manifest = listed_manifest(e.path);
    if (!manifest) continue;
    // The id is what the manifest states and dir is the folder's real name, so the two can differ;
    // package_folder searches by stated id for that reason. A manifest that parses but is no
    // object is still listed, with empty texts and version "0.0.0".
    items.push_back(Json{{"id", text_or(*manifest, "id", "")},
                         {"title", text_or(*manifest, "title", "")},
                         {"version", text_or(*manifest, "version", "0.0.0")},
                         {"dir", files::display(root / e.name)},
                         {"has_icon", is_file(e.path / "icon.png")}});
  }
  return items;
}

std::vector<std::string> canvas_names(const fs::path& package_dir) {
  auto names = mcp::listed_canvases(package_dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

const char* asset_content_type(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},     {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"}, {"gif", "image/gif"},  {"webp", "image/webp"},
  };
  std::size_t dot = name.rfind('.');
  // A leading dot alone starts no extension, so ".png" is served as plain bytes. Otherwise the
  // last dot counts: "a.b.svg" gives "svg", and "a." gives an empty extension that matches no
  // type.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

http::Response packages_route(const UiState& state, http::Request&) {
  return http::json(http::Status::ok, package_list(state.catalog.root));
}

http::Response canvases_route(const UiState& state, http::Request& req) {
  auto id = names::path_package_id(req.param("qac_id"));
  if (!id) return kBadQacId.response();
  const fs::path dir = state.catalog.root / *id;
  // A legacy package has the single canvas "default". A folder with neither manifest answers an
  // empty array with status 200.
  Json names = Json::array();
  if (legacy_package(dir))
    names.push_back("default");
  else if (is_file(dir / "qac.json"))
    for (auto& n : canvas_names(dir)) names.push_back(std::move(n));
  return http::json(http::Status::ok, names);
}

http::Response open_route(const UiState& state, http::Request& req) {
  auto id = names::path_package_id(req.param("qac_id"));
  if (!id) return kBadQacId.response();
  auto query = http::parse_query(req.query);
  if (!query) return http::bad_query(query.error());
  std::optional<std::string> canvas;
  for (const auto& [key, value] : *query)
    if (key == "canvas") canvas = value;  // the last one, as a query reader keeps it
  // A canvas named in the query becomes part of a path below, so it must pass as a single path
  // segment. Whether it exists is left to the open_canvas call.
  if (canvas) {
    canvas = names::path_segment(*canvas);
    if (!canvas) return ApiError(400, "bad path segment").response();
  } else {
    const fs::path named = state.catalog.root / *id;
    if (legacy_package(named)) {
      canvas = "default";
    } else if (auto names = canvas_names(named); !names.empty()) {
      canvas = names.front();
    }
  }

  const fs::path package_dir = package_folder(state.catalog.root, *id);
  // The folder is tested before the canvas, so an unknown package answers 404 and "no canvas" is
  // kept for a package that is there but lists none.
  if (!is_dir(package_dir)) return ApiError(404, "qac not found: " + *id).response();
  if (!canvas) return ApiError("no canvas").response();

  auto opened = mcp::dispatch(state.catalog, "open_canvas", Json{{"qac_id", *id}, {"canvas", *canvas}});
  if (!opened) return ApiError(opened.error()).response();
  Json package = std::move(*opened);
  // The answer may carry the package under "result". `inner` points into `package`, so its value
  // is copied out before `package` is overwritten.
  if (package.is_object())
    if (auto inner = package.find("result"); inner != package.end()) package = Json(*inner);

  const fs::path canvas_dir = package_dir / "canvases" / *canvas;
  const fs::path root = runtime::nodes_root(canvas_dir);
  // Each level of the graph is type-checked, so an unexpected shape yields no nodes instead of an
  // exception. "decl" keeps the element exactly as given, even when it is no object; only the
  // lookup of details sees {} in its place.
  Json nodes = Json::array();
  if (package.is_object())
    if (auto graph = package.find("graph"); graph != package.end() && graph->is_object())
      if (auto list = graph->find("nodes"); list != graph->end() && list->is_array())
        for (const Json& element : *list)
          nodes.push_back(
              Json{{"decl", element}, {"details", node_details(root, element_or_empty(element))}});

  Json install = read_json(canvas_dir / "install.json").value_or(Json::object());
  return http::json(
      http::Status::ok,
      Json{{"install", std::move(install)}, {"nodes", std::move(nodes)}, {"package", std::move(package)}});
}

http::Response asset_route(const UiState& state, http::Request& req) {
  auto id = names::path_package_id(req.param("qac_id"));
  if (!id) return kBadQacId.response();
  const std::string& file = req.param("file");
  // The name must be a single file directly in the package folder. Two dots in a row are refused
  // anywhere, so "icon..png" answers 400 as well.
  if (file.find("..") != std::string::npos || file.find('/') != std::string::npos ||
      file.find('\\') != std::string::npos || names::has_control(file))
    return ApiError(400, "bad asset path").response();
  // Only a regular file of the package: a link that leads out of it, or a FIFO, is no asset.
  auto bytes = files::read_beneath(state.catalog.root / *id, file);
  if (!bytes) return ApiError(404, "asset not found").response();
  http::Response res{http::Status::ok, 11};
  res.set(http::bhttp::field::content_type, asset_content_type(file));
  // A package's file served from the daemon's own origin: never sniffed into another type, and a
  // document (an SVG with a script) opens in a sandbox of its own, never as a page of this origin.
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", "sandbox");
  res.body() = std::move(*bytes);
  // The length is taken from the response body, since `bytes` has been moved from by now.
  res.content_length(res.body().size());
  return res;
}

http::Response face_route(const UiState& state, http::Request& req) {
  auto id = names::path_package_id(req.param("qac_id"));
  if (!id) return kBadQacId.response();
  const fs::path dir = state.catalog.root / *id;
  auto html = files::read(dir / "ui" / "agent.html");
  // A JSON string must be valid UTF-8, so a page in another encoding is answered like a missing
  // one: html is null and the status stays 200.
  if (!html || !utf8::valid(*html)) return http::json(http::Status::ok, Json{{"html", nullptr}});
  std::string text = std::move(*html);
  if (auto manifest = read_json(package_manifest(dir))) {
    std::string title = text_or(*manifest, "title", "");
    // Without a title the placeholder stays in the page. The title goes in before the node count,
    // so a "__NODES__" inside it is replaced too.
    if (!title.empty()) replace_all(text, "__TITLE__", title);
  }
  if (auto entries = files::list_dir(dir / "nodes")) {
    std::size_t count = 0;
    // The condition adds 1 or 0: three folders of which two hold a node.json give "2". If the
    // nodes folder cannot be listed, "__NODES__" stays in the text.
    for (const files::DirEntry& e : *entries) count += e.own_dir && is_file(e.path / "node.json");
    replace_all(text, "__NODES__", std::to_string(count));
  }
  return http::json(http::Status::ok, Json{{"html", std::move(text)}});
}

http::Response stats_route(const UiState&, http::Request& req) {
  auto id = names::path_package_id(req.param("qac_id"));
  if (!id) return kBadQacId.response();
  return http::json(http::Status::ok, stats::load(*id));
}

}  // namespace pexa::daemon
