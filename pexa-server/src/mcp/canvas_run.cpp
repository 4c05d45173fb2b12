/*
 * Runs canvas and node code for agent calls and returns what the nodes put out as JSON. A canvas
 * run resolves the folder, loads the package, picks an entry port and lets a Runtime execute the
 * graph. A node call settles which package holds the node, hands over to the agent tool of that
 * name when the named package lacks it, then checks the caller's edges, merges the config and runs
 * the code. The recursion and id checks must stay ahead of the fallback, and the edge check ahead
 * of the run.
 */
#include "mcp/canvas_run.hpp"

#include <algorithm>
#include <optional>

#include "common/files.hpp"
#include "common/names.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/docs.hpp"
#include "mcp/node_runner.hpp"
#include "runtime/cancel.hpp"
#include "runtime/package.hpp"
#include "runtime/runtime.hpp"

namespace pexa::mcp {

using files::is_file;

namespace {

// Null when `obj` is not an object or lacks the key, so lookups need no type check first. The
// pointer reaches into `obj` and is good only while that value lives unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member that is a non-empty string, else the empty text.
std::string nonempty_text(const Json* obj, const char* key) {
  // A null `obj` is accepted, so a payload without _ctx can be passed straight on.
  const Json* v = obj ? member(*obj, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// First element of an edge end when it is a string in a non-empty array; the empty text otherwise.
std::string end_node(const Json& edge, const char* key) {
  const Json* end = member(edge, key);
  if (!end || !end->is_array() || end->empty() || !(*end)[0].is_string()) return {};
  return (*end)[0].get<std::string>();
}

// The manifest of the canvas a calling node names in its _ctx, by canvas folder name; none when that
// canvas cannot be found, read or parsed, which leaves the call unchecked.
std::optional<Json> caller_manifest(const McpCatalog& catalog, const fs::path& package,
                                    const std::string& canvas) {
  auto dir = resolve_canvas_dir(catalog.root, package.filename().string(), canvas);
  if (!dir) return std::nullopt;
  auto text = files::read(*dir / "manifest.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// With tools_from_edges on, the caller may call only a node it shares an edge with, in either
// direction.
Status check_edges(const Json& manifest, const std::string& canvas, const std::string& caller,
                   const std::string& target) {
  // A manifest without the flag, or with a value other than true, leaves the call open to any
  // target.
  const Json* flag = member(manifest, "tools_from_edges");
  if (!flag || *flag != Json(true)) return {};
  const Json* graph = member(manifest, "graph");
  const Json* edges = graph ? member(*graph, "edges") : nullptr;
  // With the flag on, a graph without an edge array permits nothing and falls through to the
  // error. The edge {"from": ["a", "out"], "to": ["b", "in"]} lets a call b and b call a; the
  // ports are not compared. A malformed end reads as the empty text and cannot match the caller,
  // which run_node_tool passes only when it is non-empty.
  if (edges && edges->is_array()) {
    for (const Json& edge : *edges) {
      std::string from = end_node(edge, "from");
      std::string to = end_node(edge, "to");
      if ((from == caller && to == target) || (to == caller && from == target)) return {};
    }
  }
  return err("run_node_tool: no edge between " + caller + " and " + target + " in canvas " + canvas +
             " (tools_from_edges)");
}

// Dispatches the agent tool that bears the node's name. The package id of the call replaces one in
// the payload: with qac_id "a", {"qac_id": "b", "canvas": "c"} goes out as {"qac_id": "a",
// "canvas": "c"}. A payload that is not an object is passed on as it is.
Result<Json> fallback(const McpCatalog& catalog, std::string_view qac_id, const std::string& tool,
                      const Json& payload) {
  Json args = payload;
  if (args.is_object()) args["qac_id"] = std::string(qac_id);
  ToolOutcome out = dispatch(catalog, tool, args);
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
  // Success here also means that qac_id passed names::path_package_id, which the listing below
  // dereferences without a check of its own.
  auto dir = resolve_canvas_dir(catalog.root, qac_id, canvas);
  if (!dir) return err(std::move(dir).error());
  auto package = runtime::load_package(*dir);
  if (!package) return err(std::move(package).error());

  // An entry port of blanks counts as none given: " main " becomes "main", while "  " falls back
  // to the first entry point of the canvas.
  std::string port = entry_port ? std::string(names::trim(*entry_port)) : std::string();
  if (port.empty()) {
    if (package->entry_points.empty()) return err("canvas has no entry points; pass entry_port explicitly");
    port = package->entry_points.front().port;
  }

  Json context = {{"qac_id", std::string(qac_id)}};
  if (session_id) context["session_id"] = *session_id;

  // Listed while it runs, so that a cancel of the package stops it, whoever started it.
  runtime::RunningRuns::Run listed(runtime::RunningRuns::process(), *names::path_package_id(qac_id));
  runtime::Runtime runner(make_node_runner());
  auto runs = runner.execute(*dir, *package, port, message, context);
  if (!runs) return err(std::move(runs).error());
  Json out = Json::array();
  for (const runtime::NodeRun& run : *runs) out.push_back(runtime::to_json(run));
  return out;
}

Result<Json> run_node_tool(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_id,
                           const Json& payload) {
  // The name is kept in two forms: `stripped` for the guard and the messages, and `target`, the
  // checked segment, for building paths and for the fallback.
  const std::string_view stripped = strip_slashes(node_id);
  const auto target = names::path_segment(stripped);
  // Also the trimmed name: the fallback would otherwise dispatch to this very tool.
  if (stripped == "run_node_tool" || (target && *target == "run_node_tool"))
    return err("run_node_tool: recursion guard");

  // An id that is blank after trimming means that no package was named. Any other must pass the id
  // rule before it is joined to the root further down.
  const std::string package_id(names::trim(qac_id));
  if (!package_id.empty() && !names::path_package_id(package_id))
    return err("qac not found: " + std::string(qac_id));
  if (!target) {
    if (package_id.empty()) return err("node not in any qac fund: " + std::string(stripped));
    return err("node not in qac fund: " + std::string(node_id));
  }

  // Only a call that names its package can reach the fallback; without one, the node has to be
  // found in some package.
  if (!package_id.empty() && !is_file(catalog.root / package_id / "nodes" / *target / "node.json"))
    return fallback(catalog, qac_id, *target, payload);

  auto package = package_id.empty() ? doc_package(catalog, "", *target) : qac_of(catalog.root, package_id);
  if (!package) return err(std::move(package).error());
  const fs::path node_dir = *package / "nodes" / *target;
  if (!is_file(node_dir / "node.json")) return err("node not in qac fund: " + std::string(node_id));
  auto decl = runtime::read_node_decl(node_dir);
  if (!decl) return err(std::move(decl).error().text);
  if (decl->kind != "local") return err("run_node_tool: only local nodes");

  // The edge check needs both the canvas and the node of the caller, and it has to finish before
  // any node code starts.
  const Json* ctx = member(payload, "_ctx");
  const std::string caller_canvas = nonempty_text(ctx, "canvas");
  const std::string caller_node = nonempty_text(ctx, "node");
  if (!caller_canvas.empty() && !caller_node.empty()) {
    if (auto manifest = caller_manifest(catalog, *package, caller_canvas))
      if (auto s = check_edges(*manifest, caller_canvas, caller_node, *target); !s)
        return err(std::move(s).error());
  }

  if (!decl->code) return err("node has no code");
  const fs::path code = fs::path(*decl->code).is_absolute() ? fs::path(*decl->code) : node_dir / *decl->code;

  Json input = Json::object();
  if (payload.is_object()) {
    // The merge starts from the declared config and lays the payload's config over it, one
    // top-level key at a time; a nested object is replaced whole. With {"timeout_ms": 1000,
    // "model": "a"} declared and {"timeout_ms": 9, "model": "b"} passed, the node gets
    // {"timeout_ms": 1000, "model": "b"}. A protected key the declaration lacks stays absent.
    Json config = decl->config.is_object() ? decl->config : Json::object();
    if (const Json* over = member(payload, "config"); over && over->is_object()) {
      for (const auto& [key, value] : over->items())
        if (!is_protected_config_key(key)) config[key] = value;
    }
    // The payload is copied first and its config replaced afterwards; the other way round the
    // caller's own config would overwrite the merged one.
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
  // The payload defaults to an empty object rather than null because run_node_tool adds the
  // declared config only to an object.
  t.add({"run_node_tool",
         {optional_text("qac_id"), required_text("node_id"), optional_value("payload", Json::object())},
         [](const McpCatalog& c, const ToolArgs& a) {
           return run_node_tool(c, a.text("qac_id"), a.text("node_id"), a.value("payload"));
         }});
}

}  // namespace pexa::mcp
