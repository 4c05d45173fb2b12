/*
 * Writes small canvas folders into temporary directories and checks what load_package accepts,
 * which error text it gives, and what nodes_root and the record readers and writers return.
 * Helpers build the JSON by joining text, so a test can also hand over broken input. The central
 * test walks a table: it lays down the manifest and node folders of a case, loads the canvas and
 * compares the error. Later tests rewrite files between loads, so the order of their writes and
 * loads matters.
 */
#include "runtime/package.hpp"

#include <gtest/gtest.h>

#include "canvas_fixture.hpp"

namespace pexa::runtime {
namespace {

using testing::node_json;
using testing::TempDir;
using testing::write_file;
using testing::write_node;

// A port without a type counts as "any", so `in` takes text from `text_out`, while `json_in`
// refuses it.
const char* kPorts = R"([{"port":"in"},{"port":"text_in","type":"text"},{"port":"json_in","type":"json"}])";
const char* kOutPorts = R"([{"port":"out"},{"port":"text_out","type":"text"}])";

// The arguments are pasted in as they are, so each must already be a JSON array. A node list alone
// gives a canvas without edges or entry points.
std::string manifest(const std::string& nodes, const std::string& edges = "[]",
                     const std::string& entries = "[]") {
  return R"({"format":"quorvane-canvas/1","id":"c1","title":"Canvas","graph":{"nodes":)" + nodes +
         R"(,"edges":)" + edges + R"(},"entry_points":)" + entries + "}";
}

const char* kTwoNodes = R"([{"id":"a","path":"nodes/a"},{"id":"b","path":"nodes/b"}])";

// Gives one edge object on its own: the caller joins edges with commas and adds the array
// brackets.
std::string edge(const char* from, const char* from_port, const char* to, const char* to_port) {
  return std::string(R"({"from":[")") + from + R"(",")" + from_port + R"("],"to":[")" + to + R"(",")" + to_port +
         R"("]})";
}

// Each case sets up one fault in an otherwise valid canvas; {dir} stands for the canvas directory.
struct LoadCase {
  const char* name;
  std::string manifest;                // empty: no manifest.json
  std::string node_b;                  // node.json of b ("" keeps the valid one, "-" removes it)
  std::string expected;                // error text, "" for success
};

// The search starts from the front again after each replacement, so `dir` must not contain {dir}
// itself or the loop would not end. Text without the mark comes back unchanged.
std::string replace_dir(std::string s, const std::string& dir) {
  for (auto pos = s.find("{dir}"); pos != std::string::npos; pos = s.find("{dir}")) s.replace(pos, 5, dir);
  return s;
}

