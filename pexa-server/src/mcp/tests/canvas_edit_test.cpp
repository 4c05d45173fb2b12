// The canvas editing tools, called through dispatch as agents call them.
#include "mcp/canvas_edit.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/files.hpp"
#include "mcp/dispatch.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

using testing::slurp;
using testing::TempDir;

// Only for text known to be valid JSON, since the parse result is dereferenced unchecked.
Json parse(const std::string& text) { return *json::parse(text); }

// The text of one node.json. `extra` is spliced in just before the closing brace, so it has to
// start with its own comma.
std::string node_json(const std::string& id, const std::string& inputs, const std::string& outputs,
                      const std::string& extra = "") {
  return R"({"id":")" + id + R"(","label":"L )" + id +
         R"(","kind":"local","position":[0,0],"code":"run.sh",)" + R"("inputs":)" + inputs +
         R"(,"outputs":)" + outputs + extra + "}";
}

// The default entry point "in" is an input of the chat node, so a canvas that holds chat satisfies
// it. x_editor is a member the tools have no use for; tests look for it afterwards to see that an
// edit keeps what it doesn't know.
std::string manifest(const std::string& graph, const std::string& entry_points = R"([{"port":"in"}])") {
  return R"({"format":"quorvane-canvas/1","id":"p_c","title":"C","x_editor":{"zoom":2},"graph":)" + graph +
         R"(,"entry_points":)" + entry_points + "}";
}

class CanvasEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points scratch files into the fixture's own folder, so that a test can check that none are
    // left. It has to be set before the first tool call.
    env.set("TMPDIR", tmp.mkdir("tmp").c_str());
    tmp.write("root/p/qac.json", R"({"id":"p","title":"P","version":"1.0"})");
    // chat and tool are the sound pair that most canvases here use: chat has one input and one
    // output, and tool has two inputs, so one stays free while the other is connected.
    node("chat", node_json("chat", R"([{"port":"in"}])", R"([{"port":"reply"}])"));
    node("tool", node_json("tool", R"([{"port":"q"},{"port":"in2"}])", R"([{"port":"out"}])"));
    // The folder name and the id differ on purpose: answers and edges must use "different", while
    // paths must use n_diff. The config keys are out of order to show sorting later.
    node("n_diff", node_json("different", R"([{"port":"in"}])", R"([{"port":"out"}])",
                             R"(,"config":{"b":1,"a":{"z":[1,2]}})"));
    node("n_noid", R"({"label":"no id"})");
    // This one has an id, so it passes the earlier checks and is refused only by validation, for
    // its kind.
    node("n_weird", R"({"id":"weird","label":"W","kind":"strange","position":[0,0]})");
    node("n_latin", "{\"id\":\"latin\",\"label\":\"caf\xe9\"}");  // not UTF-8
    // The base canvas: tool.q is taken by chat.reply, and tool.in2 is free.
    canvas("c", manifest(R"({"nodes":[{"id":"chat","path":"nodes/chat"},{"id":"tool","path":"nodes/tool"}],)"
                         R"("edges":[{"from":["chat","reply"],"to":["tool","q"]}]})"));
    // The same graph, but its edge carries an additional member, so it is not equal to a bare
    // from/to pair and disconnect doesn't find it.
    canvas("extra",
           manifest(R"({"nodes":[{"id":"chat","path":"nodes/chat"},{"id":"tool","path":"nodes/tool"}],)"
                    R"("edges":[{"from":["chat","reply"],"to":["tool","q"],"note":"x"}]})"));
    // From here on each manifest is broken at one depth: no object at all, no graph, a graph of
    // the wrong type, then nodes or edges missing or of the wrong type. The failure table pairs
    // them with the message for that depth.
    canvas("arr", "[]");
    canvas("nograph", R"({"format":"quorvane-canvas/1","id":"p_n","title":"N","entry_points":[]})");
    canvas("graphnum", manifest("5", "[]"));
    canvas("nonodes", manifest(R"({"edges":[]})", "[]"));
    // Both lists are objects here, so the same canvas serves "nodes not array" and "edges not
    // array".
    canvas("nodesobj", manifest(R"({"nodes":{},"edges":{}})", "[]"));
    canvas("noedges", manifest(R"({"nodes":[]})", "[]"));
  }
  // run.sh is written beside each declaration because node_json names it as the node's code.
  void node(const std::string& folder, const std::string& decl) {
    tmp.write("root/p/nodes/" + folder + "/node.json", decl);
    tmp.write("root/p/nodes/" + folder + "/run.sh", "cat\n");
  }
  // Writing an existing name replaces its manifest; several tests swap out the "c" of SetUp this
  // way.
  void canvas(const std::string& name, const std::string& text) {
    tmp.write("root/p/canvases/" + name + "/manifest.json", text);
  }
  fs::path file(const std::string& canvas) const { return root() / "p/canvases" / canvas / "manifest.json"; }
  fs::path root() const { return tmp.path() / "root"; }
  McpCatalog cat() const { return McpCatalog{root()}; }
  // Walks the whole temporary folder, the TMPDIR folder included, so a forgotten scratch file
  // shows up as well as a changed manifest. Empty folders are not recorded.
  std::map<fs::path, std::string> snapshot() const {
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) files[e.path()] = slurp(e.path());
    return files;
  }
  // The outcome as one text: the compact answer, or "!" and the error.
  std::string call(const std::string& tool, const std::string& args) const {
    auto r = dispatch(cat(), tool, parse(args));
    return r ? json::compact(*r) : "!" + r.error();
  }
  // Declared before env and therefore destroyed after it, since members go in reverse order.
  TempDir tmp;
  testing::EnvGuard env;
};

