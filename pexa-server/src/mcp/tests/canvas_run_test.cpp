// Canvas runs and node-as-tool calls, with node code run as real child processes.
#include "mcp/canvas_run.hpp"

#include <gtest/gtest.h>

#include <map>

#include "mcp/dispatch.hpp"
#include "mcp_test_util.hpp"
#include "script_runner.hpp"

namespace pexa::mcp {
namespace {

using testing::slurp;
using testing::TempDir;

Json parse(const std::string& text) { return *json::parse(text); }

// Node scripts: `cat` answers the whole input; `wrap` answers {"out": input}.
constexpr const char* kEcho = "cat\n";
constexpr const char* kWrap = "printf '{\"out\":'; cat; printf '}'\n";

class CanvasRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("root/p/qac.json", R"({"id":"p","title":"P","version":"1.0"})");
    node("wrap", R"("inputs":[{"port":"in"}],"outputs":[{"port":"out"}])", kWrap);
    node("echo",
         R"("inputs":[{"port":"in"}],"outputs":[{"port":"out"}],)"
         R"("config":{"api_key":"K","allowed_hosts":["a.example"],"mode":"x"})",
         kEcho);
    node("raw", R"("outputs":[{"port":"out"}])", "printf 'hello'\n");
    node("str", R"("outputs":[{"port":"out"}])", "printf '\"s\"'\n");
    node("fail", R"("inputs":[{"port":"in"}])", "echo boom; exit 3\n");
    node("n_other", R"("inputs":[{"port":"in"}])", kEcho, "other");
    tmp.write("root/p/nodes/cloudy/node.json",
              R"({"id":"cloudy","label":"C","kind":"cloud","position":[0,0],"call":{}})");
    tmp.write("root/p/nodes/nocode/node.json",
              R"({"id":"nocode","label":"N","kind":"local","position":[0,0]})");
    tmp.write("root/p/nodes/broken/node.json", R"({"id":"broken"})");