TEST(LoadPackage, ChecksRunInOrderAndTheFirstFailureWins) {
  // Error positions count within the manifest text: without a title, the object closes at its 39th
  // character, so the message says column 39. A repeated node id loads here, though Runtime::order
  // refuses such a list. Of the two paths with `..`, ./nodes/a/../a ends inside the canvas, while
  // nodes/../../b climbs two levels after going down one and is refused.
  const std::vector<LoadCase> cases = {
      {"valid", manifest(kTwoNodes, "[" + edge("a", "out", "b", "in") + "]", R"([{"port":"in"}])"), "", ""},
      {"minimal", R"({"format":"quorvane-canvas/1","id":"c","title":"t"})", "", ""},
      {"no manifest", "", "", "read {dir}/manifest.json: No such file or directory (os error 2)"},
      {"not json", "{nope", "", "parse {dir}/manifest.json: key must be a string at line 1 column 2"},
      {"not UTF-8", "{\"format\":\"quorvane-canvas/1\",\"id\":\"c\",\"title\":\"caf\xe9\"}", "",
       "read {dir}/manifest.json: stream did not contain valid UTF-8"},
      {"missing title", R"({"format":"quorvane-canvas/1","id":"c"})", "",
       "parse {dir}/manifest.json: missing field `title` at line 1 column 39"},
      {"duplicate id", R"({"format":"quorvane-canvas/1","id":"c","id":"d","title":"t"})", "",
       "parse {dir}/manifest.json: duplicate field `id` at line 1 column 40"},
      {"wrong kind", R"({"format":"quorvane-canvas/1","id":7,"title":"t"})", "",
       "parse {dir}/manifest.json: invalid type: integer `7`, expected a string at line 1 column 36"},
      {"three-number position",
       R"({"format":"quorvane-canvas/1","id":"c","title":"t","graph":{"nodes":[{"id":"a","path":"p","position":[1,2,3]}]}})",
       "", "parse {dir}/manifest.json: invalid length 3, expected an array of length 2 at line 1 column 102"},
      {"null description",
       R"({"format":"quorvane-canvas/1","id":"c","title":"t","entry_points":[{"port":"in","description":null}]})",
       "", "parse {dir}/manifest.json: invalid type: null, expected a string at line 1 column 95"},
      {"format", R"({"format":"quorvane-canvas/1 ","id":"c","title":"t"})", "",
       "unsupported canvas format: quorvane-canvas/1 "},
      {"format case", R"({"format":"Quorvane-canvas/1","id":"c","title":"t"})", "",
       "unsupported canvas format: Quorvane-canvas/1"},
      {"node.json missing", manifest(kTwoNodes), "-",
       "read {dir}/nodes/b: No such file or directory (os error 2)"},
      {"node.json not json", manifest(kTwoNodes), "[", "parse {dir}/nodes/b: EOF while parsing a value at line 1 column 1"},
      {"node.json not UTF-8", manifest(kTwoNodes), "{\"id\":\"b\",\"label\":\"\xff\"}",
       "read {dir}/nodes/b: stream did not contain valid UTF-8"},
      {"id mismatch", manifest(kTwoNodes), node_json("x"), "node id mismatch: manifest 'b', node.json 'x'"},
      {"local without code", manifest(kTwoNodes),
       R"({"id":"b","label":"B","kind":"local","position":[0,0]})", "node b: local kind missing code"},
      {"code is a folder", manifest(kTwoNodes),
       R"({"id":"b","label":"B","kind":"local","position":[0,0],"code":"."})", "node code missing: {dir}/nodes/b/."},
      {"absolute code", manifest(kTwoNodes),
       R"({"id":"b","label":"B","kind":"local","position":[0,0],"code":"/bin/sh"})", ""},
      {"unknown kind", manifest(kTwoNodes), R"({"id":"b","label":"B","kind":"Local","position":[0,0],"code":"x"})",
       "node b: unknown kind 'Local'"},
      {"cloud without call", manifest(kTwoNodes),
       R"({"id":"b","label":"B","kind":"cloud","position":[0,0],"call":null})",
       "node b: cloud kind requires call description"},
      {"cloud with empty call", manifest(kTwoNodes),
       R"({"id":"b","label":"B","kind":"cloud","position":[0,0],"call":{}})", ""},
      {"edge from unknown", manifest(kTwoNodes, "[" + edge("z", "out", "b", "in") + "]"), "",
       "edge from unknown node z"},
      {"edge to unknown", manifest(kTwoNodes, "[" + edge("a", "out", "z", "in") + "]"), "", "edge to unknown node z"},
      {"no output port", manifest(kTwoNodes, "[" + edge("a", "nope", "b", "in") + "]"), "",
       "node a: no output port nope"},
      {"no input port", manifest(kTwoNodes, "[" + edge("a", "out", "b", "nope") + "]"), "",
       "node b: no input port nope"},
      {"text to any", manifest(kTwoNodes, "[" + edge("a", "text_out", "b", "in") + "]"), "", ""},
      {"any to json", manifest(kTwoNodes, "[" + edge("a", "out", "b", "json_in") + "]"), "", ""},
      {"text to json", manifest(kTwoNodes, "[" + edge("a", "text_out", "b", "json_in") + "]"), "",
       "edge a.text_out\u2192b.json_in: type mismatch text\u2192json"},
      {"two edges into one input",
       manifest(R"([{"id":"a","path":"nodes/a"},{"id":"b","path":"nodes/b"},{"id":"c","path":"nodes/c"}])",
                "[" + edge("a", "out", "b", "in") + "," + edge("c", "out", "b", "in") + "]"),
       "", "multiple edges into input b.in \u2014 not allowed in v1"},
      {"entry point only an output", manifest(kTwoNodes, "[]", R"([{"port":"out"}])"), "",
       "entry point out not found on any node"},
      {"repeated id loads", manifest(R"([{"id":"a","path":"nodes/a"},{"id":"a","path":"nodes/a"}])"), "", ""},
      {"path with steps inside", manifest(R"([{"id":"a","path":"./nodes/a/../a"}])"), "", ""},
      {"path above the folder", manifest(R"([{"id":"a","path":"nodes/a"},{"id":"b","path":"nodes/../../b"}])"), "",
       "node b: path leaves the package: nodes/../../b"},
      {"absolute path", manifest(R"([{"id":"b","path":"/etc"}])"), "", "node b: path leaves the package: /etc"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The canvas sits one level below the temporary directory, so nodes/../../b points beside the
    // canvas but still within the test's own folder.
    fs::path canvas = dir.path() / "canvas";
    fs::create_directories(canvas);
    if (!c.manifest.empty()) write_file(canvas / "manifest.json", c.manifest);
    // a and c are valid in every case, so a load error comes from the manifest or from b. c is
    // there for the case with two edges into one input, which needs a second source.
    for (const char* id : {"a", "c"}) write_node(canvas / "nodes", id, node_json(id, kPorts, kOutPorts));
    // With "-" the folder of b is not made at all, so reading it fails; "" falls back to a node
    // with the same ports as a.
    if (c.node_b != "-") write_node(canvas / "nodes", "b", c.node_b.empty() ? node_json("b", kPorts, kOutPorts) : c.node_b);
    auto loaded = load_package(canvas);
    if (c.expected.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), replace_dir(c.expected, canvas.string())) << c.name;
    }
  }
}