// Many rows are wrong in several ways at once, and the expected message tells which check comes
// first. In the first row the package, canvas and node are all unknown, and the answer names the
// package. Reordering checks in a tool therefore breaks rows here even if each check still works.
TEST_F(CanvasEditTest, FailuresInCheckOrderChangeNothing) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  // One row is no failure: the set_positions call with "ghost" and a single number for "chat"
  // expects {"updated":0}, because neither entry can be applied. It belongs here because it must
  // not change a file either.
  const Case cases[] = {
      // add_node: package, canvas, fund node, its id, manifest shape, duplicates, validation.
      {"add_node", R"({"qac_id":"zz","canvas":"nope","node_path":"nope"})", "!qac not found: zz"},
      {"add_node", R"({"qac_id":"p","canvas":"nope","node_path":"nope"})", "!canvas not found: p/nope"},
      {"add_node", R"({"qac_id":"p","canvas":"arr","node_path":"nope"})", "!node not in qac fund: nope"},
      {"add_node", R"({"qac_id":"p","canvas":"c","node_path":"../p/nodes/chat"})",
       "!node not in qac fund: ../p/nodes/chat"},
      {"add_node", R"({"qac_id":"p","canvas":"arr","node_path":"n_noid"})", "!node.json missing id"},
      {"add_node", R"({"qac_id":"p","canvas":"arr","node_path":"n_latin"})",
       "!stream did not contain valid UTF-8"},
      {"add_node", R"({"qac_id":"p","canvas":"arr","node_path":"chat"})", "!manifest not object"},
      {"add_node", R"({"qac_id":"p","canvas":"graphnum","node_path":"chat"})", "!graph not object"},
      {"add_node", R"({"qac_id":"p","canvas":"nodesobj","node_path":"chat"})", "!nodes not array"},
      {"add_node", R"({"qac_id":"p","canvas":"c","node_path":"/chat/"})", "!node already in canvas: chat"},
      {"add_node", R"({"qac_id":"p","canvas":"c","node_path":"n_weird"})",
       "!node weird: unknown kind 'strange'"},
      // remove_node
      {"remove_node", R"({"qac_id":"zz","canvas":"c","node_id":"chat"})", "!qac not found: zz"},
      {"remove_node", R"({"qac_id":"p","canvas":"nope","node_id":"chat"})", "!canvas not found: p/nope"},
      {"remove_node", R"({"qac_id":"p","canvas":"arr","node_id":"chat"})", "!manifest not object"},
      {"remove_node", R"({"qac_id":"p","canvas":"nograph","node_id":"chat"})", "!no graph"},
      {"remove_node", R"({"qac_id":"p","canvas":"graphnum","node_id":"chat"})", "!graph not object"},
      {"remove_node", R"({"qac_id":"p","canvas":"nonodes","node_id":"chat"})", "!no nodes"},
      {"remove_node", R"({"qac_id":"p","canvas":"nodesobj","node_id":"chat"})", "!nodes not array"},
      {"remove_node", R"({"qac_id":"p","canvas":"c","node_id":"ghost"})", "!node not in canvas: ghost"},
      // connect
      {"connect", R"({"qac_id":"p","canvas":"c","from":["chat"],"to":["tool","in2"]})", "!missing from[1]"},
      {"connect", R"({"qac_id":"p","canvas":"nope","from":["chat","reply"],"to":["tool","in2"]})",
       "!canvas not found: p/nope"},
      {"connect", R"({"qac_id":"p","canvas":"nograph","from":["chat","reply"],"to":["tool","in2"]})",
       "!no graph"},
      {"connect", R"({"qac_id":"p","canvas":"nodesobj","from":["chat","reply"],"to":["tool","in2"]})",
       "!edges not array"},
      {"connect", R"({"qac_id":"p","canvas":"c","from":["tool","out"],"to":["tool","q"]})",
       "!input already connected: tool.q (v1: one edge per input)"},
      {"connect", R"({"qac_id":"p","canvas":"c","from":["chat","zzz"],"to":["tool","in2"]})",
       "!node chat: no output port zzz"},
      {"connect", R"({"qac_id":"p","canvas":"c","from":["chat","reply"],"to":["ghost","in"]})",
       "!edge to unknown node ghost"},
      // disconnect reads the manifest before it resolves the canvas folder.
      {"disconnect", R"({"qac_id":"p","canvas":"nope","from":["a","b"],"to":["c","d"]})",
       "!canvas not found: nope"},
      {"disconnect", R"({"qac_id":"p","canvas":"nograph","from":["a","b"],"to":["c","d"]})", "!no graph"},
      {"disconnect", R"({"qac_id":"p","canvas":"noedges","from":["a","b"],"to":["c","d"]})", "!no edges"},
      {"disconnect", R"({"qac_id":"p","canvas":"nodesobj","from":["a","b"],"to":["c","d"]})",
       "!edges not array"},
      {"disconnect", R"({"qac_id":"p","canvas":"c","from":["chat","reply"],"to":["tool","in2"]})",
       "!edge not found"},
      {"disconnect", R"({"qac_id":"p","canvas":"extra","from":["chat","reply"],"to":["tool","q"]})",
       "!edge not found"},
      // set_entry_points
      {"set_entry_points", R"({"qac_id":"p","canvas":"c"})", "!missing arg: entry_points"},
      {"set_entry_points", R"({"qac_id":"p","canvas":"arr","entry_points":[]})", "!manifest not object"},
      {"set_entry_points", R"({"qac_id":"p","canvas":"c","entry_points":[{"port":"zzz"}]})",
       "!entry point zzz not found on any node"},
      // set_positions checks its argument before any lookup.
      {"set_positions", R"({"qac_id":"zz","canvas":"c","positions":[]})", "!positions must be an object"},
      {"set_positions", R"({"qac_id":"zz","canvas":"c","positions":{}})", "!qac not found: zz"},
      {"set_positions", R"({"qac_id":"p","canvas":"arr","positions":{}})", "!manifest not object"},
      {"set_positions", R"({"qac_id":"p","canvas":"nograph","positions":{}})", "!no graph"},
      {"set_positions", R"({"qac_id":"p","canvas":"graphnum","positions":{}})", "!graph not object"},
      {"set_positions", R"({"qac_id":"p","canvas":"nonodes","positions":{}})", "!graph.nodes not array"},
      {"set_positions", R"({"qac_id":"p","canvas":"nodesobj","positions":{}})", "!graph.nodes not array"},
      {"set_positions", R"({"qac_id":"p","canvas":"c","positions":{"ghost":[1,2],"chat":[1]}})",
       R"({"updated":0})"},
      // get_node_config and set_node_config
      {"get_node_config", R"({"qac_id":"p","canvas":"nope","node_id":"chat"})", "!canvas not found: p/nope"},
      {"get_node_config", R"({"qac_id":"p","canvas":"nograph","node_id":"chat"})",
       "!node not in canvas: chat"},
      {"set_node_config", R"({"qac_id":"zz","canvas":"c","node_id":"chat","patch":[1]})",
       "!patch must be an object"},
      {"set_node_config", R"({"qac_id":"p","canvas":"c","node_id":"ghost","patch":{}})",
       "!node not in canvas: ghost"},
      {"set_node_config", R"({"qac_id":"p","canvas":"c","node_id":"chat"})", "!missing arg: patch"},
  };
  // Taken once for the whole table, so the rows share one set of files and a row that wrote
  // something could also disturb the rows after it.
  const auto before = snapshot();
  for (const Case& c : cases) EXPECT_EQ(call(c.tool, c.args), c.want) << c.tool << " " << c.args;
  // The fixture's manifests are compact JSON, so even a rewrite with the same content in the
  // tools' indented form would differ here.
  EXPECT_EQ(snapshot(), before);
}

