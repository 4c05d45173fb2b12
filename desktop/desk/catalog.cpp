#include "desk/catalog.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "account/http_fetch.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/utf8.hpp"
#include "desk/desk_config.hpp"
#include "mcp/catalog.hpp"
#include "node_runtime/container.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "packages/unpack.hpp"
#include "runtime/package.hpp"
#include "runtime/runtime.hpp"

namespace pexa::desk {

namespace {

using json::Json;
using json::OrderedJson;

std::string os_text(const std::error_code& ec) { return files::os_error(ec.value()); }

std::optional<Json> read_json(const fs::path& p) {
  auto text = files::read(p);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> text_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Creates a new folder from `prefix` + six random characters; no other caller can be handed it.
Result<fs::path> make_unique_dir(const fs::path& parent, const std::string& prefix) {
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return err(files::os_error(errno));
  return fs::path(tmpl);
}

// The folder an import builds its package in, beside the catalog's packages (a name no package has).
constexpr std::string_view kImportStaging = ".qdsk-import-";

// Removes a folder with everything in it when it goes.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Copies a folder: folders (by their own type) entry by entry, anything else with the system's file
// copy. The first failure ends it with the system's text.
Status copy_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return err(os_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return err(os_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_text(ec));
    const fs::path to = target / it->path().filename();
    auto type = it->symlink_status(ec).type();
    if (ec) return err(os_text(ec));
    if (type == fs::file_type::directory) {
      if (Status s = copy_dir(it->path(), to); !s) return s;
    } else if (!fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec) || ec) {
      return err(os_text(ec));
    }
  }
  if (ec) return err(os_text(ec));
  return {};
}

// The part of a file name before every trailing ".qac", cut to a length a folder name can carry.
std::string qac_stem(const fs::path& file) {
  std::string stem = utf8::lossy(file.filename().string());
  while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".qac") == 0) stem.resize(stem.size() - 4);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < stem.size() && i < 100;) {
    std::size_t n = utf8::sequence_length(stem, i);
    if (n == 0 || i + n > 100) break;
    i += n;
    cut = i;
  }
  stem.resize(cut);
  return stem;
}

// Whether `inner` lies inside `outer` (both existing), after resolving links.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::canonical(outer, ec);
  if (ec) return false;
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

// Installations into the catalog take turns: two imports of one package id never interleave.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

OrderedJson ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [k, v] : value.items()) out[k] = ordered(v);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& v : value) out.push_back(ordered(v));
      return out;
    }
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

ImportSettings ImportSettings::from_env() {
  ImportSettings s;
  const char* v = std::getenv("QUORVANE_REGISTRY");
  s.registry_base = v != nullptr && utf8::valid(v) ? std::string(v) : std::string(kNodeRegistryBase);
  s.integrity = packages::InstallContext::from_environment();
  return s;
}

DeskCatalog::DeskCatalog(fs::path root, fs::path data_root, ImportSettings settings)
    : root_(std::move(root)), data_root_(std::move(data_root)), settings_(std::move(settings)) {
  finish_interrupted_imports();
}