// Declarations parsed before are known by their text: a file changed between two loads is read as it
// is now, and two files of the same text each give their own declaration.
TEST(LoadPackage, EachLoadReadsTheDeclarationsAsTheyAreNow) {
  TempDir dir;
  fs::path canvas = dir.path() / "canvas";
  write_file(canvas / "manifest.json", manifest(kTwoNodes));
  // A cloud node needs no code file to load. The text is kept in a variable because the last step
  // writes it again and compares it with what was loaded.
  const std::string decl = R"({"id":"b","label":"One","kind":"cloud","position":[0,0],"call":{}})";
  write_node(canvas / "nodes", "a", node_json("a"));
  write_node(canvas / "nodes", "b", decl);
  auto first = load_package(canvas);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->node_decls[1].decl.label, "One");
  // One and Two have the same length, so a comparison of file sizes would miss this change.
  write_node(canvas / "nodes", "b", R"({"id":"b","label":"Two","kind":"cloud","position":[0,0],"call":{}})");
  auto second = load_package(canvas);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->node_decls[1].decl.label, "Two");
  // Without `call` the kind check must fail, even though the two loads before this one succeeded
  // for the same path.
  write_node(canvas / "nodes", "b", R"({"id":"b","label":"Two","kind":"cloud","position":[0,0]})");
  auto third = load_package(canvas);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "node b: cloud kind requires call description");
  // Back to the first text after a failed load: the label must be One again and not Two, the last
  // one that loaded.
  write_node(canvas / "nodes", "b", decl);
  auto again = load_package(canvas);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->node_decls[1].decl.label, "One");
  // `text` holds the node.json as it was read, not a rewritten form of the declaration.
  EXPECT_EQ(again->node_decls[1].text, decl);
}

TEST(LoadPackage, MinimalManifestGetsDefaults) {
  TempDir dir;
  write_file(dir.path() / "manifest.json", R"({"format":"quorvane-canvas/1","id":"c","title":"t","extra":1})");
  auto p = load_package(dir.path());
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->version);
  EXPECT_TRUE(p->graph.nodes.empty());
  EXPECT_TRUE(p->entry_points.empty());
}

