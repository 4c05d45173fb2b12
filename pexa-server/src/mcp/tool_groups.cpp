#include "mcp/dispatch.hpp"

namespace pexa::mcp {

namespace {

// Every tool group of the server; a new group adds its line here.
constexpr ToolGroup kToolGroups[] = {
    add_catalog_tools,
    add_doc_tools,
    add_edit_tools,
    add_run_tools,
};

}  // namespace

const ToolTable& server_tools() {
  static const ToolTable table = [] {
    ToolTable t;
    for (ToolGroup group : kToolGroups) group(t);
    return t;
  }();
  return table;
}

}  // namespace pexa::mcp
