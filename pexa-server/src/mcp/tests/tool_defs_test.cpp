/*
 * Compares the whole tool catalogue with a stored golden text, then checks single details of its
 * compact form, so that a change to the announced tools has to be made on purpose in both places.
 */
#include "mcp/tool_defs.hpp"

#include <gtest/gtest.h>

#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

TEST(ToolDefs, MatchesTheGoldenCatalogue) {
  EXPECT_EQ(json::pretty(tool_defs()), testing::golden("tool_defs.json"));
}

TEST(ToolDefs, WireFormKeepsSortedKeysAndIntegerBounds) {
  std::string wire = json::compact(tool_defs());
  EXPECT_EQ(wire.rfind(R"([{"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":)", 0),
            0u);
  EXPECT_NE(wire.find(R"("inputSchema":{"properties":{},"type":"object"},"name":"list_qacs"})"),
            std::string::npos);
  EXPECT_NE(wire.find(R"("maxItems":2,"minItems":2,"type":"array")"), std::string::npos);
  // The bounds must be written as integers, 2 and not 2.0.
  EXPECT_EQ(wire.find("2.0"), std::string::npos);
  EXPECT_EQ(wire.find("run_node_tool"), std::string::npos);
  // Each call builds its own value.
  json::Json a = tool_defs();
  a[0]["name"] = "changed";
  EXPECT_EQ(tool_defs()[0]["name"], "list_qacs");
}

}  // namespace
}  // namespace pexa::mcp