// Covers what add_node stores: the slashes around "/n_diff/" are dropped, the path gets its
// "nodes/" prefix, and the id comes from the declaration, not from the folder name.
TEST_F(CanvasEditTest, AddNodeWritesTheManifestByteForByte) {
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"c","node_path":"/n_diff/","position":[1,2]})"),
            R"({"added":"different"})");
  // The new node is appended after the existing ones, keys come out sorted, x_editor is kept, and
  // no line feed follows the last brace.
  EXPECT_EQ(slurp(file("c")), R"({
  "entry_points": [
    {
      "port": "in"
    }
  ],
  "format": "quorvane-canvas/1",
  "graph": {
    "edges": [
      {
        "from": [
          "chat",
          "reply"
        ],
        "to": [
          "tool",
          "q"
        ]
      }
    ],
    "nodes": [
      {
        "id": "chat",
        "path": "nodes/chat"
      },
      {
        "id": "tool",
        "path": "nodes/tool"
      },
      {
        "id": "different",
        "path": "nodes/n_diff",
        "position": [
          1,
          2
        ]
      }
    ]
  },
  "id": "p_c",
  "title": "C",
  "x_editor": {
    "zoom": 2
  }
})");
  // Without a usable position nothing is written for it; a second canvas takes the same fund node.
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"extra","node_path":"n_diff","position":[1]})"),
            R"({"added":"different"})");
  // Index 2 is the added node, as the canvas already held chat and tool. Its position had only one
  // number and was left out without an error.
  EXPECT_EQ(parse(slurp(file("extra")))["graph"]["nodes"][2],
            parse(R"({"id":"different","path":"nodes/n_diff"})"));
  // A canvas without a graph gets one.
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"nograph","node_path":"chat"})"),
            R"({"added":"chat"})");
  // The new graph holds only "nodes"; no empty "edges" list is added.
  EXPECT_EQ(parse(slurp(file("nograph")))["graph"],
            parse(R"({"nodes":[{"id":"chat","path":"nodes/chat"}]})"));
  // No scratch folder is left behind, and no temporary file beside the manifests.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "tmp"));
  for (const auto& e : fs::recursive_directory_iterator(root()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Undoing a node's removal in the editor adds it back with its position and reconnects its edges: the
// manifest comes back byte for byte, whole and fractional positions alike, and set_positions writes a
// position as add_node does.
TEST_F(CanvasEditTest, UndoOfARemovalGivesBackTheManifestByteForByte) {
  const std::string original = testing::golden("positions_canvas.json");
  // If the golden text were formatted differently, each byte comparison below would fail for a
  // reason that has nothing to do with undo, so the test stops here.
  ASSERT_EQ(json::pretty(parse(original)), original) << "the golden file is in the form the tools write";
  canvas("c", original);
  // Removing a node also removes its edges, which is why connect is needed further down to bring
  // the edge back.
  EXPECT_EQ(call("remove_node", R"({"qac_id":"p","canvas":"c","node_id":"tool"})"), R"({"removed":"tool"})");
  EXPECT_EQ(call("remove_node", R"({"qac_id":"p","canvas":"c","node_id":"different"})"),
            R"({"removed":"different"})");
  // add_node appends, so the nodes have to return in the order in which the file lists them: tool
  // first, then different. The other order would give an equal set of nodes but other bytes.
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"c","node_path":"tool","position":[80,120]})"),
            R"({"added":"tool"})");
  // A fractional and a negative coordinate; both have exact binary forms, so they can be printed
  // back unchanged.
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"c","node_path":"n_diff","position":[12.5,-3.25]})"),
            R"({"added":"different"})");
  // The edge comes last because connect refuses an edge to a node that is not in the canvas.
  EXPECT_EQ(call("connect", R"({"qac_id":"p","canvas":"c","from":["chat","reply"],"to":["tool","q"]})"),
            R"({"connected":"chat.reply→tool.q"})");
  EXPECT_EQ(slurp(file("c")), original);

  // Moved away and back with set_positions: the same bytes again.
  EXPECT_EQ(
      call("set_positions", R"({"qac_id":"p","canvas":"c","positions":{"tool":[1.5,2],"different":[7,8]}})"),
      R"({"updated":2})");
  // Proves that the move was really written; otherwise the equality at the end would hold even if
  // set_positions did nothing.
  EXPECT_NE(slurp(file("c")), original);
  EXPECT_EQ(call("set_positions",
                 R"({"qac_id":"p","canvas":"c","positions":{"tool":[80,120],"different":[12.5,-3.25]}})"),
            R"({"updated":2})");
  EXPECT_EQ(slurp(file("c")), original);
}

