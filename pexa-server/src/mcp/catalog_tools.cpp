/*
 * Registers the catalog tools, one row for each canvas or package operation. A row pairs the
 * arguments to read with a lambda that takes them from ToolArgs by the same keys and passes them
 * on to the catalog function.
 */
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"

namespace pexa::mcp {

void add_catalog_tools(ToolTable& t) {
  // Takes no arguments. The typed entries are turned into JSON here, and an empty catalog gives an
  // empty array, not an error.
  t.add({"list_qacs", {}, [](const McpCatalog& c, const ToolArgs&) -> ToolOutcome {
           auto list = list_qacs(c);
           if (!list) return err(std::move(list).error());
           Json out = Json::array();
           for (const QacEntry& e : *list) out.push_back(to_json(e));
           return out;
         }});
  t.add({"open_canvas",
         {required_text("qac_id"), required_text("canvas")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return open_canvas(c, a.text("qac_id"), a.text("canvas"));
         }});
  // `from` is a maybe-text, so create_canvas can tell an absent value from an empty string.
  t.add({"create_canvas",
         {required_text("qac_id"), required_text("name"), maybe_text("from")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return create_canvas(c, a.text("qac_id"), a.text("name"), a.maybe_text("from"));
         }});
  t.add({"delete_canvas",
         {required_text("qac_id"), required_text("name")},
         [](const McpCatalog& c, const ToolArgs& a) {
           return delete_canvas(c, a.text("qac_id"), a.text("name"));
         }});
}

}  // namespace pexa::mcp