void DeskCatalog::finish_interrupted_imports() const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(kImportStaging, 0) != 0) continue;
    // ".qdsk-import-{pid}-XXXXXX": an import of a process that still runs is at work, not left over.
    const char* digits = name.c_str() + kImportStaging.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end != digits && *end == '-' && files::other_process_runs(pid)) continue;
    leftovers.push_back(it->path());
  }
  const auto present = files::exists_no_follow;
  for (const fs::path& staging : leftovers) {
    // Only real folders of this user are finished or undone: a link planted in the place of one would
    // have a folder it leads to moved into the catalog. A link is removed, never what it leads to.
    if (!files::is_own_dir(staging)) {
      (void)files::remove_tree(staging);
      continue;
    }
    // Inside, only the entry that is not real goes: the real folders beside it (the package set aside,
    // or the new one holding the user's state) are still finished or undone. The package goes before
    // its state, so that the state is never looked up through a link.
    const fs::path old = staging / "old", fresh = staging / "package";
    auto cleared = [&](const fs::path& p) {
      return !present(p) || files::is_own_dir(p) || static_cast<bool>(files::remove_tree(p));
    };
    if (!cleared(old) || !cleared(fresh) || !cleared(fresh / "state")) {
      log("[import] a link or an entry not of this user stays; so does the interrupted import in " +
          staging.string() + "\n");
      continue;
    }
    auto entry = read_entry(present(fresh) ? fresh : old);
    const std::string id = entry ? (*entry)["id"].get<std::string>() : std::string();
    if (names::installable_package_id(id)) {
      const fs::path target = root_ / id;
      std::error_code e;
      if (present(target) && !files::is_own_dir(target)) {
        // Something other than a package folder of this user holds the package's place: nothing moves
        // into or through it, and what the import left stays where it is.
        log("[import] " + id + ": not a package folder in the catalog; an interrupted import stays in " +
            staging.string() + "\n");
        continue;
      }
      if (present(old) && !present(target)) {
        // Killed between the two renames: the new package was complete, so it takes its place (or the
        // old one goes back, should the new one be missing).
        fs::rename(present(fresh) ? fresh : old, target, e);
        if (!e) (void)files::make_private_dirs(target, "state");
        log("[import] finished an interrupted import of " + id + "\n");
      } else if (!present(old) && present(target) && present(fresh / "state") && !present(target / "state")) {
        // Killed after the old package's state had moved over, before the swap: it goes back.
        fs::rename(fresh / "state", target / "state", e);
        log("[import] undid an interrupted import of " + id + "\n");
      }
    }
    (void)files::remove_tree(staging);
  }
}

const fs::path& DeskCatalog::root() const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  return root_;
}

void DeskCatalog::log(const std::string& line) const {
  if (settings_.log) {
    settings_.log(line);
    return;
  }
  std::fputs(line.c_str(), stderr);
}

std::optional<OrderedJson> DeskCatalog::read_entry(const fs::path& package_dir) {
  std::string id, title, version;
  if (files::is_file(package_dir / "qac.json")) {
    auto manifest = read_json(package_dir / "qac.json");
    if (!manifest) return std::nullopt;
    auto text_id = text_member(*manifest, "id");
    if (!text_id) return std::nullopt;
    id = *text_id;
    title = text_member(*manifest, "title").value_or(id);
    version = text_member(*manifest, "version").value_or("0.0.0");
  } else {
    auto text = files::read(package_dir / "manifest.json");
    if (!text) return std::nullopt;
    auto canvas = runtime::parse_canvas_package(*text);
    if (!canvas) return std::nullopt;
    id = canvas->id;
    title = canvas->title;
    version = canvas->version.value_or("0.0.0");
  }
  OrderedJson entry;
  entry["id"] = id;
  entry["title"] = title;
  entry["version"] = version;
  entry["dir"] = files::display(package_dir);
  entry["has_icon"] = files::is_file(package_dir / "icon.png");
  return entry;
}

std::optional<std::string> DeskCatalog::first_canvas(const fs::path& package_dir) {
  auto names = mcp::listed_canvases(package_dir);
  if (!names || names->empty()) return std::nullopt;
  return names->front();
}

Result<fs::path> DeskCatalog::resolve_qac_canvas(const fs::path& package_dir,
                                                 const std::optional<std::string>& name) {
  if (files::is_file(package_dir / "qac.json")) {
    const std::string used = name.value_or("default");
    fs::path dir = package_dir / "canvases" / used;
    if (files::is_file(dir / "manifest.json")) return dir;
    return err("canvas not found: " + used);
  }
  if (files::is_file(package_dir / "manifest.json")) return package_dir;
  return err("not a qac (no qac.json / manifest.json)");
}

Result<fs::path> DeskCatalog::package_dir(std::string_view canvas_id) const {
  auto id = names::path_package_id(canvas_id);
  if (!id) return err("bad canvasId");
  return root() / *id;
}

Result<fs::path> DeskCatalog::canvas_dir(std::string_view canvas_id,
                                         const std::optional<std::string>& canvas) const {
  auto pkg = package_dir(canvas_id);
  if (!pkg) return pkg;
  std::optional<std::string> name;
  if (canvas) {
    name = names::path_segment(*canvas);
    if (!name) return err("bad canvas");
  } else {
    name = first_canvas(*pkg);
  }
  return resolve_qac_canvas(*pkg, name);
}