TEST_F(CanvasEditTest, RemoveNodeTakesItsEdgesAndUnservedEntryPoints) {
  canvas("c", manifest(R"({"nodes":[{"id":"chat","path":"nodes/chat"},{"id":"tool","path":"nodes/tool"},)"
                       R"({"id":"different","path":"nodes/n_diff"}],)"
                       R"("edges":[{"from":["chat","reply"],"to":["tool","q"]},)"
                       R"({"from":["different","out"],"to":["tool","in2"]},)"
                       R"({"from":["tool","out"],"to":["chat","in"]},)"
                       R"({"from":["chat","reply"],"to":["different","in"]}]})",
                       R"([{"port":"in"},{"port":"q"},{"port":"in2"},{"port":"gone"},{"nope":1}])"));
  EXPECT_EQ(call("remove_node", R"({"qac_id":"p","canvas":"c","node_id":"tool"})"), R"({"removed":"tool"})");
  const Json m = parse(slurp(file("c")));
  EXPECT_EQ(m["graph"]["edges"], parse(R"([{"from":["chat","reply"],"to":["different","in"]}])"));
  EXPECT_EQ(m["graph"]["nodes"].size(), 2u);
  // "in" stays because chat and different both still have an input of that name.
  EXPECT_EQ(m["entry_points"], parse(R"([{"port":"in"}])"));
  EXPECT_EQ(m["x_editor"], parse(R"({"zoom":2})"));
  // The last node takes every entry point with it.
  EXPECT_EQ(call("remove_node", R"({"qac_id":"p","canvas":"c","node_id":"chat"})"), R"({"removed":"chat"})");
  // After chat is gone, different still serves "in", so it is this removal that empties the list.
  EXPECT_EQ(call("remove_node", R"({"qac_id":"p","canvas":"c","node_id":"different"})"),
            R"({"removed":"different"})");
  // The member stays as an empty array; a missing key would read as null and not compare equal.
  EXPECT_EQ(parse(slurp(file("c")))["entry_points"], Json::array());
}

