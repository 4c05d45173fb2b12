/*
 * Edits canvas manifests and node settings on disk on behalf of the tools registered at the end. A
 * manifest edit finds the package, reads the manifest into memory, changes its graph or entry
 * points there, has the result validated and then replaces the file; moving nodes skips the
 * validation. Node settings live in node.json and go the other way round: the new file is written
 * first, the canvas is loaded from disk, and the old text is put back if that fails. No state is
 * kept between calls, so each one starts from what the files hold, and a failure at any step comes
 * back as an error text.
 */
#include "mcp/canvas_edit.hpp"

#include <algorithm>
#include <set>

#include "common/files.hpp"
#include "common/names.hpp"
#include "mcp/docs.hpp"
#include "runtime/package.hpp"

namespace pexa::mcp {

using files::is_file;

namespace {

// Text for replies alone, such as a.out→b.in; edges are compared in the JSON form that edge_of
// builds.
std::string edge_label(const PortPair& from, const PortPair& to) {
  return from.node + "." + from.port + "\u2192" + to.node + "." + to.port;
}

// Builds the stored form, for example {"from":["a","out"],"to":["b","in"]}. connect appends it and
// disconnect searches for an equal value, so both depend on this one shape.
Json edge_of(const PortPair& from, const PortPair& to) {
  return Json{{"from", Json::array({from.node, from.port})}, {"to", Json::array({to.node, to.port})}};
}

// How a tool treats a missing graph or list member.
enum class Missing { kFail, kCreate };

// The manifest's graph: it must be an object and (unless created) be there.
Result<Json*> graph_of(Json& manifest, Missing missing) {
  // The object check comes before the lookup and the insertion, because inserting a key into an
  // array or a string is a type error. The returned pointer leads into the caller's manifest and
  // is good only as long as that value lives.
  if (!manifest.is_object()) return err("manifest not object");
  auto it = manifest.find("graph");
  if (it == manifest.end()) {
    if (missing == Missing::kFail) return err("no graph");
    it = manifest.emplace("graph", Json::object()).first;
  }
  if (!it->is_object()) return err("graph not object");
  return &*it;
}

// How a tool finds the graph's array member `key`, with its own texts for a missing and a non-array member.
struct ListRule {
  // When both graph and list are created on demand, missing_text is never used, so such callers
  // pass an empty one.
  Missing graph;
  const char* key;
  Missing list;
  const char* missing_text;
  const char* kind_text;
};

// Both pointers lead into the manifest given to graph_list, so changes made through them are what
// gets written later. remove_node needs the graph as well, to reach the edges that lie beside the
// nodes.
struct GraphList {
  Json* graph;
  Json* list;
};

Result<GraphList> graph_list(Json& manifest, const ListRule& rule) {
  auto graph = graph_of(manifest, rule.graph);
  if (!graph) return err(std::move(graph).error());
  auto it = (*graph)->find(rule.key);
  if (it == (*graph)->end()) {
    // Only an absent key counts as missing. A key that holds null is present, so it is not
    // replaced by a new array and fails the kind check below.
    if (rule.list == Missing::kFail) return err(rule.missing_text);
    it = (*graph)->emplace(rule.key, Json::array()).first;
  }
  if (!it->is_array()) return err(rule.kind_text);
  return GraphList{*graph, &*it};
}

// The package folder, the canvas folder (when asked for) and the manifest an edit starts from.
struct Opened {
  fs::path package;
  fs::path canvas_dir;
  Json manifest;
};

// With kSkip canvas_dir stays empty, so a caller that validates must find the folder itself, as
// disconnect does; set_positions writes without needing it.
enum class CanvasDir { kSkip, kResolve };

// kResolve also finds the canvas folder by the id the package states, before the manifest is read.
Result<Opened> open_manifest(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                             CanvasDir canvas_dir) {
  // The order of the steps decides which error is reported: an unknown package first, then an
  // unresolved canvas, then an unreadable manifest.
  auto package = qac_of(catalog.root, qac_id);
  if (!package) return err(std::move(package).error());
  Opened opened{std::move(*package), {}, {}};
  if (canvas_dir == CanvasDir::kResolve) {
    auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
    if (!dir) return err(std::move(dir).error());
    opened.canvas_dir = std::move(*dir);
  }
  auto manifest = read_manifest(opened.package, canvas);
  if (!manifest) return err(std::move(manifest).error());
  opened.manifest = std::move(*manifest);
  return opened;
}

// Returns nullptr for a non-object as well as for an absent key, so callers can probe JSON of any
// shape without checking it first. The pointer leads into obj.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool string_member_is(const Json& obj, const char* key, std::string_view want) {
  const Json* v = member(obj, key);
  // The type is tested before get_ref, which throws on a mismatch; a number or null under the key
  // simply does not match.
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// First element of an edge end when that is a non-empty array; nullptr otherwise.
const Json* end_node(const Json& edge, const char* key) {
  const Json* end = member(edge, key);
  if (!end || !end->is_array() || end->empty()) return nullptr;
  return &(*end)[0];
}

Result<Json> read_json_file(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) return err(std::move(text).error());
  return json::parse(*text);
}

// Checks the changed manifest by loading it, then replaces the file.
Status check_and_write(const fs::path& package, const fs::path& canvas_dir, std::string_view canvas,
                       const Json& manifest) {
  // Validation works on the manifest in memory, so a refused edit leaves the file as it was.
  if (auto s = validate_manifest(package, canvas_dir, manifest); !s) return s;
  return write_manifest_atomic(package, canvas, manifest);
}

// Input port names of the node declarations the remaining node references lead to.
std::set<std::string> served_ports(const fs::path& nodes_root, const Json& nodes) {
  std::set<std::string> ports;
  for (const Json& ref : nodes) {
    const Json* path = member(ref, "path");
    // A reference without a text path leads to node.json directly under nodes_root. If that cannot
    // be read, the reference adds no ports, like any other unreadable declaration.
    std::string rel = path && path->is_string() ? path->get<std::string>() : std::string();
    auto decl = read_json_file(nodes_root / rel / "node.json");
    if (!decl) continue;
    const Json* inputs = member(*decl, "inputs");
    if (!inputs || !inputs->is_array()) continue;
    for (const Json& in : *inputs) {
      const Json* port = member(in, "port");
      if (port && port->is_string()) ports.insert(port->get<std::string>());
    }
  }
  return ports;
}

// The loaded canvas and the node directory of its first node reference with id `node_id`.
struct NodeInCanvas {
  fs::path canvas_dir;
  fs::path node_dir;
};

Result<NodeInCanvas> find_node(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                               std::string_view node_id) {
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  // The whole canvas must load before a node is looked up, so reading or changing one node's
  // settings also fails when another part of the canvas is broken.
  auto loaded = runtime::load_package(*dir);
  if (!loaded) return err(std::move(loaded).error());
  for (const runtime::NodeRef& ref : loaded->graph.nodes) {
    if (ref.id == node_id) return NodeInCanvas{*dir, runtime::nodes_root(*dir) / ref.path};
  }
  return err("node not in canvas: " + std::string(node_id));
}

}  // namespace

