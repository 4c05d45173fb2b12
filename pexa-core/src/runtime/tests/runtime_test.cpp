/*
 * Runs small canvases through Runtime with a runner that answers from a table instead of executing
 * node code. Runtime hands the runner a code path and the node's input as JSON text; the runner
 * notes the call, and its answer becomes the node's outputs, which later nodes receive along the
 * edges. Tests compare the recorded inputs, the returned node runs and the progress slot. The slot
 * and the current cancel token outlive a single call, so several tests check that they are empty
 * again. The tests at the end cover RunningRuns and the progress JSON without a canvas.
 */
#include "runtime/runtime.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "canvas_fixture.hpp"
#include "progress/progress.hpp"
#include "runtime/cancel.hpp"
#include "runtime/package.hpp"

namespace pexa::runtime {
namespace {

using testing::TempDir;
using testing::write_file;

// Answers each node from a table keyed by the node folder name and records what it was given.
class ScriptedRunner : public NodeCodeRunner {
 public:
  using Answer = std::function<Result<std::string>(const Json& input)>;
  // Both pointers are borrowed and may be null, which turns that record off. What they point to
  // must outlive the runner, so tests declare the vectors before the Runtime that owns it.
  ScriptedRunner(std::map<std::string, Answer> answers, std::vector<std::pair<std::string, Json>>* calls,
                 std::vector<progress::ProgressEvent>* events)
      : answers_(std::move(answers)), calls_(calls), events_(events) {}

  Result<std::string> run(const fs::path& code_path, const std::string& input) override {
    // nodes/b/code.wasm gives b: the key is the folder name, which equals the node id in these
    // canvases.
    std::string node = code_path.parent_path().filename();
    auto parsed = json::parse(input);
    EXPECT_TRUE(parsed);
    // The slot is read without a check, so Runtime must have set progress before it calls the
    // runner.
    if (events_) events_->push_back(*progress::get());
    if (calls_) calls_->emplace_back(node, *parsed);
    auto it = answers_.find(node);
    // A node without an entry succeeds with an empty object, so tests list just the nodes whose
    // answer matters.
    return it == answers_.end() ? Result<std::string>("{}") : it->second(*parsed);
  }

 private:
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, Json>>* calls_;
  std::vector<progress::ProgressEvent>* events_;
};

// A canvas in a temporary folder: nodes are (id, inputs, outputs, extra node.json members).
struct Canvas {
  // The folder must last as long as the runs do, since execute reads node files again while it
  // runs.
  TempDir dir;
  // Put together by hand, so it carries no loaded declarations and skips the checks of
  // load_package. That lets nodes with an odd kind or without code reach execute.
  CanvasPackage package;

  Canvas(std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>, std::string>> nodes,
         std::vector<EdgeDecl> edges) {
    package.format = "quorvane-canvas/1";
    package.id = "canvas-1";
    package.title = "T";
    for (auto& [id, ins, outs, extra] : nodes) {
      auto ports = [](const std::vector<std::string>& names) {
        Json a = Json::array();
        for (const auto& n : names) a.push_back({{"port", n}});
        return a.dump();
      };
      // `extra` is pasted in right after the outputs array, so it must start with a comma.
      std::string decl = R"({"id":")" + id + R"(","label":"L-)" + id +
                         R"(","kind":"local","position":[0,0],"code":"code.wasm","inputs":)" + ports(ins) +
                         R"(,"outputs":)" + ports(outs) + extra + "}";
      write_file(dir.path() / "nodes" / id / "node.json", decl);
      package.graph.nodes.push_back(NodeRef{id, "nodes/" + id, std::nullopt, false});
    }
    package.graph.edges = std::move(edges);
  }
};

EdgeDecl edge(std::string a, std::string ap, std::string b, std::string bp) {
  return EdgeDecl{{std::move(a), std::move(ap)}, {std::move(b), std::move(bp)}};
}

std::vector<std::string> ids(const std::vector<NodeRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.node_id);
  return out;
}

