#include "mcp/canvas_run.hpp"

#include <algorithm>
#include <vector>

#include "common/files.hpp"
#include "common/names.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/docs.hpp"
#include "mcp/fs_util.hpp"
#include "mcp/node_runner.hpp"
#include "runtime/cancel.hpp"
#include "runtime/package.hpp"
#include "runtime/runtime.hpp"

namespace pexa::mcp {

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member that is a non-empty string, else the empty text.
std::string nonempty_text(const Json* obj, const char* key) {
  const Json* v = obj ? member(*obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// First element of an edge end when it is a string in a non-empty array; the empty text otherwise.
std::string end_node(const Json& edge, const char* key) {
  const Json* end = member(edge, key);
  if (!end || !end->is_array() || end->empty() || !(*end)[0].is_string()) return {};
  return (*end)[0].get<std::string>();
}

Result<Json> read_manifest_file(const fs::path& file, const std::string& canvas) {
  auto text = files::read(file);
  if (!text) return err("run_node_tool: caller canvas " + canvas + " unreadable: " + text.error());
  auto value = json::parse(*text);
  if (!value) return err("run_node_tool: caller canvas " + canvas + " unreadable: " + value.error());
  return std::move(*value);
}

// The manifest of the canvas a calling node names: by canvas folder name, else by the canvas id, which
// is what the canvas runner puts into every node's _ctx. A canvas that cannot be found or read refuses
// the call: an unchecked call must not pass for a checked one.
Result<Json> caller_manifest(const McpCatalog& catalog, const fs::path& package, const std::string& canvas) {
  if (auto dir = resolve_canvas_dir(catalog.root, package.filename().string(), canvas))
    return read_manifest_file(*dir / "manifest.json", canvas);

  std::vector<fs::path> candidates;
  if (auto entries = list_dir(package / "canvases")) {
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : *entries)
      if (is_file(e.path / "manifest.json")) candidates.push_back(e.path / "manifest.json");
  }
  if (!is_file(package / "qac.json") && is_file(package / "manifest.json"))
    candidates.push_back(package / "manifest.json");
  for (const fs::path& file : candidates) {
    auto text = files::read(file);
    if (!text) continue;
    auto value = json::parse(*text);
    if (!value) continue;
    const Json* id = member(*value, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == canvas) return std::move(*value);
  }
  return err("run_node_tool: caller canvas not found: " + canvas);
}

// With tools_from_edges on, the caller may call only a node it shares an edge with, in either
// direction. `target_ids` are the names the target goes by in the graph.
Status check_edges(const Json& manifest, const std::string& canvas, const std::string& caller,
                   const std::vector<std::string>& target_ids) {
  const Json* flag = member(manifest, "tools_from_edges");
  if (!flag || *flag != Json(true)) return {};
  const Json* graph = member(manifest, "graph");
  const Json* edges = graph ? member(*graph, "edges") : nullptr;
  auto is_target = [&](const std::string& id) {
    return std::find(target_ids.begin(), target_ids.end(), id) != target_ids.end();
  };
  if (edges && edges->is_array()) {
    for (const Json& edge : *edges) {
      std::string from = end_node(edge, "from");
      std::string to = end_node(edge, "to");
      if ((from == caller && is_target(to)) || (to == caller && is_target(from))) return {};
    }
  }
  return err("run_node_tool: no edge between " + caller + " and " + target_ids.front() + " in canvas " +
             canvas + " (tools_from_edges)");
}

// The fallback must not hand a node what the protected keys keep from it: set_node_config is the one
// tool that writes a node's config.
Status fallback_allowed(std::string_view tool, const Json& args) {
  if (tool != "set_node_config") return {};
  const Json* patch = member(args, "patch");
  if (!patch || !patch->is_object()) return {};
  for (const auto& [key, value] : patch->items())
    if (is_protected_config_key(key)) return err("protected config key: " + key);
  return {};
}

Result<Json> fallback(const McpCatalog& catalog, std::string_view qac_id, const std::string& tool,
                      const Json& payload) {
  Json args = payload;
  if (args.is_object()) args["qac_id"] = std::string(qac_id);
  ToolOutcome out = [&]() -> ToolOutcome {
    if (auto allowed = fallback_allowed(tool, args); !allowed) return err(std::move(allowed).error());
    return dispatch(catalog, tool, args);
  }();
  if (!out) return err("run_node_tool fallback dispatch: " + out.error());
  return out;
}

}  // namespace

bool is_protected_config_key(std::string_view key) {
  return std::find(kProtectedConfigKeys.begin(), kProtectedConfigKeys.end(), key) !=
         kProtectedConfigKeys.end();
}

Result<Json> run_canvas(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                        const std::optional<std::string>& entry_port, const Json& message,
                        const std::optional<std::string>& session_id) {
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  auto package = runtime::load_package(*dir);
  if (!package) return err(std::move(package).error());

  std::string port = entry_port ? std::string(names::trim(*entry_port)) : std::string();
  if (port.empty()) {
    if (package->entry_points.empty()) return err("canvas has no entry points; pass entry_port explicitly");
    port = package->entry_points.front().port;
  }

  Json context = {{"qac_id", std::string(qac_id)}};
  if (session_id) context["session_id"] = *session_id;

  // Listed while it runs, so that a cancel of the package stops it, whoever started it.
  runtime::RunningRuns::Run listed(runtime::RunningRuns::process(), *names::package_id(qac_id));
  runtime::Runtime runner(make_node_runner());
  auto runs = runner.execute(*dir, *package, port, message, context);
  if (!runs) return err(std::move(runs).error());
  Json out = Json::array();
  for (const runtime::NodeRun& run : *runs) out.push_back(runtime::to_json(run));
  return out;
}

Result<Json> run_node_tool(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_id,
                           const Json& payload) {
  const std::string_view stripped = strip_slashes(node_id);
  const auto target = names::segment(stripped);
  // Also the trimmed name: the fallback would otherwise dispatch to this very tool.
  if (stripped == "run_node_tool" || (target && *target == "run_node_tool"))
    return err("run_node_tool: recursion guard");

  const std::string package_id(names::trim(qac_id));
  if (!package_id.empty() && !names::package_id(package_id)) return err("qac not found: " + std::string(qac_id));
  if (!target) {
    if (package_id.empty()) return err("node not in any qac fund: " + std::string(stripped));
    return err("node not in qac fund: " + std::string(node_id));
  }

  if (!package_id.empty() && !is_file(catalog.root / package_id / "nodes" / *target / "node.json"))
    return fallback(catalog, qac_id, *target, payload);

  auto package = package_id.empty() ? doc_package(catalog, "", *target) : qac_of(catalog.root, package_id);
  if (!package) return err(std::move(package).error());
  const fs::path node_dir = *package / "nodes" / *target;
  if (!is_file(node_dir / "node.json")) return err("node not in qac fund: " + std::string(node_id));
  auto decl = runtime::read_node_decl(node_dir);
  if (!decl) return err(std::move(decl).error().text);
  if (decl->kind != "local") return err("run_node_tool: only local nodes");

  const Json* ctx = member(payload, "_ctx");
  const std::string caller_canvas = nonempty_text(ctx, "canvas");
  const std::string caller_node = nonempty_text(ctx, "node");
  if (!caller_canvas.empty() && !caller_node.empty()) {
    auto manifest = caller_manifest(catalog, *package, caller_canvas);
    if (!manifest) return err(std::move(manifest).error());
    if (auto s = check_edges(*manifest, caller_canvas, caller_node, {*target, decl->id}); !s)
      return err(std::move(s).error());
  }

  if (!decl->code) return err("node has no code");
  const fs::path code = fs::path(*decl->code).is_absolute() ? fs::path(*decl->code) : node_dir / *decl->code;

  Json input = Json::object();
  if (payload.is_object()) {
    Json config = decl->config.is_object() ? decl->config : Json::object();
    if (const Json* over = member(payload, "config"); over && over->is_object()) {
      for (const auto& [key, value] : over->items())
        if (!is_protected_config_key(key)) config[key] = value;
    }
    input = payload;
    input["config"] = std::move(config);
  }

  auto out = make_node_runner()->run(code, json::compact(input));
  if (!out) return err(std::move(out).error());
  auto parsed = json::parse(*out);
  if (!parsed) return Json{{"raw", *out}};
  return std::move(*parsed);
}

void add_run_tools(ToolTable& t) {
  t.add({"run_canvas",
         {required_text("qac_id"), required_text("canvas"), maybe_text("entry_port"),
          optional_value("message"), maybe_text("session_id")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return run_canvas(c, a.text("qac_id"), a.text("canvas"), a.maybe_text("entry_port"),
                             a.value("message"), a.maybe_text("session_id"));
         }});
  t.add({"run_node_tool",
         {optional_text("qac_id"), required_text("node_id"), optional_value("payload", Json::object())},
         [](const McpCatalog& c, const ToolArgs& a) {
           return run_node_tool(c, a.text("qac_id"), a.text("node_id"), a.value("payload"));
         }});
}

}  // namespace pexa::mcp