Result<OrderedJson> DeskCatalog::list_canvases() const {
  std::error_code ec;
  fs::directory_iterator it(root(), ec);
  if (ec) return err(os_text(ec));
  OrderedJson out = OrderedJson::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_text(ec));
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (auto entry = read_entry(it->path())) out.push_back(std::move(*entry));
  }
  return out;
}

Result<OrderedJson> DeskCatalog::list_qac_canvases(std::string_view canvas_id) const {
  auto pkg = package_dir(canvas_id);
  if (!pkg) return err(pkg.error());
  OrderedJson out = OrderedJson::array();
  if (!files::is_file(*pkg / "qac.json")) return out;
  auto names = mcp::listed_canvases(*pkg);
  if (!names) return err(names.error());
  for (auto& n : *names) out.push_back(std::move(n));
  return out;
}

Result<OrderedJson> DeskCatalog::open_canvas(std::string_view canvas_id,
                                             const std::optional<std::string>& canvas) const {
  auto dir = canvas_dir(canvas_id, canvas);
  if (!dir) return err(dir.error());
  auto package = runtime::load_package(*dir);
  if (!package) return err(package.error());
  const fs::path nodes_root = runtime::nodes_root(*dir);
  OrderedJson nodes = OrderedJson::array();
  for (const runtime::NodeRef& ref : package->graph.nodes) {
    OrderedJson item;
    item["decl"] = ordered(runtime::to_json(ref));
    item["details"] = ordered(read_json(nodes_root / ref.path / "node.json").value_or(Json::object()));
    nodes.push_back(std::move(item));
  }
  OrderedJson out;
  out["install"] = ordered(read_json(*dir / "install.json").value_or(Json::object()));
  out["nodes"] = std::move(nodes);
  out["package"] = ordered(runtime::to_json(*package));
  return out;
}

Result<OrderedJson> DeskCatalog::run_canvas(std::string_view canvas_id,
                                            const std::optional<std::string>& canvas,
                                            const std::string& entry_port, const std::string& message) const {
  auto dir = canvas_dir(canvas_id, canvas);
  if (!dir) return err(dir.error());
  auto package = runtime::load_package(*dir);
  if (!package) return err(package.error());
  runtime::Runtime rt(std::make_unique<node_runtime::TarnelRunner>());
  auto runs = rt.execute(*dir, *package, entry_port, Json(message));
  if (!runs) return err(runs.error());
  OrderedJson out = OrderedJson::array();
  for (const runtime::NodeRun& r : *runs) out.push_back(runtime::to_ordered_json(r));
  return out;
}

Result<std::string> DeskCatalog::read_agent_face(std::string_view canvas_id) const {
  auto pkg = package_dir(canvas_id);
  if (!pkg) return err(pkg.error());
  auto text = files::read(*pkg / "ui" / "agent.html");
  if (!text) return err("no agent face: " + text.error());
  if (!utf8::valid(*text)) return err("no agent face: stream did not contain valid UTF-8");
  return std::move(*text);
}