Result<Json> add_node(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                      std::string_view node_path, const std::optional<Point>& position) {
  auto package = qac_of(catalog.root, qac_id);
  if (!package) return err(std::move(package).error());
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());

  // The node is found by its folder, but its identity in the canvas is the id its node.json
  // states. A folder f whose declaration says g becomes {"id":"g","path":"nodes/f"}.
  auto folder = names::path_segment(strip_slashes(node_path));
  if (!folder || !is_file(*package / "nodes" / *folder / "node.json"))
    return err("node not in qac fund: " + std::string(node_path));
  auto decl = read_json_file(*package / "nodes" / *folder / "node.json");
  if (!decl) return err(std::move(decl).error());
  const Json* id_member = member(*decl, "id");
  if (!id_member || !id_member->is_string()) return err("node.json missing id");
  const std::string id = id_member->get<std::string>();

  auto manifest = read_manifest(*package, canvas);
  if (!manifest) return err(std::move(manifest).error());
  // Both levels may be created, so the first node can go into a manifest that has no graph yet.
  auto nodes = graph_list(*manifest, {Missing::kCreate, "nodes", Missing::kCreate, "", "nodes not array"});
  if (!nodes) return err(std::move(nodes).error());
  // Duplicates are judged by id and not by path: two folders that state the same id cannot both be
  // in one canvas.
  for (const Json& ref : *nodes->list)
    if (string_member_is(ref, "id", id)) return err("node already in canvas: " + id);

  Json ref = {{"id", id}, {"path", "nodes/" + *folder}};
  if (position) ref["position"] = Json::array({position->x, position->y});
  nodes->list->push_back(std::move(ref));

  if (auto s = check_and_write(*package, *dir, canvas, *manifest); !s) return err(std::move(s).error());
  return Json{{"added", id}};
}