// Follows tool.q through its states: taken and refused, freed by disconnect, then accepted for a
// new source. Meanwhile chat.reply feeds two inputs at once, which is allowed because the limit is
// on inputs only.
TEST_F(CanvasEditTest, ConnectAndDisconnectKeepOneEdgePerInput) {
  EXPECT_EQ(call("add_node", R"({"qac_id":"p","canvas":"c","node_path":"n_diff"})"),
            R"({"added":"different"})");
  // One output may feed several inputs; the label names both ends.
  EXPECT_EQ(
      call("connect", R"({"qac_id":"p","canvas":"c","from":["chat","reply","x"],"to":["different","in"]})"),
      R"({"connected":"chat.reply→different.in"})");
  // The source differs from that of the existing edge, so the refusal depends on the input alone
  // and not on a repeated edge.
  EXPECT_EQ(call("connect", R"({"qac_id":"p","canvas":"c","from":["different","out"],"to":["tool","q"]})"),
            "!input already connected: tool.q (v1: one edge per input)");
  // The third element "x" given in "from" is ignored: only the node and the port are stored.
  EXPECT_EQ(parse(slurp(file("c")))["graph"]["edges"][1],
            parse(R"({"from":["chat","reply"],"to":["different","in"]})"));
  EXPECT_EQ(call("disconnect", R"({"qac_id":"p","canvas":"c","from":["chat","reply"],"to":["tool","q"]})"),
            R"({"disconnected":"chat.reply→tool.q"})");
  // The very call that was refused above succeeds now that its input is free.
  EXPECT_EQ(call("connect", R"({"qac_id":"p","canvas":"c","from":["different","out"],"to":["tool","q"]})"),
            R"({"connected":"different.out→tool.q"})");
  // Disconnecting took out the first edge and the new one was appended, so the edge to
  // different.in has moved to the front.
  EXPECT_EQ(
      parse(slurp(file("c")))["graph"]["edges"],
      parse(
          R"([{"from":["chat","reply"],"to":["different","in"]},{"from":["different","out"],"to":["tool","q"]}])"));
}