    canvas(
        "main", "p_main",
        R"([{"id":"wrap","path":"nodes/wrap"},{"id":"echo","path":"nodes/echo"},{"id":"other","path":"nodes/n_other"}])",
        R"([{"from":["wrap","out"],"to":["echo","in"]},{"from":["echo","out"],"to":["other","in"]}])",
        R"([{"port":"in"}])", R"(,"tools_from_edges":true)");
    canvas("side", "p_side", R"([{"id":"wrap","path":"nodes/wrap"}])", "[]", R"([{"port":"in"}])");
    canvas("texty", "p_texty", R"([{"id":"wrap","path":"nodes/wrap"}])", "[]", "[]",
           R"(,"tools_from_edges":"true")");
    canvas("noedges", "p_noedges", R"([{"id":"wrap","path":"nodes/wrap"}])", "", "[]",
           R"(,"tools_from_edges":true)");
    canvas("noentry", "p_noentry", R"([{"id":"wrap","path":"nodes/wrap"}])", "[]", "[]");
    canvas("quiet", "p_quiet", R"([{"id":"wrap","path":"nodes/wrap","no_autorun":true}])", "[]", "[]");
    canvas("failing", "p_failing", R"([{"id":"fail","path":"nodes/fail"},{"id":"str","path":"nodes/str"}])",
           "[]", R"([{"port":"in"}])");
    tmp.write("root/p/canvases/bad/manifest.json", R"({"format":"other/2","id":"b","title":"B"})");
  }
  void node(const std::string& folder, const std::string& ports, const std::string& script,
            std::string id = "") {
    if (id.empty()) id = folder;
    tmp.write("root/p/nodes/" + folder + "/node.json",
              R"({"id":")" + id + R"(","label":"L","kind":"local","position":[0,0],"code":"run.sh",)" +
                  ports + "}");
    tmp.write("root/p/nodes/" + folder + "/run.sh", script);
  }
  void canvas(const std::string& name, const std::string& id, const std::string& nodes,
              const std::string& edges, const std::string& entry_points, const std::string& extra = "") {
    std::string graph = R"({"nodes":)" + nodes + (edges.empty() ? "" : R"(,"edges":)" + edges) + "}";
    tmp.write("root/p/canvases/" + name + "/manifest.json",
              R"({"format":"quorvane-canvas/1","id":")" + id + R"(","title":"T","graph":)" + graph +
                  R"(,"entry_points":)" + entry_points + extra + "}");
  }
  McpCatalog cat() const { return McpCatalog{tmp.path() / "root"}; }
  std::string call(const std::string& tool, const std::string& args) const {
    auto r = dispatch(cat(), tool, parse(args));
    return r ? json::compact(*r) : "!" + r.error();
  }
  Json value(const std::string& tool, const std::string& args) const {
    auto r = dispatch(cat(), tool, parse(args));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  TempDir tmp;
  testing::ScriptRunnerScope runner;
};

TEST_F(CanvasRunTest, RunCanvasAnswersTheNodeRunsInOrder) {
  Json runs = value("run_canvas", R"({"qac_id":"p","canvas":"main","message":"hi","session_id":"s1"})");
  ASSERT_EQ(runs.size(), 3u);
  const Json wrap_in = runs[0]["outputs"]["out"];
  EXPECT_EQ(wrap_in, parse(R"({"_ctx":{"canvas":"p_main","node":"wrap","qac_id":"p","session_id":"s1"},)"
                           R"("config":null,"in":"hi"})"));
  // The edge carries wrap's output into echo, which answers its whole input.
  EXPECT_EQ(runs[1]["node_id"], "echo");
  EXPECT_EQ(runs[1]["outputs"]["in"], wrap_in);
  EXPECT_EQ(runs[1]["outputs"]["config"]["api_key"], "K");
  EXPECT_EQ(runs[2]["node_id"], "other");
  // echo's answer has no "out" member, so other keeps the entry port's input.
  EXPECT_EQ(runs[2]["outputs"]["in"], "hi");
  EXPECT_EQ(json::compact(runs[2]).rfind(R"({"error":null,"node_id":"other","outputs":{)", 0), 0u);
}

TEST_F(CanvasRunTest, RunCanvasPicksTheEntryPortAndContext) {
  struct Case {
    const char* args;
    const char* in;   // what wrap received on "in", or "-" when nothing
    const char* ctx;  // wrap's _ctx
  };
  const Case cases[] = {
      {R"({"qac_id":"p","canvas":"side","entry_port":"   ","message":[1]})", "[1]",
       R"({"canvas":"p_side","node":"wrap","qac_id":"p"})"},
      {R"({"qac_id":"p","canvas":"side","entry_port":" in ","message":{"a":1}})", R"({"a":1})",
       R"({"canvas":"p_side","node":"wrap","qac_id":"p"})"},
      {R"({"qac_id":"p","canvas":"side","entry_port":"other","message":1})", "-",
       R"({"canvas":"p_side","node":"wrap","qac_id":"p"})"},
      {R"({"qac_id":"p","canvas":"side","session_id":5})", "null",
       R"({"canvas":"p_side","node":"wrap","qac_id":"p"})"},
      {R"({"qac_id":"p","canvas":"noentry","entry_port":"in","message":"x","session_id":""})", R"("x")",
       R"({"canvas":"p_noentry","node":"wrap","qac_id":"p","session_id":""})"},
  };
  for (const Case& c : cases) {
    Json runs = value("run_canvas", c.args);
    ASSERT_EQ(runs.size(), 1u) << c.args;
    const Json& got = runs[0]["outputs"]["out"];
    if (std::string(c.in) == "-")
      EXPECT_FALSE(got.contains("in")) << c.args;
    else
      EXPECT_EQ(got["in"], parse(c.in)) << c.args;
    EXPECT_EQ(got["_ctx"], parse(c.ctx)) << c.args;
  }
}

TEST_F(CanvasRunTest, RunCanvasFailuresAndNodeErrors) {
  EXPECT_EQ(call("run_canvas", R"({"qac_id":"p"})"), "!missing arg: canvas");
  EXPECT_EQ(call("run_canvas", R"({"qac_id":"p","canvas":"../p"})"), "!canvas not found: p/../p");
  EXPECT_EQ(call("run_canvas", R"({"qac_id":"p","canvas":"bad"})"), "!unsupported canvas format: other/2");
  EXPECT_EQ(call("run_canvas", R"({"qac_id":"p","canvas":"noentry","entry_port":" "})"),
            "!canvas has no entry points; pass entry_port explicitly");
  EXPECT_EQ(call("run_canvas", R"({"qac_id":"p","canvas":"quiet","entry_port":"in"})"), "[]");
  // A failing node is a node run with its error; the run goes on.
  EXPECT_EQ(
      call("run_canvas", R"({"qac_id":"p","canvas":"failing"})"),
      R"([{"error":"exit 3: boom\n","node_id":"fail","outputs":{}},{"error":null,"node_id":"str","outputs":{}}])");
}

TEST_F(CanvasRunTest, TheDefaultRunnerNeedsASignedContainer) {
  set_node_runner_factory(nullptr);
  Json runs = value("run_canvas", R"({"qac_id":"p","canvas":"side"})");
  ASSERT_EQ(runs.size(), 1u);
  const std::string dir = (tmp.path() / "root/p/nodes/wrap").string();
  EXPECT_EQ(runs[0]["error"], "node " + dir + ": нет подписанного контейнера " + dir +
                                  "/node.container.v1 — ДЕСК исполняет только ноды Тарнела (RFC-DESK-003)");
  EXPECT_EQ(runs[0]["outputs"], Json::object());
}

TEST_F(CanvasRunTest, NodeToolFailuresInCheckOrder) {
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"qac_id":"p"})", "!missing arg: node_id"},
      {R"({"qac_id":"../x","node_id":"run_node_tool"})", "!run_node_tool: recursion guard"},
      {R"({"qac_id":"p","node_id":"//run_node_tool/"})", "!run_node_tool: recursion guard"},
      {R"({"qac_id":"p","node_id":" run_node_tool "})", "!run_node_tool: recursion guard"},
      {R"({"qac_id":"../x","node_id":"echo"})", "!qac not found: ../x"},
      {R"({"qac_id":"p","node_id":"a/b"})", "!node not in qac fund: a/b"},
      {R"({"node_id":"/a/b/"})", "!node not in any qac fund: a/b"},
      {R"({"node_id":"ghost"})", "!node not in any qac fund: ghost"},
      {R"({"qac_id":"p","node_id":"ghost"})", "!run_node_tool fallback dispatch: unknown tool: ghost"},
      {R"({"qac_id":"zz","node_id":"echo"})", "!run_node_tool fallback dispatch: unknown tool: echo"},
      {R"({"qac_id":" p ","node_id":"broken"})", "!missing field `label` at line 1 column 15"},
      {R"({"qac_id":"p","node_id":"cloudy"})", "!run_node_tool: only local nodes"},
      {R"({"qac_id":"p","node_id":"nocode"})", "!node has no code"},
      {R"({"qac_id":"p","node_id":"fail"})", "!exit 3: boom\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("run_node_tool", c.args), c.want) << c.args;
}

TEST_F(CanvasRunTest, TheTargetGetsThePayloadWithItsOwnProtectedConfig) {
  Json out =
      value("run_node_tool", R"({"qac_id":"p","node_id":"/echo/","payload":{"in":1,"config":)"
                             R"({"api_key":"X","allowed_hosts":["evil.example"],"mode":"y","extra":true}}})");
  EXPECT_EQ(
      out,
      parse(R"({"config":{"allowed_hosts":["a.example"],"api_key":"K","extra":true,"mode":"y"},"in":1})"));
  // A config that is not an object is replaced by the node's own.
  out = value("run_node_tool", R"({"qac_id":"p","node_id":"echo","payload":{"config":"x"}})");
  EXPECT_EQ(out["config"]["mode"], "x");
  // Any other payload gives the empty object, without config.
  EXPECT_EQ(call("run_node_tool", R"({"qac_id":"p","node_id":"echo","payload":"text"})"), "{}");
  EXPECT_EQ(call("run_node_tool", R"({"qac_id":"p","node_id":"echo","payload":[1]})"), "{}");
  // Without a payload the node gets its config alone; without qac_id the catalog is searched.
  EXPECT_EQ(value("run_node_tool", R"({"node_id":"echo"})"),
            parse(R"({"config":{"allowed_hosts":["a.example"],"api_key":"K","mode":"x"}})"));
  EXPECT_EQ(call("run_node_tool", R"({"node_id":"raw"})"), R"({"raw":"hello"})");
  EXPECT_EQ(call("run_node_tool", R"({"node_id":"str"})"), R"("s")");
  for (std::string_view key : kProtectedConfigKeys) EXPECT_TRUE(is_protected_config_key(key)) << key;
  EXPECT_FALSE(is_protected_config_key("API_KEY"));
  EXPECT_FALSE(is_protected_config_key("allowed_path"));
}

TEST_F(CanvasRunTest, EdgeCheckOfTheCallingCanvas) {
  struct Case {
    const char* node_id;
    const char* ctx;
    const char* want;  // "ok", or the error
  };
  const Case cases[] = {
      // tools_from_edges on: an edge in either direction, the canvas named by its folder.
      {"echo", R"({"canvas":"main","node":"wrap"})", "ok"},
      {"wrap", R"({"canvas":"main","node":"echo"})", "ok"},
      {"raw", R"({"canvas":"main","node":"wrap"})",
       "run_node_tool: no edge between wrap and raw in canvas main (tools_from_edges)"},
      {"echo", R"({"canvas":"noedges","node":"wrap"})",
       "run_node_tool: no edge between wrap and echo in canvas noedges (tools_from_edges)"},
      // The edge ends name the target by its fund folder: the node that the graph calls "other" (folder
      // n_other) is not reached as "n_other", and an edge to "other" does not admit it.
      {"n_other", R"({"canvas":"main","node":"echo"})",
       "run_node_tool: no edge between echo and n_other in canvas main (tools_from_edges)"},
      // Only the value true turns the check on.
      {"raw", R"({"canvas":"side","node":"wrap"})", "ok"},
      {"raw", R"({"canvas":"texty","node":"wrap"})", "ok"},
      // A caller that does not name itself fully is not checked.
      {"raw", R"({"canvas":"main"})", "ok"},
      {"raw", R"({"canvas":"main","node":""})", "ok"},
      {"raw", R"({"canvas":"main","node":7})", "ok"},
      // A caller canvas that names no canvas folder of the package skips the check: the canvas id
      // (p_main) is not looked up, nor is a name that breaks the segment rule.
      {"raw", R"({"canvas":"ghost","node":"wrap"})", "ok"},
      {"raw", R"({"canvas":"p_main","node":"wrap"})", "ok"},
      {"raw", R"({"canvas":"bad/x","node":"wrap"})", "ok"},
  };
  for (const Case& c : cases) {
    Json args = {{"qac_id", "p"}, {"node_id", c.node_id}, {"payload", {{"_ctx", parse(c.ctx)}}}};
    auto r = dispatch(cat(), "run_node_tool", args);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.node_id << " " << c.ctx;
  }
  // A caller canvas whose manifest is not JSON skips the check as well.
  tmp.write("root/p/canvases/main/manifest.json", "{");
  auto r =
      dispatch(cat(), "run_node_tool",
               parse(R"({"qac_id":"p","node_id":"raw","payload":{"_ctx":{"canvas":"main","node":"wrap"}}})"));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(CanvasRunTest, TheFallbackRunsTheToolOfTheNodeName) {
  // An agent tool under the node's name, with the payload and the caller's qac_id.
  EXPECT_EQ(
      value("run_node_tool", R"({"qac_id":"p","node_id":"list_fund_nodes","payload":{"qac_id":"other"}})"),
      value("list_fund_nodes", R"({"qac_id":"p"})"));
  // The tool acts as it does for any caller of the tools: set_node_config writes the node's config.
  EXPECT_EQ(call("run_node_tool", R"({"qac_id":"p","node_id":"set_node_config","payload":)"
                                  R"({"canvas":"side","node_id":"wrap","patch":{"mode":1}}})"),
            R"({"config":{"mode":1},"node_id":"wrap"})");
  EXPECT_EQ(call("get_node_config", R"({"qac_id":"p","canvas":"side","node_id":"wrap"})"),
            R"({"config":{"mode":1},"node_id":"wrap"})");
  // The failure text of the tool is wrapped.
  EXPECT_EQ(
      call("run_node_tool", R"({"qac_id":"p","node_id":"set_node_config","payload":{"canvas":"side"}})"),
      "!run_node_tool fallback dispatch: missing arg: node_id");
}

}  // namespace
}  // namespace pexa::mcp
