/*
 * Builds the tool catalogue as JSON from a table written in C++. Small helpers make the recurring
 * property schemas, defs() lists one row per tool with its hints, properties and required names,
 * and tool_defs() turns the rows into objects in table order. Nothing is cached or shared, so a
 * caller may change the value it gets. The table only describes the tools: a new row announces a
 * tool but does not implement it.
 */
#include "mcp/tool_defs.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace pexa::mcp {

namespace {

using json::Json;

// Property schemas.
Json str() { return {{"type", "string"}}; }
Json str(const char* description) { return {{"type", "string"}, {"description", description}}; }
// Shared by the tools that take a canvas, so the wording stays the same in all of them.
Json canvas() { return str("canvas name; 'default' for legacy single-manifest qacs"); }
// Schema of an array with exactly two items of one type, used for [node_id, port] pairs and for
// [x, y] positions. The nested braces matter: a list of key and value pairs becomes an object, so
// `items` is {"type": ...} and not an array.
Json pair_of(const char* item_type) {
  return {{"type", "array"}, {"items", {{"type", item_type}}}, {"minItems", 2}, {"maxItems", 2}};
}
// Same pair with a description added to the finished schema, so the bounds are set in one place.
Json pair_of(const char* item_type, const char* description) {
  Json s = pair_of(item_type);
  s["description"] = description;
  return s;
}

// One row of the table. The strings are literals and outlive the row, so plain pointers are
// enough. The initialisers below are positional: the two flags are read_only, then destructive,
// and swapping them would compile without a warning.
struct ToolDef {
  const char* name;
  bool read_only;
  bool destructive;
  const char* description;
  std::vector<std::pair<const char*, Json>> properties;
  std::vector<const char*> required;  // empty: no `required` member
};

// Row order is the order in which clients see the tools. A property absent from the last list is
// optional, such as `from` in create_canvas or `position` in add_node. In get_docs even qac_id is
// optional. The message of run_canvas has no `type`, so its schema admits any JSON value, not only
// a string. Tool and property names here are what clients send, so renaming one changes the
// protocol.
std::vector<ToolDef> defs() {
  return {
      {"list_qacs", true, false, "List installed qacs (agent workspaces) with their canvases.", {}, {}},
      {"open_canvas",
       true,
       false,
       "Open a canvas: manifest (node refs, edges, entry points).",
       {{"qac_id", str()}, {"canvas", canvas()}},
       {"qac_id", "canvas"}},
      {"read_doc",
       true,
       false,
       "docs/*.md любые существующие файлы каталога docs/ (AGENT.md, NODES.md, MESH.md, n_*.md), skills/**",
       {{"qac_id", str()},
        {"path",
         str("Путь документа внутри QAC. Основной: docs/AGENT.md (регламент агента). Другие допустимы, "
             "если файл существует (docs/NODES.md, NODES.md, README.md, skills/**).")}},
       {"qac_id", "path"}},
      {"get_docs",
       true,
       false,
       "Read a node's docs from the qac fund: its markdown documentation (docs/<node>.md) or, on request, "
       "its "
       "knowledge.json — always privacy-scrubbed (personal names and personal-data fields are removed before "
       "serving).",
       {{"qac_id", str("qac id; omit to autodetect the QAC that holds the node")},
        {"node_path", str("folder name under nodes/, e.g. n_chat_agent")},
        {"doc",
         Json{{"type", "string"},
              {"enum", {"doc", "knowledge.json"}},
              {"description",
               "what to return: 'doc' (default) = docs/<node>.md, 'knowledge.json' = the node's knowledge "
               "store, privacy-scrubbed"}}}},
       {"node_path"}},
      {"run_canvas",
       false,
       false,
       "Run one pass (прохождение) of a canvas: entry message in, full trace out. A full pass can take more "
       "than "
       "30 seconds — do not treat a long wait as a failure. entry_port: the canvas entry point to feed the "
       "message at; if not set it is taken from the manifest's first entry point.",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"entry_port", str("optional; defaults to the manifest's first entry point")},
        {"message", Json{{"description", "entry payload (usually a string message)"}}}},
       {"qac_id", "canvas", "message"}},
      {"get_node_config",
       true,
       false,
       "Read a node's config (merged node.json config of the qac fund).",
       {{"qac_id", str()}, {"canvas", canvas()}, {"node_id", str()}},
       {"qac_id", "canvas", "node_id"}},
      {"set_node_config",
       false,
       false,
       "Patch a node's config (merge). Validated; rolled back on failure.",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"node_id", str()},
        {"patch", Json{{"type", "object"}, {"description", "config keys to merge"}}}},
       {"qac_id", "canvas", "node_id", "patch"}},
      {"create_canvas",
       false,
       false,
       "Create a canvas in the qac: empty or as a copy of an existing one.",
       {{"qac_id", str()}, {"name", str()}, {"from", str("optional source canvas name to copy")}},
       {"qac_id", "name"}},
      {"delete_canvas",
       false,
       true,
       "Delete a canvas from the qac (nodes stay in the fund).",
       {{"qac_id", str()}, {"name", str()}},
       {"qac_id", "name"}},
      {"add_node",
       false,
       false,
       "Add a node from the qac fund into a canvas.",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"node_path", str("folder name under nodes/, e.g. n_chat")},
        {"position", pair_of("number")}},
       {"qac_id", "canvas", "node_path"}},
      {"remove_node",
       false,
       false,
       "Remove a node (and its edges) from a canvas.",
       {{"qac_id", str()}, {"canvas", canvas()}, {"node_id", str()}},
       {"qac_id", "canvas", "node_id"}},
      {"connect",
       false,
       false,
       "Connect an output port to an input port (v1: one edge per input).",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"from", pair_of("string", "[node_id, output_port]")},
        {"to", pair_of("string", "[node_id, input_port]")}},
       {"qac_id", "canvas", "from", "to"}},
      {"disconnect",
       false,
       false,
       "Remove an edge (exact from/to match).",
       {{"qac_id", str()}, {"canvas", canvas()}, {"from", pair_of("string")}, {"to", pair_of("string")}},
       {"qac_id", "canvas", "from", "to"}},
      {"set_entry_points",
       false,
       false,
       "Replace the canvas entry_points array (validated against node inputs).",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"entry_points", Json{{"type", "array"}, {"items", {{"type", "object"}}}}}},
       {"qac_id", "canvas", "entry_points"}},
      {"list_fund_nodes",
       true,
       false,
       "Editor palette: node fund of the qac (path/label/inputs/outputs).",
       {{"qac_id", str()}},
       {"qac_id"}},
      {"set_positions",
       false,
       false,
       "Editor: persist node positions (batch).",
       {{"qac_id", str()},
        {"canvas", canvas()},
        {"positions", Json{{"type", "object"}, {"description", "map node_id -> [x, y]"}}}},
       {"qac_id", "canvas", "positions"}},
  };
}

}  // namespace

Json tool_defs() {
  // An explicit array, since a default JSON value is null.
  Json tools = Json::array();
  for (const ToolDef& d : defs()) {
    // Starts as an object so that a tool without parameters, such as list_qacs, announces {} and
    // not null.
    Json properties = Json::object();
    // The object sorts its keys, so the order of properties in a row does not reach the output;
    // `required` is an array and keeps its order.
    for (const auto& [name, schema] : d.properties) properties[name] = schema;
    Json schema = {{"type", "object"}, {"properties", properties}};
    // Left out when empty: list_qacs gets just {"properties":{},"type":"object"}.
    if (!d.required.empty()) schema["required"] = d.required;
    // The schema is moved in last, as it is not needed after this; the next row builds a new one.
    tools.push_back({{"name", d.name},
                     {"description", d.description},
                     {"annotations", {{"readOnlyHint", d.read_only}, {"destructiveHint", d.destructive}}},
                     {"inputSchema", std::move(schema)}});
  }
  return tools;
}

}  // namespace pexa::mcp