CanvasPackage graph_of(std::vector<std::string> node_ids, std::vector<EdgeDecl> edges) {
  CanvasPackage p;
  for (auto& id : node_ids) p.graph.nodes.push_back(NodeRef{id, id, std::nullopt, false});
  p.graph.edges = std::move(edges);
  return p;
}

TEST(RuntimeOrder, KahnWithTiesInDeclarationOrder) {
  // A node becomes ready once the nodes that feed it are done. In the diamond, a frees b and c in
  // declaration order and d waits for both, which gives a, b, c, d. Two edges from a to b still
  // list b once. A repeated id is reported as a cycle, although that graph has no edge.
  struct Case {
    const char* name;
    CanvasPackage package;
    std::vector<std::string> order;
    std::string error;
  } cases[] = {
      {"chain declared backwards", graph_of({"c", "b", "a"}, {edge("a", "o", "b", "i"), edge("b", "o", "c", "i")}),
       {"a", "b", "c"}, ""},
      {"independent", graph_of({"x", "y", "z"}, {}), {"x", "y", "z"}, ""},
      {"diamond", graph_of({"a", "b", "c", "d"}, {edge("a", "o", "b", "i"), edge("a", "o", "c", "i"),
                                                  edge("b", "o", "d", "i"), edge("c", "o", "d", "j")}),
       {"a", "b", "c", "d"}, ""},
      {"parallel edges", graph_of({"b", "a"}, {edge("a", "o", "b", "i"), edge("a", "p", "b", "j")}), {"a", "b"}, ""},
      {"repeated id", graph_of({"a", "a"}, {}), {}, "graph contains a cycle"},
      {"cycle", graph_of({"a", "b"}, {edge("a", "o", "b", "i"), edge("b", "o", "a", "i")}), {},
       "graph contains a cycle"},
      {"unknown node", graph_of({"a"}, {edge("a", "out", "x", "in")}), {},
       "edge references unknown node: (\"a\", \"out\")\u2192(\"x\", \"in\")"},
      {"empty", graph_of({}, {}), {}, ""},
  };
  for (const auto& c : cases) {
    auto order = Runtime::order(c.package);
    if (c.error.empty()) {
      ASSERT_TRUE(order) << c.name << ": " << order.error();
      EXPECT_EQ(*order, c.order) << c.name;
    } else {
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error(), c.error) << c.name;
    }
  }
}