// The check of a package folder before it is installed: every canvas loads, the package's signature
// holds as the installer requires it, and every node container that the loader will use (the node
// folders the canvases name, and every entry of `nodes`) is signed and known to the node registry.
// Answers the nodes the registry could not be asked about.
Result<std::vector<std::string>> DeskCatalog::check_package(const fs::path& source) const {
  const bool has_qac = files::is_file(source / "qac.json");
  std::vector<fs::path> canvas_dirs;
  if (has_qac) {
    auto names = mcp::listed_canvases(source);
    if (!names) return err(names.error());
    if (names->empty()) return err("qac has no canvases");
    for (const auto& n : *names) canvas_dirs.push_back(source / "canvases" / n);
  } else {
    canvas_dirs.push_back(source);
  }
  std::vector<std::pair<fs::path, runtime::CanvasPackage>> canvases;
  for (const fs::path& dir : canvas_dirs) {
    auto package = runtime::load_package(dir);
    if (!package) return err(package.error());
    canvases.emplace_back(dir, std::move(*package));
  }

  const fs::path manifest = has_qac ? source / "qac.json" : source / "manifest.json";
  if (auto checked = packages::check_package_integrity(settings_.integrity, source, manifest); !checked)
    return err(checked.error());

  // The node folders to check, each once, with the name a problem gives it.
  std::vector<std::pair<std::string, fs::path>> folders;
  std::set<fs::path> seen;
  std::vector<std::string> problems;
  auto add = [&](std::string name, const fs::path& dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);
    if (seen.insert(ec ? dir : key).second) folders.emplace_back(std::move(name), dir);
  };
  bool referenced = false;
  for (const auto& [dir, package] : canvases) {
    const fs::path root = runtime::nodes_root(dir);
    for (const runtime::NodeRef& ref : package.graph.nodes) {
      const fs::path node_dir = root / ref.path;
      auto decl = runtime::read_node_decl(node_dir);
      if (decl && decl->kind != "local") continue;  // cloud nodes run no code of their own
      referenced = true;
      fs::path rel = fs::path(ref.path).lexically_normal();
      if (rel.is_absolute() || (!rel.empty() && *rel.begin() == "..") || !lies_within(node_dir, source)) {
        problems.push_back(ref.id + ": папка ноды вне пакета (" + ref.path + ")");
        continue;
      }
      // A problem names the node folder by its own name, as for the entries of `nodes`.
      fs::path folder = node_dir.lexically_normal();
      if (folder.filename().empty()) folder = folder.parent_path();
      add(utf8::lossy(folder.filename().string()), node_dir);
    }
  }
  const fs::path nodes = runtime::nodes_root(source) / "nodes";
  std::error_code ec;
  fs::directory_iterator it(nodes, ec);
  if (ec) {
    if (!referenced) problems.push_back("nodes dir: " + os_text(ec));
  } else {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      add(utf8::lossy(it->path().filename().string()), it->path());
    }
  }

  std::vector<std::string> unconfirmed;
  for (const auto& [name, dir] : folders) {
    const fs::path container = dir / node_runtime::kContainerFile;
    if (!files::is_file(container)) {
      problems.push_back(name + ": нет подписанного контейнера");
      continue;
    }
    auto bytes = files::read(container);
    if (!bytes) {
      problems.push_back("read: " + bytes.error());
      continue;
    }
    auto node = node_runtime::verify_container(*bytes);
    if (!node) {
      problems.push_back(name + ": подпись/чексумма: " + node.error().message());
      continue;
    }
    const node_runtime::NodeManifest& m = node->manifest;
    auto answer = account::fetch_text(account::FetchRequest(
        "GET", settings_.registry_base + "/node/" + m.component_sha256, kRegistryTimeout));
    if (!answer || answer->head.status == 0) {
      // No answer at all: the signature was checked, the registry could not be; the result says so.
      std::string why = !answer              ? answer.error().message()
                        : answer->read_error ? answer->read_error->message()
                                             : "no answer";
      unconfirmed.push_back(m.node_id + ": реестр нод недоступен, проверена только подпись (" + why + ")");
      log("[import] node registry unreachable for " + m.node_id + ": " + why + "\n");
      continue;
    }
    if (answer->head.status >= 400) {
      problems.push_back(m.node_id + ": Тарнел не знает эту ноду (не подписана/отозвана)");
      continue;
    }
    auto body = json::parse(answer->body.value_or(""));
    if (!body) {
      problems.push_back("registry json: " + body.error());
      continue;
    }
    Json known = body->is_object() && body->contains("node_id") ? (*body)["node_id"] : Json(nullptr);
    if (!known.is_string() || known.get<std::string>() != m.node_id)
      problems.push_back(m.node_id + ": реестр даёт node_id " + known.dump() + ", локально " + m.node_id);
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return err("qac отклонён при сверке с Тарнелом: " + joined);
  }
  return unconfirmed;
}

