// Runner overhead per node: a 10,000-node chain run with a runner that does nothing.
#include <benchmark/benchmark.h>

#include "../tests/canvas_fixture.hpp"
#include "runtime/runtime.hpp"

namespace pexa::runtime {
namespace {

// Its fixed output carries the port name `out` that each edge leaves from, so a value travels down
// the whole chain. The code path is ignored; the file `c` is not created.
class NoopRunner : public NodeCodeRunner {
 public:
  Result<std::string> run(const std::filesystem::path&, const std::string&) override {
    return std::string(R"({"out":1})");
  }
};

// The package is built by hand rather than by load_package, so node_decls stays empty and execute
// has no earlier text to compare with.
void BM_ExecuteChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testing::TempDir dir;
  CanvasPackage package{"quorvane-canvas/1", "bench", "Bench", std::nullopt, {}, {}, {}};
  for (int i = 0; i < n; ++i) {
    std::string id = "n" + std::to_string(i);
    testing::write_file(dir.path() / "nodes" / id / "node.json",
                        R"({"id":")" + id + R"(","label":"x","kind":"local","position":[0,0],"code":"c",)"
                        R"("inputs":[{"port":"in"}],"outputs":[{"port":"out"}]})");
    package.graph.nodes.push_back(NodeRef{id, "nodes/" + id, std::nullopt, false});
    // With i = 3 this adds n2.out to n3.in; n0 alone has no incoming edge and starts the chain.
    if (i > 0) package.graph.edges.push_back(EdgeDecl{{"n" + std::to_string(i - 1), "out"}, {id, "in"}});
  }
  Runtime rt(std::make_unique<NoopRunner>());
  for (auto _ : state) {
    auto runs = rt.execute(dir.path(), package, "in", 1);
    if (!runs || runs->size() != static_cast<std::size_t>(n)) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(runs);
  }
  // Inverting the rate gives time per node: 10,000 nodes in 500 ms read as 50 microseconds.
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExecuteChain)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pexa::runtime