TEST(RuntimeExecute, RoutesOutputsAlongEdgesAndLaterValuesWin) {
  // a feeds b.in, which also receives the entry input; c has the entry port only.
  Canvas canvas({{"a", {}, {"out"}, ""}, {"b", {"in"}, {"res"}, R"(,"config":{"k":1})"}, {"c", {"in"}, {}, ""}},
                {edge("a", "out", "b", "in")});
  std::vector<std::pair<std::string, Json>> calls;
  Runtime rt(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{
          {"a", [](const Json&) { return Result<std::string>(R"({"out":"from-a","extra":1})"); }},
          {"b", [](const Json& in) { return Result<std::string>(json::compact(Json{{"res", in["in"]}})); }}},
      &calls, nullptr));
  // The context brings its own `canvas`, which replaces the package id canvas-1 in `_ctx`; `node`
  // is not in it and is filled in per node.
  auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", "hello", Json{{"qac_id", "q"}, {"canvas", "X"}});
  ASSERT_TRUE(runs) << runs.error();
  // a and c wait for nothing and are queued first; finishing a adds b behind c, so b runs last
  // though it is declared second.
  EXPECT_EQ(ids(*runs), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ((*runs)[2].outputs, (Json{{"res", "from-a"}}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(json::compact(calls[1].second), R"({"_ctx":{"canvas":"X","node":"c","qac_id":"q"},"config":null,"in":"hello"})");
  EXPECT_EQ(json::compact(calls[2].second),
            R"({"_ctx":{"canvas":"X","node":"b","qac_id":"q"},"config":{"k":1},"in":"from-a"})");
  EXPECT_FALSE(progress::get()) << "the slot is cleared after the loop";
}

TEST(RuntimeExecute, AFailingNodeRoutesNothingAndTheRunGoesOn) {
  Canvas canvas({{"a", {}, {"out"}, ""},
                 {"b", {"in"}, {"out"}, ""},
                 {"cloudy", {}, {}, R"(,"kind":"cloud")"},
                 {"nocode", {}, {}, R"(,"code":null)"},
                 {"other", {}, {}, R"(,"kind":"edge")"}},
                {edge("a", "out", "b", "in")});
  // node.json with a repeated key is refused; rewrite the kinds so the keys are unique
  for (auto [id, kind] : {std::pair{"cloudy", "cloud"}, std::pair{"other", "edge"}})
    write_file(canvas.dir.path() / "nodes" / id / "node.json",
               std::string(R"({"id":")") + id + R"(","label":"x","kind":")" + kind + R"(","position":[0,0]})");
  write_file(canvas.dir.path() / "nodes" / "nocode" / "node.json",
             R"({"id":"nocode","label":"x","kind":"local","position":[0,0]})");
  std::vector<std::pair<std::string, Json>> calls;
  Runtime rt(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{
          {"a", [](const Json&) { return Result<std::string>(err("tarnel run: boom")); }}},
      &calls, nullptr));
  // No port is named none, so the entry input reaches no node and `in` of b could be filled by the
  // edge from a alone.
  auto runs = rt.execute(canvas.dir.path(), canvas.package, "none", nullptr);
  ASSERT_TRUE(runs) << runs.error();
  // The four nodes without incoming edges run in declaration order; b follows when a is done, even
  // though a failed.
  ASSERT_EQ(ids(*runs), (std::vector<std::string>{"a", "cloudy", "nocode", "other", "b"}));
  EXPECT_EQ((*runs)[0].error, "tarnel run: boom");
  EXPECT_EQ((*runs)[1].error, "cloud node execution arrives with the marketplace layer");
  EXPECT_EQ((*runs)[2].error, "node nocode: no executable code");
  EXPECT_EQ((*runs)[3].error, "node other: no executable code");
  EXPECT_EQ((*runs)[4].error, std::nullopt) << "a node whose upstream failed still runs";
  ASSERT_EQ(calls.size(), 2u) << "only local nodes with code reach the runner";
  EXPECT_EQ(calls[1].first, "b");
  EXPECT_FALSE(calls[1].second.contains("in")) << "the failed node's value never arrives";
}

TEST(RuntimeExecute, OutputShapes) {
  // Valid JSON that is not an object counts as success with no outputs. For "not json" the parser
  // takes the n as the start of null and stops at the o, hence column 2.
  struct Case {
    const char* output;
    Json outputs;
    std::optional<std::string> error;
  } cases[] = {
      {"null", Json::object(), std::nullopt},
      {"42", Json::object(), std::nullopt},
      {"[1]", Json::object(), std::nullopt},
      {R"({"a":1})", Json{{"a", 1}}, std::nullopt},
      {"not json", Json::object(), "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Canvas canvas({{"n", {}, {}, ""}}, {});
    std::string out = c.output;
    Runtime rt(std::make_unique<ScriptedRunner>(
        std::map<std::string, ScriptedRunner::Answer>{{"n", [&](const Json&) { return Result<std::string>(out); }}},
        nullptr, nullptr));
    auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr);
    ASSERT_TRUE(runs);
    EXPECT_EQ((*runs)[0].outputs, c.outputs) << c.output;
    EXPECT_EQ((*runs)[0].error, c.error) << c.output;
  }
}

TEST(RuntimeExecute, InputObjectKeysAreSortedAndReservedPortsAreOverwritten) {
  // p lists b before a, and so do the edges, while the input of n must come out sorted. The edges
  // also aim at `config` and `_ctx`, names the runtime fills itself.
  Canvas canvas({{"p", {}, {"b", "a", "config", "_ctx"}, ""}, {"n", {"b", "a", "config", "_ctx"}, {}, R"(,"config":7)"}},
                {edge("p", "b", "n", "b"), edge("p", "a", "n", "a"), edge("p", "config", "n", "config"),
                 edge("p", "_ctx", "n", "_ctx")});
  std::vector<std::pair<std::string, Json>> calls;
  Runtime rt(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{
          {"p", [](const Json&) { return Result<std::string>(R"({"a":1,"b":2,"config":"x","_ctx":"y"})"); }}},
      &calls, nullptr));
  auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr, Json::object());
  ASSERT_TRUE(runs);
  // The x and y sent along the edges are gone: config is the 7 from node.json and `_ctx` is the
  // built object.
  EXPECT_EQ(json::compact(calls[1].second), R"({"_ctx":{"canvas":"canvas-1","node":"n"},"a":1,"b":2,"config":7})");
}