Result<Json> remove_node(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                         std::string_view node_id) {
  auto opened = open_manifest(catalog, qac_id, canvas, CanvasDir::kResolve);
  if (!opened) return err(std::move(opened).error());
  Json& manifest = opened->manifest;
  auto nodes = graph_list(manifest, {Missing::kFail, "nodes", Missing::kFail, "no nodes", "nodes not array"});
  if (!nodes) return err(std::move(nodes).error());

  // refs is the array inside the manifest, so the later steps see only the nodes that remain.
  // Every reference with the id goes, duplicates included, and an unchanged size means there was
  // none.
  Json& refs = *nodes->list;
  const std::size_t before = refs.size();
  refs.erase(std::remove_if(refs.begin(), refs.end(),
                            [&](const Json& ref) { return string_member_is(ref, "id", node_id); }),
             refs.end());
  if (refs.size() == before) return err("node not in canvas: " + std::string(node_id));

  // Edges at either end of the node go too, since they would name a node that is no longer there:
  // removing b from a→b→c drops both edges. A missing or non-array edges member is left alone.
  if (auto edges = nodes->graph->find("edges"); edges != nodes->graph->end() && edges->is_array()) {
    auto touches = [&](const Json& edge) {
      for (const char* end : {"from", "to"}) {
        const Json* node = end_node(edge, end);
        if (node && node->is_string() && node->get_ref<const std::string&>() == node_id) return true;
      }
      return false;
    };
    edges->erase(std::remove_if(edges->begin(), edges->end(), touches), edges->end());
  }

  // The remaining declarations are read below: a path the load would refuse is refused before any read.
  for (const Json& ref : refs) {
    // Joining an absolute path to a folder drops the folder, and ".." climbs out of it, so
    // served_ports could otherwise open a node.json outside the package.
    const Json* path = member(ref, "path");
    const Json* id = member(ref, "id");
    if (path && path->is_string() && !runtime::node_path_inside(path->get<std::string>()))
      return err("node " + (id && id->is_string() ? id->get<std::string>() : std::string()) +
                 ": path leaves the package: " + path->get<std::string>());
  }

  const fs::path canvas_dir = cdir_resolved(opened->package, canvas);
  if (auto entries = manifest.find("entry_points"); entries != manifest.end() && entries->is_array()) {
    // An entry point stays only if some remaining node declares an input port of that name. With
    // served ports {"text"}, an entry for "text" stays even if the removed node had that port too,
    // while one for "image" goes. Entries without a text port go as well, and so do those that
    // nothing served before the removal.
    const std::set<std::string> served = served_ports(runtime::nodes_root(canvas_dir), refs);
    auto unserved = [&](const Json& entry) {
      const Json* port = member(entry, "port");
      return !port || !port->is_string() || !served.count(port->get<std::string>());
    };
    entries->erase(std::remove_if(entries->begin(), entries->end(), unserved), entries->end());
  }

  if (auto s = check_and_write(opened->package, canvas_dir, canvas, manifest); !s)
    return err(std::move(s).error());
  return Json{{"removed", node_id}};
}

Result<Json> connect(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                     const PortPair& from, const PortPair& to) {
  auto opened = open_manifest(catalog, qac_id, canvas, CanvasDir::kResolve);
  if (!opened) return err(std::move(opened).error());
  // A missing edges list is created for the first connection, but a missing graph is an error,
  // since it would hold no nodes to connect.
  auto edges =
      graph_list(opened->manifest, {Missing::kFail, "edges", Missing::kCreate, "", "edges not array"});
  if (!edges) return err(std::move(edges).error());

  // Only the receiving end is compared. With a.out→c.in present, b.out→c.in is refused, and so is
  // a repeat of the same edge, while a.out→d.in is accepted because an output may feed several
  // inputs. Whether the nodes and ports exist is not looked at here; that is left to the
  // validation before the write.
  const Json input = Json::array({to.node, to.port});
  for (const Json& edge : *edges->list) {
    const Json* end = member(edge, "to");
    if (end && *end == input)
      return err("input already connected: " + to.node + "." + to.port + " (v1: one edge per input)");
  }
  edges->list->push_back(edge_of(from, to));

  if (auto s = check_and_write(opened->package, opened->canvas_dir, canvas, opened->manifest); !s)
    return err(std::move(s).error());
  return Json{{"connected", edge_label(from, to)}};
}

