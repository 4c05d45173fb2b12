/*
 * Checks how a tool is called by name: its JSON arguments are read by kind, its body runs, and its
 * answer or error text comes back. A small table of probe tools that echo what they read covers
 * the argument rules, and the server's own table is then tried through dispatch. Results are
 * compared as compact JSON, whose keys come out sorted, with "!" in front of an error text.
 */
#include "mcp/dispatch.hpp"

#include <gtest/gtest.h>

#include "mcp/tool_defs.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

// Dereferences the result unchecked, so the text must be valid JSON.
Json parse(const char* text) { return *json::parse(text); }

// A table with one probe tool per argument kind; the probe answers what it read.
ToolTable probe_table() {
  ToolTable t;
  t.add({"texts",
         {required_text("r"), optional_text("o"), maybe_text("m")},
         [](const McpCatalog&, const ToolArgs& a) {
           Json out = {{"r", a.text("r")}, {"o", a.text("o")}};
           // A maybe_text can be told apart from an empty one, so absence gets its own mark here,
           // while a missing optional_text simply reads as "".
           out["m"] = a.maybe_text("m") ? Json(*a.maybe_text("m")) : Json("<absent>");
           return ToolOutcome(out);
         }});
  // The two optional values differ in their defaults: "message" falls back to null and "_ctx" to
  // an empty object.
  t.add({"values",
         {required_value("v"), optional_value("message"), optional_value("_ctx", Json::object())},
         [](const McpCatalog&, const ToolArgs& a) {
           return ToolOutcome(
               Json{{"v", a.value("v")}, {"message", a.value("message")}, {"ctx", a.value("_ctx")}});
         }});
  t.add({"geometry",
         {point("position"), port_pair("from"), port_pair("to")},
         [](const McpCatalog&, const ToolArgs& a) {
           Json out = {{"from", {a.port_pair("from").node, a.port_pair("from").port}},
                       {"to", {a.port_pair("to").node, a.port_pair("to").port}}};
           // A point that cannot be read is treated as absent and not as an error, so the member
           // is left out of the answer.
           if (auto p = a.point("position")) out["position"] = {p->x, p->y};
           return ToolOutcome(out);
         }});
  // An exception from a tool body must come back as an error text and not escape from the call.
  t.add({"throws", {}, [](const McpCatalog&, const ToolArgs&) -> ToolOutcome {
           throw std::runtime_error("boom");
         }});
  return t;
}

TEST(Dispatch, ArgumentReadersFollowTheirRules) {
  ToolTable t = probe_table();
  // The probes ignore the catalog, so its root need not exist.
  McpCatalog cat{"/nonexistent"};
  struct Case {
    const char* tool;
    const char* args;
    const char* want;  // compact answer, or "!" + error text
  };
  // A required text of the wrong type counts as missing, but a required value only has to be
  // present, so an explicit null passes. A port pair names the first bad element: ["b",2] fails at
  // to[1], while a text instead of an array fails at from[0]. Further elements and unknown members
  // are ignored.
  const Case cases[] = {
      {"texts", R"({"r":""})", R"({"m":"<absent>","o":"","r":""})"},
      {"texts", R"({"r":"a","o":5,"m":null})", R"({"m":"<absent>","o":"","r":"a"})"},
      {"texts", R"({"r":"a","o":"b","m":"c","x":1})", R"({"m":"c","o":"b","r":"a"})"},
      {"texts", R"({"r":1})", "!missing arg: r"},
      {"texts", R"(["r"])", "!missing arg: r"},
      {"texts", "null", "!missing arg: r"},
      {"values", R"({"v":null})", R"({"ctx":{},"message":null,"v":null})"},
      {"values", R"({"v":[1],"message":"hi","_ctx":{"node":"n"}})",
       R"({"ctx":{"node":"n"},"message":"hi","v":[1]})"},
      {"values", R"({})", "!missing arg: v"},
      // A point keeps its numbers as given: 1 stays 1.
      {"geometry", R"({"from":["a","out"],"to":["b","in","extra"],"position":[1,2.5]})",
       R"({"from":["a","out"],"position":[1,2.5],"to":["b","in"]})"},
      {"geometry", R"({"from":["a","out"],"to":["b","in"],"position":[1]})",
       R"({"from":["a","out"],"to":["b","in"]})"},
      {"geometry", R"({"from":["a","out"],"to":["b","in"],"position":"1,2"})",
       R"({"from":["a","out"],"to":["b","in"]})"},
      {"geometry", R"({"from":["a","out"],"to":["b","in"],"position":[1,"2"]})",
       R"({"from":["a","out"],"to":["b","in"]})"},
      {"geometry", R"({"from":["a"],"to":["b","in"]})", "!missing from[1]"},
      {"geometry", R"({"from":"a","to":["b","in"]})", "!missing from[0]"},
      {"geometry", R"({"from":[1,"out"],"to":[]})", "!missing from[0]"},
      {"geometry", R"({"from":["a","out"]})", "!missing to[0]"},
      {"geometry", R"({"from":["a","out"],"to":["b",2]})", "!missing to[1]"},
      {"throws", "{}", "!internal error: boom"},
  };
  for (const Case& c : cases) {
    auto r = t.call(cat, c.tool, parse(c.args));
    std::string got = r ? json::compact(*r) : "!" + r.error();
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
  }
}