TEST(RuntimeExecute, ProgressEventsSkipNoAutorunNodesAndTheSlotEndsEmpty) {
  Canvas canvas({{"a", {}, {}, ""}, {"b", {}, {}, ""}, {"c", {}, {}, ""}}, {});
  canvas.package.graph.nodes[1].no_autorun = true;
  std::vector<progress::ProgressEvent> events;
  Runtime rt(std::make_unique<ScriptedRunner>(std::map<std::string, ScriptedRunner::Answer>{}, nullptr, &events));
  auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr);
  ASSERT_TRUE(runs);
  EXPECT_EQ(ids(*runs), (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].node_id, "c");
  EXPECT_EQ(events[1].node_label, "L-c");
  // b was skipped and takes no number, so c is the second node to start, but total still counts
  // all three.
  EXPECT_EQ(events[1].index, 2u);
  EXPECT_EQ(events[1].total, 3u);
  EXPECT_EQ(events[1].phase, "running");
  EXPECT_EQ(events[1].package_id, "canvas-1");
  // The exact start time cannot be known, so a lower bound is checked; zero or seconds since boot
  // would fall below it.
  EXPECT_GT(events[1].started_at, 1.7e9);
  EXPECT_FALSE(progress::get());
}

// A loaded canvas carries its node texts, so an unchanged node.json is not parsed again; one changed
// after the load, or while the run goes on, is what runs.
TEST(RuntimeExecute, ALoadedCanvasRunsTheNodeFilesAsTheRunReadsThem) {
  TempDir dir;
  const fs::path& root = dir.path();
  // The manifest names c, b, a and the edge makes b wait for a: c and a start ready, so the order
  // is c, a, b. Both file changes below depend on it.
  write_file(root / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"c","title":"T","graph":{"nodes":[)"
             R"({"id":"c","path":"nodes/c"},{"id":"b","path":"nodes/b"},{"id":"a","path":"nodes/a"}],)"
             R"("edges":[{"from":["a","out"],"to":["b","in"]}]},"entry_points":[{"port":"in"}]})");
  testing::write_node(root / "nodes", "a", testing::node_json("a", "[]", R"([{"port":"out"}])"));
  testing::write_node(root / "nodes", "b", testing::node_json("b", R"([{"port":"in"}])", "[]", R"(,"config":1)"));
  testing::write_node(root / "nodes", "c", testing::node_json("c", R"([{"port":"in"}])", "[]", R"(,"config":1)"));
  auto package = load_package(root);
  ASSERT_TRUE(package) << package.error();
  ASSERT_EQ(package->node_decls.size(), 3u);

  // c changes between the load and the run; b while a runs (the order is c, a, b).
  testing::write_node(root / "nodes", "c", testing::node_json("c", "[]", "[]", R"(,"config":2)"));
  std::vector<std::pair<std::string, Json>> calls;
  Runtime rt(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{
          {"a",
           [&](const Json&) {
             // b runs after a, so this text is on disk before the run gets to b.
             testing::write_node(root / "nodes", "b",
                                 testing::node_json("b", R"([{"port":"in"}])", "[]", R"(,"config":3)"));
             return Result<std::string>(R"({"out":"from-a"})");
           }}},
      &calls, nullptr));
  auto runs = rt.execute(root, *package, "in", "hello");
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(ids(*runs), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(json::compact(calls[0].second), R"({"_ctx":{"canvas":"c","node":"c"},"config":2})")
      << "c lost its entry port before the run, so the run does not feed it";
  EXPECT_EQ(json::compact(calls[1].second), R"({"_ctx":{"canvas":"c","node":"a"},"config":null})");
  // config 3 is from the text written while a ran. b also has the entry port `in`, and the edge
  // value wins over hello.
  EXPECT_EQ(json::compact(calls[2].second), R"({"_ctx":{"canvas":"c","node":"b"},"config":3,"in":"from-a"})");

  // Unchanged files give the loaded declarations; a file broken during the run ends it.
  testing::write_node(root / "nodes", "c", testing::node_json("c", R"([{"port":"in"}])", "[]", R"(,"config":1)"));
  testing::write_node(root / "nodes", "b", testing::node_json("b", R"([{"port":"in"}])", "[]", R"(,"config":1)"));
  calls.clear();
  Runtime again(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{{"c",
                                                     [&](const Json&) {
                                                       // c runs first, so b breaks after the run has begun
                                                       // and before its own turn.
                                                       write_file(root / "nodes" / "b" / "node.json", "{broken");
                                                       return Result<std::string>("{}");
                                                     }}},
      &calls, nullptr));
  runs = again.execute(root, *package, "in", "hello");
  ASSERT_FALSE(runs);
  // The parser's text comes without the file path here, unlike the parse errors of load_package.
  EXPECT_EQ(runs.error(), "key must be a string at line 1 column 2");
  // c and a had run before b was read, but the call returns the error and not their runs.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(json::compact(calls[0].second), R"({"_ctx":{"canvas":"c","node":"c"},"config":1,"in":"hello"})");
}