TEST_F(CanvasEditTest, EntryPointsAreStoredAsGiven) {
  // "in2" is an input of tool, so the entry point passes validation, unlike "zzz" in the failure
  // table. The unknown member "x" is kept in both the answer and the file.
  EXPECT_EQ(call("set_entry_points", R"({"qac_id":"p","canvas":"c","entry_points":[{"port":"in2","x":1}]})"),
            R"({"entry_points":[{"port":"in2","x":1}]})");
  EXPECT_EQ(parse(slurp(file("c")))["entry_points"], parse(R"([{"port":"in2","x":1}])"));
  // An empty list is valid and clears the entry points, whereas leaving the argument out is an
  // error.
  EXPECT_EQ(call("set_entry_points", R"({"qac_id":"p","canvas":"c","entry_points":[]})"),
            R"({"entry_points":[]})");
  EXPECT_EQ(parse(slurp(file("c")))["entry_points"], Json::array());
}

// One entry of each sort: chat has a full pair and counts, tool has a single number, and ghost is
// not in the canvas. The unusable ones are skipped without stopping the good one, so the answer is
// 1.
TEST_F(CanvasEditTest, SetPositionsCountsOnlyPairsOfNumbers) {
  EXPECT_EQ(call("set_positions",
                 R"({"qac_id":"p","canvas":"c","positions":{"chat":[3.5,-1],"tool":[1],"ghost":[1,2]}})"),
            R"({"updated":1})");
  const Json m = parse(slurp(file("c")));
  EXPECT_EQ(m["graph"]["nodes"][0], parse(R"({"id":"chat","path":"nodes/chat","position":[3.5,-1]})"));
  // The skipped entry must not leave a partial position behind.
  EXPECT_FALSE(m["graph"]["nodes"][1].contains("position"));
  // Written without the loader's check: an unloadable canvas still gets its positions.
  canvas("broken", manifest(R"({"nodes":[{"id":"ghost","path":"nodes/ghost"}],"edges":[]})"));
  // ghost counts this time because the manifest lists it, although no such folder exists in the
  // package.
  EXPECT_EQ(call("set_positions", R"({"qac_id":"p","canvas":"broken","positions":{"ghost":[1,2]}})"),
            R"({"updated":1})");
}