Result<OrderedJson> DeskCatalog::import_canvas(const std::string& source_dir) const {
  const fs::path source(source_dir);
  if (!files::is_dir(source)) return err("not a directory: " + source_dir);
  if (lies_within(root(), source)) return err("not a package folder: it holds the catalog: " + source_dir);
  auto warnings = check_package(source);
  if (!warnings) return err(warnings.error());

  std::string id;
  if (files::is_file(source / "qac.json")) {
    auto text = files::read(source / "qac.json");
    if (!text) return err(text.error());
    auto v = json::parse(*text);
    if (!v) return err(v.error());
    auto text_id = text_member(*v, "id");
    if (!text_id) return err("qac.json: missing id");
    id = *text_id;
  } else {
    auto text = files::read(source / "manifest.json");
    if (!text) return err(text.error());
    auto canvas = runtime::parse_canvas_package(*text);
    if (!canvas) return err(canvas.error());
    id = canvas->id;
  }
  if (!names::installable_package_id(id)) return err("bad qac id");

  // The new package is copied beside the catalog's folders first and moved into place by renames; the
  // old package keeps its place until the new one is complete, and its `state` folder moves over.
  std::lock_guard lock(install_mutex());
  auto staging = make_unique_dir(root(), std::string(kImportStaging) + std::to_string(::getpid()) + "-");
  if (!staging) return err(staging.error());
  RemoveOnExit cleanup{*staging};
  const fs::path fresh = *staging / "package";
  if (Status s = copy_dir(source, fresh); !s) return err(s.error());

  const fs::path target = root() / id;
  std::error_code ec;
  const bool replacing = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (replacing) {
    const bool had_state = fs::symlink_status(target / "state", ec).type() == fs::file_type::directory;
    if (had_state) {
      fs::remove_all(fresh / "state", ec);
      fs::rename(target / "state", fresh / "state", ec);
      if (ec) return err(os_text(ec));
    }
    auto put_state_back = [&] {
      std::error_code back;
      if (had_state) fs::rename(fresh / "state", target / "state", back);
    };
    fs::rename(target, *staging / "old", ec);
    if (ec) {
      put_state_back();
      return err(os_text(ec));
    }
    fs::rename(fresh, target, ec);
    if (ec) {
      std::error_code back;
      fs::rename(*staging / "old", target, back);
      put_state_back();
      return err(os_text(ec));
    }
  } else {
    fs::rename(fresh, target, ec);
    if (ec) return err(os_text(ec));
  }
  // The package's state is the user's: their folder alone.
  (void)files::make_private_dirs(target, "state");

  auto entry = read_entry(target);
  if (!entry) return err("catalog read failed");
  OrderedJson listed = OrderedJson::array();
  for (auto& w : *warnings) listed.push_back(std::move(w));
  (*entry)["warnings"] = std::move(listed);
  return std::move(*entry);
}

Result<OrderedJson> DeskCatalog::import_qac(const std::string& qac_path) const {
  const fs::path file(qac_path);
  if (file.filename().empty()) return err("bad zip path");
  std::error_code ec;
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  auto unpacked =
      make_unique_dir(tmp_root, "qdsk-import-" + std::to_string(::getpid()) + "-" + qac_stem(file) + "-");
  if (!unpacked) return err(unpacked.error());
  RemoveOnExit cleanup{*unpacked};
  if (Status s = packages::unpack_qac(file, *unpacked); !s) return err(s.error());

  fs::path package = *unpacked;
  if (!files::is_file(package / "qac.json") && !files::is_file(package / "manifest.json")) {
    fs::directory_iterator it(package, ec);
    if (ec) return err(os_text(ec));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::error_code type_ec;
    if (entries.size() == 1 && entries[0].is_directory(type_ec)) package = entries[0].path();
  }
  return import_canvas(files::display(package));
}

Json DeskCatalog::list_activities() const {
  return read_json(data_root_ / "activities.json").value_or(Json::object());
}

Status DeskCatalog::set_activity(std::string_view qac_id, const std::string& canvas, bool on) const {
  auto id = names::path_package_id(qac_id);
  if (!id) return err("bad qacId");
  // The switch is kept under the name the daemon's routes use, so that its removal guard sees it.
  auto name = names::path_segment(canvas);
  if (!name) return err("bad canvas");
  Json map = list_activities();
  if (!map.is_object()) return err("bad activities");
  if (!map.contains(*id)) map[*id] = Json::object();
  Json& entry = map[*id];
  if (!entry.is_object()) return err("bad activities entry");
  entry[*name] = on;
  (void)files::make_private_dirs(data_root_, {});  // a failure shows in the write
  return files::replace(data_root_ / "activities.json", json::pretty(map), files::Access::owner_only);
}

}  // namespace pexa::desk