TEST(RuntimeExecute, WholeRunFailures) {
  {
    Canvas canvas({{"a", {}, {}, ""}}, {});
    fs::remove(canvas.dir.path() / "nodes" / "a" / "node.json");
    Runtime rt(std::make_unique<ScriptedRunner>(std::map<std::string, ScriptedRunner::Answer>{}, nullptr, nullptr));
    // Stands for the progress of some other run: if this failure cleared the slot, the check below
    // would notice.
    progress::set({"other", "x", "x", 1, 1, "running", 1.0});
    auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr);
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error(), "read " + (canvas.dir.path() / "nodes/a/node.json").string() +
                                ": No such file or directory (os error 2)");
    EXPECT_TRUE(progress::get()) << "seeding failures leave the slot alone";
    // The slot outlives the block, so it is emptied by hand before the next case.
    progress::clear();
  }
  {
    // node.json becomes unreadable while the loop runs: the run fails and the slot is emptied.
    Canvas canvas({{"a", {}, {}, ""}, {"b", {}, {}, ""}}, {});
    fs::path b = canvas.dir.path() / "nodes" / "b" / "node.json";
    Runtime rt(std::make_unique<ScriptedRunner>(
        std::map<std::string, ScriptedRunner::Answer>{{"a",
                                                       [&](const Json&) {
                                                         // a breaks the file of b, so the error turns up when
                                                         // the loop gets to b, after progress was already set
                                                         // for a.
                                                         write_file(b, "{broken");
                                                         return Result<std::string>("{}");
                                                       }}},
        nullptr, nullptr));
    auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr);
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error(), "key must be a string at line 1 column 2");
    EXPECT_FALSE(progress::get());
  }
}