Result<Json> disconnect(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                        const PortPair& from, const PortPair& to) {
  auto opened = open_manifest(catalog, qac_id, canvas, CanvasDir::kSkip);
  if (!opened) return err(std::move(opened).error());
  auto edges =
      graph_list(opened->manifest, {Missing::kFail, "edges", Missing::kFail, "no edges", "edges not array"});
  if (!edges) return err(std::move(edges).error());

  Json& list = *edges->list;
  // The whole edge must be equal, so one that carries any further member besides from and to does
  // not match. All equal copies are removed.
  const Json gone = edge_of(from, to);
  const std::size_t before = list.size();
  list.erase(std::remove(list.begin(), list.end(), gone), list.end());
  if (list.size() == before) return err("edge not found");

  // The folder is needed only for validation, so an edge that is not there is reported before any
  // trouble in resolving the canvas.
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  if (auto s = check_and_write(opened->package, *dir, canvas, opened->manifest); !s)
    return err(std::move(s).error());
  return Json{{"disconnected", edge_label(from, to)}};
}

Result<Json> set_entry_points(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                              const Json& entry_points) {
  auto opened = open_manifest(catalog, qac_id, canvas, CanvasDir::kResolve);
  if (!opened) return err(std::move(opened).error());
  // Setting a key on an array or a string is a type error, hence the check. The new value replaces
  // the old list as a whole, nothing is merged, and its shape is left to the validation.
  if (!opened->manifest.is_object()) return err("manifest not object");
  opened->manifest["entry_points"] = entry_points;

  if (auto s = check_and_write(opened->package, opened->canvas_dir, canvas, opened->manifest); !s)
    return err(std::move(s).error());
  return Json{{"entry_points", entry_points}};
}

Result<Json> set_positions(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                           const Json& positions) {
  if (!positions.is_object()) return err("positions must be an object");
  auto opened = open_manifest(catalog, qac_id, canvas, CanvasDir::kSkip);
  if (!opened) return err(std::move(opened).error());
  // Both texts are the same, so a missing list and one of the wrong kind read alike to the caller.
  auto nodes = graph_list(opened->manifest, {Missing::kFail, "nodes", Missing::kFail, "graph.nodes not array",
                                             "graph.nodes not array"});
  if (!nodes) return err(std::move(nodes).error());

  std::uint64_t updated = 0;
  for (Json& ref : *nodes->list) {
    if (!ref.is_object()) continue;
    const Json* id = member(ref, "id");
    auto at = positions.find(id && id->is_string() ? id->get<std::string>() : std::string());
    if (at == positions.end()) continue;
    // A malformed position is passed over without failing the call, as is an id the canvas lacks.
    // For nodes a and b, {"a":[10,20],"b":[1]} moves a alone and reports updated as 1.
    if (!at->is_array() || at->size() != 2 || !(*at)[0].is_number() || !(*at)[1].is_number()) continue;
    ref["position"] = *at;
    ++updated;
  }
  // Positions are the editor's business: they change nothing the loader checks.
  if (updated > 0) {
    if (auto s = write_manifest_atomic(opened->package, canvas, opened->manifest); !s)
      return err(std::move(s).error());
  }
  return Json{{"updated", updated}};
}

Result<Json> get_node_config(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                             std::string_view node_id) {
  auto node = find_node(catalog, qac_id, canvas, node_id);
  if (!node) return err(std::move(node).error());
  auto decl = read_json_file(node->node_dir / "node.json");
  if (!decl) return err(std::move(decl).error());
  const Json* config = member(*decl, "config");
  // A declaration without config answers with an empty object. A config of another kind is
  // returned as it stands, whereas set_node_config starts from an empty object in that case.
  return Json{{"config", config ? *config : Json::object()}, {"node_id", node_id}};
}

