/*
 * Checks the JSON-RPC layer of the tool server by calling its functions directly, with no child
 * process. Requests go through handle_request against a missing or scratch catalog, and replies
 * are mostly compared as compact JSON, so key order and error wording count as part of the
 * contract. The last two tests take the pieces behind those replies separately: the wrapping of a
 * tool's outcome and the length limit on the instructions text.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include "common/names.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

// Ends the instructions both with and without installed packages, so both initialize checks append
// it. The comparison is exact: a changed tool name or space in the server's text fails them.
const std::string kToolParagraph =
    "Безопасные тулы (только чтение): list_qacs, open_canvas, read_doc, get_docs, get_node_config, "
    "list_fund_nodes. Конструктор канвы (пиши только по задаче юзера): add_node, connect, disconnect, "
    "set_node_config, set_entry_points, set_positions, create_canvas. delete_canvas удаляет канву — "
    "подтверди у "
    "юзера. run_canvas исполняет канву (может иметь побочные эффекты).";

std::string answer(const McpCatalog& cat, const char* request) {
  auto reply = handle_request(cat, *json::parse(request));
  return reply ? json::compact(*reply) : "<none>";
}

TEST(HandleRequest, MethodTable) {
  McpCatalog cat{"/nonexistent"};
  struct Case {
    const char* request;
    const char* want;
  };
  // The id comes back in whatever shape it had, even an object, and as null when absent. Only
  // notifications/initialized is silent, with or without an id; notifications/cancelled gets an
  // error. A method that is not a string, or a request that is not an object, counts as an empty
  // method name. Tool failures are results with isError, not JSON-RPC errors.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"a":[1]},"method":"ping"})", R"({"id":{"a":[1]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"s","method":"notifications/initialized"})", "<none>"},
      {R"({"method":"notifications/initialized"})", "<none>"},
      {R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32000,"message":"method not supported: resources/list"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":5})",
       R"({"error":{"code":-32000,"message":"method not supported: "},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"PING"})",
       R"({"error":{"code":-32000,"message":"method not supported: PING"},"id":1,"jsonrpc":"2.0"})"},
      {R"([1,2])",
       R"({"error":{"code":-32000,"message":"method not supported: "},"id":null,"jsonrpc":"2.0"})"},
      {R"(42)", R"({"error":{"code":-32000,"message":"method not supported: "},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications/cancelled","params":{"requestId":3}})",
       R"({"error":{"code":-32000,"message":"method not supported: notifications/cancelled"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"tools/call"})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true}})"},
      {R"({"id":2,"method":"tools/call","params":[1]})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool: ","type":"text"}],"isError":true}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"open_canvas","arguments":{"qac_id":"x","canvas":"y"}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"qac not found: x","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(cat, c.request), c.want) << c.request;
}

TEST(HandleRequest, InitializeAndToolsList) {
  testing::TempDir tmp;
  // A catalog root that does not exist must still initialize, reporting zero packages instead of
  // failing.
  auto init =
      handle_request(McpCatalog{tmp.path() / "missing"}, *json::parse(R"({"id":1,"method":"initialize"})"));
  ASSERT_TRUE(init);
  const Json& r = (*init)["result"];
  EXPECT_EQ(json::compact(r["capabilities"]), R"({"tools":{}})");
  EXPECT_EQ(r["protocolVersion"], "2024-11-05");
  EXPECT_EQ(json::compact(r["serverInfo"]), R"({"name":"quorvane-pexa-core","version":"0.2.12"})");
  EXPECT_EQ(r["instructions"],
            "PEXA — домашний агент-монтажёр. Установленные QAC:\nQAC: 0 — установите из маркета.\n" +
                kToolParagraph);

  // Two node folders give "2 нод" in the text below, though each node.json is an empty object and
  // the package has no canvas.
  tmp.write("p/qac.json", R"({"id":"p","title":"Продажи","version":"1.0"})");
  tmp.write("p/nodes/a/node.json", "{}");
  tmp.write("p/nodes/b/node.json", "{}");
  init = handle_request(McpCatalog{tmp.path()}, *json::parse(R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ((*init)["result"]["instructions"],
            "PEXA — домашний агент-монтажёр. Установленные QAC:\np — Продажи v1.0: 2 нод.\n"
            "Детали нод читай тулами read_doc/get_docs.\n" +
                kToolParagraph);

  auto list = handle_request(McpCatalog{tmp.path()}, *json::parse(R"({"id":"l","method":"tools/list"})"));
  ASSERT_TRUE(list);
  const Json& tools = (*list)["result"]["tools"];
  // Stops the test on a wrong count, so front() and back() never run on an empty list.
  ASSERT_EQ(tools.size(), 16u);
  EXPECT_EQ(tools.front()["name"], "list_qacs");
  EXPECT_EQ(tools.back()["name"], "set_positions");
}

TEST(ToolCallResult, FormsOfTheOutcome) {
  struct Case {
    ToolOutcome outcome;
    const char* want;
  };
  // A successful value is serialized into the text, so the string hi arrives with its quotes. Only
  // an object is repeated as structuredContent, and an error's text goes in raw.
  const Case cases[] = {
      {Json("hi"), R"({"content":[{"text":"\"hi\"","type":"text"}]})"},
      {Json(42), R"({"content":[{"text":"42","type":"text"}]})"},
      {Json::array({1, "a"}), R"({"content":[{"text":"[1,\"a\"]","type":"text"}]})"},
      {Json{{"b", 1}, {"a", {{"y", 2}, {"x", 1}}}},
       R"({"content":[{"text":"{\"a\":{\"x\":1,\"y\":2},\"b\":1}","type":"text"}],)"
       R"("structuredContent":{"a":{"x":1,"y":2},"b":1}})"},
      {err("plain text, not JSON"),
       R"({"content":[{"text":"plain text, not JSON","type":"text"}],"isError":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::compact(tool_call_result(c.outcome)), c.want);
}

TEST(Instructions, CutAtTheLastFullStopWithinTheLimit) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Every text below that gets cut is 1,501 code points long, just one past the limit.
  std::string exact(1500, 'x');
  std::string cyr;
  // Each of these letters takes two bytes in UTF-8, so 1,499 of them fill 2,998 bytes. A limit
  // counted in bytes would cut long before the full stop at code point 1,500.
  for (int i = 0; i < 1499; ++i) cyr += "ж";
  const Case cases[] = {
      {exact, exact},                                          // exactly the limit: untouched
      {exact + "y", exact},                                    // no full stop: the 1,500 stay
      {"a." + std::string(1499, 'b'), "a."},                   // cut just after the last full stop
      {cyr + "." + "ж", cyr + "."},                            // counted in code points, not bytes
      {std::string(1500, 'c') + ".", std::string(1500, 'c')},  // the full stop beyond the limit is gone
  };
  for (const Case& c : cases) EXPECT_EQ(cut_instructions(c.text), c.want);

  // With many packages the text ends with a full stop at or before code point 1,500.
  std::vector<QacFacts> many;
  // Each package adds a line of about 40 code points, so 60 of them come to roughly 2,400 and
  // force a cut.
  for (int i = 0; i < 60; ++i) many.push_back({"pkg" + std::to_string(i), "Заголовок пакета", "1.0.0", 3});
  std::string text = instructions_text(many);
  EXPECT_LE(names::code_points(text), 1500u);
  EXPECT_EQ(text.back(), '.');
  // The tool paragraph follows the package lines, so the cut drops it entirely.
  EXPECT_EQ(text.find("Безопасные"), std::string::npos);
}

}  // namespace
}  // namespace pexa::mcp
