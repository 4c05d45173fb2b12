/*
 * Maps the canvas records to and from JSON. Each read_value overload names the keys of one record
 * and which of them must be present; the parse functions start at the outermost record, and nested
 * ones go through their own overload. The readers take formats, kinds and port names as they come,
 * and load_package judges them. The to_json overloads build the reverse, nested in the same way.
 */
#include "runtime/records.hpp"

namespace pexa::runtime {

using json::Fields;
using json::Reader;

// load_package lets this type connect to every other, so a port that states no type never causes a
// type mismatch.
std::string default_type() { return "any"; }
std::string default_runtime() { return "python3"; }

bool read_value(Reader& r, const std::string& path, PortDecl& out) {
  Fields f(r, path, "struct PortDecl");
  f.required("port", out.port);
  f.with_default("type", out.type);
  f.with_default("required", out.required);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, NodeRef& out) {
  Fields f(r, path, "struct NodeRef");
  f.required("id", out.id);
  f.required("path", out.path);
  f.optional("position", out.position);
  f.with_default("no_autorun", out.no_autorun);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, EdgeDecl& out) {
  Fields f(r, path, "struct EdgeDecl");
  f.required("from", out.from);
  f.required("to", out.to);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, EntryPointDecl& out) {
  Fields f(r, path, "struct EntryPointDecl");
  f.required("port", out.port);
  f.with_default("type", out.type);
  f.with_default("description", out.description);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, GraphDecl& out) {
  Fields f(r, path, "struct GraphDecl");
  f.with_default("nodes", out.nodes);
  f.with_default("edges", out.edges);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, CanvasPackage& out) {
  Fields f(r, path, "struct CanvasPackage");
  f.required("format", out.format);
  f.required("id", out.id);
  f.required("title", out.title);
  f.optional("version", out.version);
  f.with_default("graph", out.graph);
  f.with_default("entry_points", out.entry_points);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, NodeDecl& out) {
  Fields f(r, path, "struct NodeDecl");
  f.required("id", out.id);
  f.required("label", out.label);
  f.required("kind", out.kind);
  f.required("position", out.position);
  // Optional here because the need depends on the kind: load_package demands `code` for local
  // nodes and `call` for cloud ones.
  f.optional("code", out.code);
  f.with_default("runtime", out.runtime);
  f.with_default("inputs", out.inputs);
  f.with_default("outputs", out.outputs);
  f.optional("call", out.call);
  f.with_default("config", out.config);
  f.with_default("config_schema", out.config_schema);
  return f.finish();
}

Result<CanvasPackage> parse_canvas_package(std::string_view text) {
  return json::read_record<CanvasPackage>(text);
}
Result<NodeDecl> parse_node_decl(std::string_view text) { return json::read_record<NodeDecl>(text); }

// Values at their default are left out: a node without a position and with no_autorun false gives
// only id and path.
Json to_json(const NodeRef& n) {
  Json j = {{"id", n.id}, {"path", n.path}};
  if (n.position) j["position"] = Json::array({(*n.position)[0], (*n.position)[1]});
  if (n.no_autorun) j["no_autorun"] = true;
  return j;
}

// An edge from n0.out to n1.in becomes {"from":["n0","out"],"to":["n1","in"]}.
Json to_json(const EdgeDecl& e) {
  return {{"from", Json::array({e.from[0], e.from[1]})}, {"to", Json::array({e.to[0], e.to[1]})}};
}

Json to_json(const EntryPointDecl& e) {
  return {{"port", e.port}, {"type", e.type}, {"description", e.description}};
}

Json to_json(const GraphDecl& g) {
  Json nodes = Json::array();
  for (const auto& n : g.nodes) nodes.push_back(to_json(n));
  Json edges = Json::array();
  for (const auto& e : g.edges) edges.push_back(to_json(e));
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

// An absent version is written as null, unlike a node's position, which is dropped. node_decls is
// not written, so the result holds no copy of the declarations.
Json to_json(const CanvasPackage& p) {
  Json entries = Json::array();
  for (const auto& e : p.entry_points) entries.push_back(to_json(e));
  return {{"format", p.format},
          {"id", p.id},
          {"title", p.title},
          {"version", p.version ? Json(*p.version) : Json(nullptr)},
          {"graph", to_json(p.graph)},
          {"entry_points", std::move(entries)}};
}

// All three keys are present whatever the outcome: outputs falls back to {} when it holds
// something other than an object, and error is null on success.
Json to_json(const NodeRun& r) {
  return {{"node_id", r.node_id},
          {"outputs", r.outputs.is_object() ? r.outputs : Json::object()},
          {"error", r.error ? Json(*r.error) : Json(nullptr)}};
}

OrderedJson to_ordered_json(const NodeRun& r) {
  OrderedJson j;
  // OrderedJson keeps insertion order, so the order of these assignments is the key order of the
  // text; Json would put error first.
  j["node_id"] = r.node_id;
  j["outputs"] = r.outputs.is_object() ? OrderedJson(r.outputs) : OrderedJson::object();
  j["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
  return j;
}

}  // namespace pexa::runtime