Result<Json> set_node_config(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                             std::string_view node_id, const Json& patch) {
  if (!patch.is_object()) return err("patch must be an object");
  auto node = find_node(catalog, qac_id, canvas, node_id);
  if (!node) return err(std::move(node).error());
  const fs::path file = node->node_dir / "node.json";
  // The text is kept exactly as read, because a rollback must restore the user's own formatting
  // and not a reprinted form.
  auto old_text = files::read_text(file);
  if (!old_text) return err(std::move(old_text).error());
  auto decl = json::parse(*old_text);
  if (!decl) return err(std::move(decl).error());
  if (!decl->is_object()) return err("node.json not an object");

  const Json* current = member(*decl, "config");
  Json config = current && current->is_object() ? *current : Json::object();
  // The merge goes one level deep: {"a":1,"b":{"x":1}} patched with {"b":{"y":2}} becomes
  // {"a":1,"b":{"y":2}}. A null in the patch is stored as null and does not remove the key.
  for (const auto& [key, value] : patch.items()) config[key] = value;
  (*decl)["config"] = config;

  // The load reads node.json from disk, so it can judge the patch only once the new text is in
  // place. find_node has already loaded the same canvas with the old text.
  auto check = [&]() -> Status {
    if (auto loaded = runtime::load_package(node->canvas_dir); !loaded) return err(std::move(loaded).error());
    return {};
  };
  // The node's settings are the user's (keys among them): the declaration becomes theirs alone.
  if (auto s = replace_checked(file, json::pretty(*decl), *old_text, check, files::Access::owner_only); !s)
    return err(std::move(s).error());
  return Json{{"config", std::move(config)}, {"node_id", node_id}};
}

// old_text must be what the file holds now, since it is what a failed check writes back, with the
// same access as the new text. Until check returns, other readers of the file can see the unproven
// text. If the first replacement fails, check is not run and nothing is rolled back.
Status replace_checked(const fs::path& file, std::string_view new_text, std::string_view old_text,
                       const std::function<Status()>& check, files::Access access) {
  if (auto s = files::replace(file, new_text, access); !s) return s;
  if (auto s = check(); !s) {
    (void)files::replace(file, old_text, access);
    return err("validation failed, rolled back: " + s.error());
  }
  return {};
}

void add_edit_tools(ToolTable& t) {
  // Puts the two arguments shared by all these tools in front: canvas_args with node_id gives
  // qac_id, canvas, node_id. The names declared here must match those the handlers ask for,
  // because the two are linked by text alone.
  const auto canvas_args = [](std::vector<ArgSpec> more) {
    std::vector<ArgSpec> args = {required_text("qac_id"), required_text("canvas")};
    for (ArgSpec& a : more) args.push_back(std::move(a));
    return args;
  };
  // A position may be left out; add_node then writes the reference without that member.
  t.add({"add_node", canvas_args({required_text("node_path"), point("position")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return add_node(c, a.text("qac_id"), a.text("canvas"), a.text("node_path"), a.point("position"));
         }});
  t.add({"remove_node", canvas_args({required_text("node_id")}), [](const McpCatalog& c, const ToolArgs& a) {
           return remove_node(c, a.text("qac_id"), a.text("canvas"), a.text("node_id"));
         }});
  t.add({"connect", canvas_args({port_pair("from"), port_pair("to")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return connect(c, a.text("qac_id"), a.text("canvas"), a.port_pair("from"), a.port_pair("to"));
         }});
  t.add({"disconnect", canvas_args({port_pair("from"), port_pair("to")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return disconnect(c, a.text("qac_id"), a.text("canvas"), a.port_pair("from"), a.port_pair("to"));
         }});
  // The value arrives as plain JSON of any kind. set_positions and set_node_config refuse a
  // non-object themselves, while set_entry_points relies on the manifest validation.
  t.add({"set_entry_points", canvas_args({required_value("entry_points")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return set_entry_points(c, a.text("qac_id"), a.text("canvas"), a.value("entry_points"));
         }});
  t.add({"set_positions", canvas_args({required_value("positions")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return set_positions(c, a.text("qac_id"), a.text("canvas"), a.value("positions"));
         }});
  t.add({"get_node_config", canvas_args({required_text("node_id")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return get_node_config(c, a.text("qac_id"), a.text("canvas"), a.text("node_id"));
         }});
  t.add({"set_node_config", canvas_args({required_text("node_id"), required_value("patch")}),
         [](const McpCatalog& c, const ToolArgs& a) {
           return set_node_config(c, a.text("qac_id"), a.text("canvas"), a.text("node_id"), a.value("patch"));
         }});
}

}  // namespace pexa::mcp
