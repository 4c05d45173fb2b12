// The canvas records: the canvas manifest (manifest.json), the node declaration (node.json) and the
// report of one node run, with their JSON readers and writers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/result.hpp"

namespace pexa::runtime {

using json::Json;
using json::OrderedJson;

inline constexpr std::string_view kCanvasFormat = "quorvane-canvas/1";

std::string default_type();     // "any"
std::string default_runtime();  // "python3"

struct PortDecl {
  std::string port;
  std::string type = default_type();
  bool required = false;
};

struct NodeRef {
  std::string id;
  std::string path;
  std::optional<std::array<double, 2>> position;
  bool no_autorun = false;
};

struct EdgeDecl {
  std::array<std::string, 2> from;  // [node id, output port]
  std::array<std::string, 2> to;    // [node id, input port]
};

struct EntryPointDecl {
  std::string port;
  std::string type = default_type();
  std::string description;
};

struct GraphDecl {
  std::vector<NodeRef> nodes;
  std::vector<EdgeDecl> edges;
};

struct NodeDecl {
  std::string id;
  std::string label;
  std::string kind;  // "local" or "cloud"
  std::array<double, 2> position{};
  std::optional<std::string> code;
  std::string runtime = default_runtime();
  std::vector<PortDecl> inputs;
  std::vector<PortDecl> outputs;
  std::optional<Json> call;
  Json config;         // null when absent
  Json config_schema;  // null when absent
};

// A node declaration with the text of node.json it was parsed from.
struct LoadedNodeDecl {
  std::string text;
  NodeDecl decl;
};

struct CanvasPackage {
  std::string format;
  std::string id;
  std::string title;
  std::optional<std::string> version;
  GraphDecl graph;
  std::vector<EntryPointDecl> entry_points;
  // Filled by load_package: each graph node's declaration and the text it was read from, in graph order.
  // A run reads node.json again and parses only a text that differs. Not part of the manifest.
  std::vector<LoadedNodeDecl> node_decls;
};

struct NodeRun {
  std::string node_id;
  Json outputs = Json::object();
  std::optional<std::string> error;
};

// Readers: the error is the JSON reader's text, naming the fault with its line and column.
Result<CanvasPackage> parse_canvas_package(std::string_view text);
Result<NodeDecl> parse_node_decl(std::string_view text);

// Writers to JSON values (keys sorted, as every JSON object value).
Json to_json(const CanvasPackage& p);
Json to_json(const GraphDecl& g);
Json to_json(const NodeRef& n);
Json to_json(const EdgeDecl& e);
Json to_json(const EntryPointDecl& e);
Json to_json(const NodeRun& r);
// A node run written directly as text keeps the declared key order: node_id, outputs, error.
OrderedJson to_ordered_json(const NodeRun& r);

// Field readers, usable inside other records.
bool read_value(json::Reader& r, const std::string& path, PortDecl& out);
bool read_value(json::Reader& r, const std::string& path, NodeRef& out);
bool read_value(json::Reader& r, const std::string& path, EdgeDecl& out);
bool read_value(json::Reader& r, const std::string& path, EntryPointDecl& out);
bool read_value(json::Reader& r, const std::string& path, GraphDecl& out);
bool read_value(json::Reader& r, const std::string& path, CanvasPackage& out);
bool read_value(json::Reader& r, const std::string& path, NodeDecl& out);

}  // namespace pexa::runtime