// The patch is applied one level deep. "a" goes from {"z":[1,2]} to {"y":0} with nothing merged,
// "b" is set to null and not removed, and "c" is added.
TEST_F(CanvasEditTest, NodeConfigIsReadAndPatchedShallowly) {
  canvas(
      "d",
      manifest(R"({"nodes":[{"id":"different","path":"nodes/n_diff"},{"id":"chat","path":"nodes/chat"}]})"));
  // A declaration without "config" answers with an empty object, not an error.
  EXPECT_EQ(call("get_node_config", R"({"qac_id":"p","canvas":"d","node_id":"chat"})"),
            R"({"config":{},"node_id":"chat"})");
  // The declaration lists "b" before "a"; the answer has them sorted.
  EXPECT_EQ(call("get_node_config", R"({"qac_id":"p","canvas":"d","node_id":"different"})"),
            R"({"config":{"a":{"z":[1,2]},"b":1},"node_id":"different"})");
  // The change goes into the node's own node.json and not into the canvas manifest, so it reaches
  // other canvases that refer to the same folder.
  EXPECT_EQ(
      call("set_node_config",
           R"({"qac_id":"p","canvas":"d","node_id":"different","patch":{"a":{"y":0},"b":null,"c":"new"}})"),
      R"({"config":{"a":{"y":0},"b":null,"c":"new"},"node_id":"different"})");
  // The whole declaration is rewritten as pretty JSON with sorted keys.
  EXPECT_EQ(slurp(root() / "p/nodes/n_diff/node.json"), R"({
  "code": "run.sh",
  "config": {
    "a": {
      "y": 0
    },
    "b": null,
    "c": "new"
  },
  "id": "different",
  "inputs": [
    {
      "port": "in"
    }
  ],
  "kind": "local",
  "label": "L different",
  "outputs": [
    {
      "port": "out"
    }
  ],
  "position": [
    0,
    0
  ]
})");
  for (const auto& e : fs::directory_iterator(root() / "p/nodes/n_diff"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// replace_checked writes the new text first, then runs the check, and puts the given old text back
// if the check fails. The check can therefore load the file from disk as it would stand.
TEST(ReplaceChecked, AFailedCheckPutsTheOldTextBackWhole) {
  TempDir tmp;
  const fs::path file = tmp.write("node.json", "old text");
  std::string seen;
  Status s = replace_checked(file, "new text", "old text", [&]() -> Status {
    // Recorded during the check, to prove that the new text was already on disk at that moment.
    seen = slurp(file);
    return err("node x: local kind missing code");
  });
  ASSERT_FALSE(s);
  // The check's own message is kept behind a prefix that tells the caller the file was restored.
  EXPECT_EQ(s.error(), "validation failed, rolled back: node x: local kind missing code");
  EXPECT_EQ(seen, "new text");
  EXPECT_EQ(slurp(file), "old text");
  // Exactly one entry, node.json itself, so neither the write nor the restoring left a temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  EXPECT_TRUE(replace_checked(file, "new text", "old text", [] { return Status(); }));
  EXPECT_EQ(slurp(file), "new text");
  // A write that cannot happen is the system's text, and the check never runs.
  bool ran = false;
  // The parent folders don't exist, so the write fails with ENOENT. The message is the bare system
  // text, without the rollback prefix, since nothing was replaced.
  Status missing = replace_checked(tmp.path() / "no/such/node.json", "x", "y", [&] {
    ran = true;
    return Status();
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), files::os_error(ENOENT));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pexa::mcp