// A name is neither trimmed nor folded to one case, and the error quotes it as received.
TEST(Dispatch, NamesMatchExactly) {
  McpCatalog cat{"/nonexistent"};
  for (const char* name : {"List_Qacs", "list_qacs ", "", " list_qacs", "LIST_QACS"}) {
    auto r = dispatch(cat, name, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unknown tool: ") + name);
  }
  // Arguments of an unknown tool are never looked at; list_qacs reads none, so an array is fine.
  EXPECT_EQ(dispatch(cat, "open_canvas", parse("[]")).error(), "missing arg: qac_id");
  EXPECT_EQ(dispatch(cat, "open_canvas", parse(R"({"qac_id":5,"canvas":"x"})")).error(),
            "missing arg: qac_id");
  EXPECT_EQ(dispatch(cat, "open_canvas", parse(R"({"qac_id":"q"})")).error(), "missing arg: canvas");
  // An empty canvas name is still a text, so it passes the argument check, and the call fails only
  // when the package is looked up.
  EXPECT_EQ(dispatch(cat, "open_canvas", parse(R"({"qac_id":"q","canvas":""})")).error(), "qac not found: q");
}

// Each of these tools must be both callable and announced. The check runs one way, so further
// tools in either place do not break it.
TEST(Dispatch, ServerToolsAreAmongTheCatalogue) {
  std::set<std::string> announced;
  for (const Json& t : tool_defs()) announced.insert(t["name"].get<std::string>());
  const ToolTable& tools = server_tools();
  for (const char* name : {"list_qacs", "open_canvas", "create_canvas", "delete_canvas", "read_doc",
                           "get_docs", "list_fund_nodes"}) {
    EXPECT_NE(tools.find(name), nullptr) << name;
    EXPECT_TRUE(announced.count(name)) << name;
  }
}

TEST(Dispatch, ListQacsAnswersAnArrayOfEntries) {
  testing::TempDir tmp;
  tmp.write("p/qac.json", R"({"id":"p","title":"P","version":"2"})");
  tmp.write("p/canvases/c/manifest.json", "{}");
  // The arguments are an array on purpose: this tool reads none, so their shape does not matter.
  auto r = dispatch(McpCatalog{tmp.path()}, "list_qacs", parse("[1,2]"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::compact(*r),
            R"([{"canvases":["c"],"has_agent_doc":false,"id":"p","title":"P","version":"2"}])");
  auto missing = dispatch(McpCatalog{tmp.path() / "nope"}, "list_qacs", Json::object());
  ASSERT_FALSE(missing);
  // Only part of the text is compared, which leaves room for words around the system's message.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace pexa::mcp