TEST(NodesRoot, PackageFolderCountsOnlyWithAQacJsonFile) {
  TempDir dir;
  fs::path pkg = dir.path() / "pkg";
  fs::path canvas = pkg / "canvases" / "main";
  fs::create_directories(canvas);
  EXPECT_EQ(nodes_root(canvas), canvas);
  fs::create_directories(pkg / "qac.json");
  EXPECT_EQ(nodes_root(canvas), canvas) << "a qac.json folder does not count";
  // The folder has to go before a file of the same name can be written; remove works on it because
  // it is empty.
  fs::remove(pkg / "qac.json");
  write_file(pkg / "manifest.json", "{}");
  EXPECT_EQ(nodes_root(canvas), canvas) << "a legacy manifest does not count";
  write_file(pkg / "qac.json", "{}");
  EXPECT_EQ(nodes_root(canvas), pkg);
  EXPECT_EQ(nodes_root("/"), fs::path("/"));
  EXPECT_EQ(nodes_root("a"), fs::path("a"));
}

TEST(LoadPackage, NodePathsResolveAgainstThePackageFolder) {
  TempDir dir;
  fs::path pkg = dir.path() / "pkg";
  fs::path canvas = pkg / "canvases" / "main";
  write_file(canvas / "manifest.json", manifest(R"([{"id":"a","path":"nodes/a"}])"));
  // The node lies under pkg and not under the canvas, so its path resolves just when pkg counts as
  // the package folder.
  write_node(pkg / "nodes", "a", node_json("a"));
  // No qac.json yet: nodes/a is looked for under the canvas, where it does not exist.
  EXPECT_FALSE(load_package(canvas));
  write_file(pkg / "qac.json", "{}");
  EXPECT_TRUE(load_package(canvas));
}

TEST(Records, WritersFollowTheirKeyRules) {
  auto p = parse_canvas_package(
      R"({"format":"quorvane-canvas/1","id":"c","title":"t","graph":{"nodes":[{"id":"a","path":"p"},)"
      R"({"id":"b","path":"q","position":[1.5,2],"no_autorun":true}],"edges":[{"from":["a","o"],"to":["b","i"]}]},)"
      R"("entry_points":[{"port":"in"}]})");
  ASSERT_TRUE(p) << p.error();
  // Keys come out sorted. a has no position and its no_autorun is false, so both members are left
  // out, while a missing version is written as null and a missing description as an empty string.
  // Positions are floating-point numbers, so 2 becomes 2.0.
  EXPECT_EQ(json::compact(to_json(*p)),
            R"({"entry_points":[{"description":"","port":"in","type":"any"}],"format":"quorvane-canvas/1",)"
            R"("graph":{"edges":[{"from":["a","o"],"to":["b","i"]}],"nodes":[{"id":"a","path":"p"},)"
            R"({"id":"b","no_autorun":true,"path":"q","position":[1.5,2.0]}]},"id":"c","title":"t","version":null})");
  NodeRun failed{"n", Json::object(), "boom"};
  EXPECT_EQ(json::compact(to_json(failed)), R"({"error":"boom","node_id":"n","outputs":{}})");
  NodeRun ok{"n", Json{{"z", 1}, {"a", 2}}, std::nullopt};
  // The outer keys keep the order node_id, outputs, error, where to_json puts error first. Inside
  // outputs the keys are still sorted, and a run without an error writes null.
  EXPECT_EQ(json::compact(to_ordered_json(ok)), R"({"node_id":"n","outputs":{"a":2,"z":1},"error":null})");
}

TEST(Records, NodeDeclDefaults) {
  // Parsing does not apply the checks on kinds: a cloud node with a null call is read here, while
  // load_package refuses it.
  auto d = parse_node_decl(R"({"id":"a","label":"A","kind":"cloud","position":[1,2],"call":null})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->runtime, "python3");
  EXPECT_FALSE(d->call);
  EXPECT_TRUE(d->config.is_null());
  auto port = parse_node_decl(R"({"id":"a","label":"A","kind":"local","position":[1,2],"inputs":[{"port":"p"}]})");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->inputs[0].type, "any");
  EXPECT_FALSE(port->inputs[0].required);
}

}  // namespace
}  // namespace pexa::runtime