TEST(RuntimeExecute, ACancelledRunStartsNoFurtherNode) {
  Canvas canvas({{"a", {}, {}, ""}, {"b", {}, {}, ""}, {"c", {}, {}, ""}}, {});
  auto token = std::make_shared<CancelToken>();
  bool stopped = false;
  std::vector<std::pair<std::string, Json>> calls;
  Runtime rt(std::make_unique<ScriptedRunner>(
      std::map<std::string, ScriptedRunner::Answer>{{"b",
                                                     [&](const Json&) {
                                                       // The node's stop function runs while it works.
                                                       auto reg = on_current_cancel([&] { stopped = true; });
                                                       // `reg` is still alive here, so cancel reaches its
                                                       // function and sets `stopped`.
                                                       token->cancel();
                                                       return Result<std::string>(err(kNodeCancelled));
                                                     }}},
      &calls, nullptr));
  {
    // The run finds the token through the calling thread, so the scope must be open before
    // execute; the braces end it ahead of the checks below.
    CancelScope scope(token);
    auto runs = rt.execute(canvas.dir.path(), canvas.package, "in", nullptr);
    // A cancelled run is a success with the nodes so far: a finished, b was stopped, c never
    // started.
    ASSERT_TRUE(runs);
    EXPECT_EQ(ids(*runs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*runs)[1].error, std::optional<std::string>(kNodeCancelled));
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(progress::get());
  EXPECT_FALSE(current_cancel()) << "the scope restores the thread's previous token";

  // Registered after the cancel: the stop function runs at once; a token nobody cancels runs none.
  int calls_after = 0;
  { auto reg = CancelToken::on_cancel(token, [&] { ++calls_after; }); }
  // The token was cancelled above, so registering called the function right away and the count
  // went from 0 to 1.
  EXPECT_EQ(calls_after, 1);
  auto quiet = std::make_shared<CancelToken>();
  { auto reg = CancelToken::on_cancel(quiet, [&] { ++calls_after; }); }
  // The registration ended with its braces, so this cancel finds nothing to call and the count
  // stays at 1.
  quiet->cancel();
  EXPECT_EQ(calls_after, 1) << "a registration that ended is never called";
}

TEST(RunningRuns, ACancelReachesEveryRunOfThePackageAndNoOther) {
  RunningRuns runs;
  {
    RunningRuns::Run p(runs, "p");
    auto token = current_cancel();
    ASSERT_TRUE(token) << "a listed run gets a token of its own";
    {
      RunningRuns::Run nested(runs, "p");  // a run inside a run shares its token
      EXPECT_EQ(current_cancel(), token);
      EXPECT_EQ(runs.count("p"), 2u);
    }
    EXPECT_EQ(runs.cancel("q"), 0u);
    EXPECT_FALSE(run_cancelled());
    // The nested run has ended, so one entry is left and the cancel reports 1; cancelling q
    // reported 0 and left this token alone.
    EXPECT_EQ(runs.cancel("p"), 1u);
    EXPECT_TRUE(run_cancelled());
  }
  // Leaving the block takes the run off the list and clears the thread's token.
  EXPECT_EQ(runs.count("p"), 0u);
  EXPECT_FALSE(current_cancel());

  // A run under a token the caller made current is stopped through that token.
  auto outer = std::make_shared<CancelToken>();
  CancelScope scope(outer);
  // With outer current, the run takes that token over and makes none of its own. It is declared
  // after the scope, so it ends first, while the scope is still open.
  RunningRuns::Run r(runs, "p");
  EXPECT_EQ(current_cancel(), outer);
  runs.cancel("p");
  EXPECT_TRUE(outer->cancelled());
}

TEST(Progress, JsonKeepsDeclaredKeyOrder) {
  // Sorted keys would put index first; this writer starts with package_id. The fraction .25 is
  // exact in binary, so it prints without rounding noise.
  progress::ProgressEvent e{"p", "n", "Label", 2, 3, "compiling", 1700000000.25};
  EXPECT_EQ(json::compact(progress::to_json(e)),
            R"({"package_id":"p","node_id":"n","node_label":"Label","index":2,"total":3,"phase":"compiling",)"
            R"("started_at":1700000000.25})");
}

}  // namespace
}  // namespace pexa::runtime
