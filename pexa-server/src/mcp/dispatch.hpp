// The single entry of every agent tool. Each tool is one row of a table: its name, the arguments it
// reads (key and kind, in reading order) and the operation that runs it. Tool groups add their rows
// with ToolTable::add; the groups of this server are listed in tool_groups.cpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "mcp/catalog.hpp"

namespace pexa::mcp {

// A JSON value, or an error text that reaches the caller unchanged.
using ToolOutcome = Result<Json>;

// Two JSON numbers as they were given: 80 stays 80, never 80.0, so that a position written back is the
// position that was read.
struct Point {
  Json x;
  Json y;
};

// [node id, port name]
struct PortPair {
  std::string node;
  std::string port;
};

enum class ArgKind {
  kRequiredText,   // a string (empty accepted), else "missing arg: {key}"
  kOptionalText,   // a string, else the empty text
  kMaybeText,      // a string, else absent
  kRequiredValue,  // any JSON value, else "missing arg: {key}"
  kOptionalValue,  // any JSON value, else the spec's fallback
  kPoint,          // an array of exactly two numbers, else absent; never an error
  kPortPair,       // an array whose first two elements are strings, else "missing {key}[0]" / "[1]"
};

struct ArgSpec {
  std::string key;
  ArgKind kind;
  Json fallback;  // kOptionalValue only
};

ArgSpec required_text(std::string key);
ArgSpec optional_text(std::string key);
ArgSpec maybe_text(std::string key);
ArgSpec required_value(std::string key);
ArgSpec optional_value(std::string key, Json fallback = nullptr);
ArgSpec point(std::string key);
ArgSpec port_pair(std::string key);

// The arguments a tool read, by key. Asking for a key the tool did not declare, or with another kind,
// is a programming fault.
class ToolArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, Json, std::optional<Point>, PortPair>;

  const std::string& text(std::string_view key) const;  // required and optional texts
  const std::optional<std::string>& maybe_text(std::string_view key) const;
  const Json& value(std::string_view key) const;  // required and optional values
  const std::optional<Point>& point(std::string_view key) const;
  const PortPair& port_pair(std::string_view key) const;

  void set(std::string key, Value value) { values_.emplace_back(std::move(key), std::move(value)); }

 private:
  const Value& get(std::string_view key) const;
  std::vector<std::pair<std::string, Value>> values_;
};

// Reads `specs` from `args` in order; the first failing argument ends the reading with its text.
Result<ToolArgs> read_args(const std::vector<ArgSpec>& specs, const Json& args);

using ToolFn = std::function<ToolOutcome(const McpCatalog&, const ToolArgs&)>;

struct ToolSpec {
  std::string name;
  std::vector<ArgSpec> args;
  ToolFn run;
};

class ToolTable {
 public:
  // A name already in the table is replaced.
  void add(ToolSpec spec);
  const ToolSpec* find(std::string_view name) const;
  // Exact, case-sensitive name match; "unknown tool: {}" otherwise.
  ToolOutcome call(const McpCatalog& catalog, std::string_view name, const Json& args) const;
  std::size_t size() const { return tools_.size(); }

 private:
  std::vector<ToolSpec> tools_;
};

// Adds the tools of one group. Every group of this server is listed in tool_groups.cpp.
using ToolGroup = void (*)(ToolTable&);
void add_catalog_tools(ToolTable& table);  // list_qacs, open_canvas, create_canvas, delete_canvas
void add_doc_tools(ToolTable& table);      // read_doc, get_docs, list_fund_nodes
// add_node, remove_node, connect, disconnect, set_entry_points, set_positions, get_node_config,
// set_node_config
void add_edit_tools(ToolTable& table);
void add_run_tools(ToolTable& table);  // run_canvas, run_node_tool

// Every tool of this server, built once.
const ToolTable& server_tools();

// Runs one tool by name on the calling thread.
ToolOutcome dispatch(const McpCatalog& catalog, std::string_view name, const Json& args);

}  // namespace pexa::mcp
