// Warm node runs: a new store, a linker with WASI and the node world, instantiation and one `run`, with the
// component already compiled. Reference: creating the store alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "node_runtime/node_world.hpp"
#include "node_runtime/wasi/wasi.hpp"

namespace {

using namespace pexa;
namespace cm = pexa::wasm::component;

cm::CompiledComponentRef compiled(const std::string& name) {
  std::ifstream in(std::string(PEXA_FIXTURE_COMPONENTS) + "/" + name + ".wasm", std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto c = cm::CompiledComponent::compile(bytes);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

struct Host : node_runtime::NodeHost {
  Result<std::string> read(std::string p) override { return p; }
  Result<std::string> write(std::string, std::string c) override { return c; }
  Result<std::vector<std::string>> list_dir(std::string p) override { return std::vector<std::string>{p}; }
  bool exists(std::string) override { return true; }
  Result<std::pair<uint32_t, std::string>> request(std::string, std::string u, node_runtime::Headers,
                                                   std::optional<std::string>) override {
    return std::pair<uint32_t, std::string>{200, u};
  }
  Result<node_runtime::ExecResult> exec_run(std::vector<std::string>, std::string, uint32_t, uint32_t,
                                            uint32_t) override {
    return node_runtime::ExecResult{};
  }
};

void BM_StoreOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pexa::wasm::Store::create());
}
BENCHMARK(BM_StoreOnly)->Unit(benchmark::kMicrosecond);

// Time is wall time; "CPU" is the whole process's CPU per run (V8's worker threads included), so the two
// columns compare directly. `median_us` is the median wall time of a single run.
void WarmRun(benchmark::State& state, const char* name) {
  auto pre = node_runtime::NodeWorldPre::create(compiled(name));
  Host host;
  const std::string input = R"({"message":"hello from the benchmark"})";
  std::vector<double> times;
  times.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto store = pexa::wasm::Store::create();
    node_runtime::wasi::WasiCtx wasi;
    cm::Linker linker;
    node_runtime::wasi::add_to_linker(linker, wasi);
    (void)node_runtime::NodeWorld::add_to_linker(linker, [&]() -> node_runtime::NodeHost& { return host; });
    auto w = pre->instantiate(*store, linker);
    if (!w) {
      state.SkipWithError(w.error().text.c_str());
      return;
    }
    auto out = w->run(input);
    if (!out) {
      state.SkipWithError(out.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (times.empty()) return;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  state.counters["median_us"] = times[times.size() / 2];
}
void WarmRunArgs(benchmark::internal::Benchmark* b) { b->UseRealTime()->MeasureProcessCPUTime(); }
BENCHMARK_CAPTURE(WarmRun, echo_wat, "echo")->Apply(WarmRunArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WarmRun, host_calls_c, "host_calls")->Apply(WarmRunArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WarmRun, host_calls_c_wasi_adapter, "host_calls_wasi")
    ->Apply(WarmRunArgs)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WarmRun, js_node, "js_node")->Apply(WarmRunArgs)->Unit(benchmark::kMillisecond);

// Defining the whole WASI host set in a fresh linker (a component defines only what it imports).
void WasiLinkAll(benchmark::State& state) {
  for (auto _ : state) {
    node_runtime::wasi::WasiCtx wasi;
    cm::Linker linker;
    node_runtime::wasi::add_to_linker(linker, wasi);
    for (const auto& i : node_runtime::wasi::host_set())
      benchmark::DoNotOptimize(linker.resolve(i.name + "@0.2.12", nullptr));
  }
}
BENCHMARK(WasiLinkAll)->Unit(benchmark::kMicrosecond);

// One instance, many calls: the cost of crossing the boundary with a string of the given size
// (lowered into the guest, lifted back, post-return).
void EchoCall(benchmark::State& state) {
  auto pre = node_runtime::NodeWorldPre::create(compiled("echo"));
  Host host;
  auto store = pexa::wasm::Store::create();
  cm::Linker linker;
  (void)node_runtime::NodeWorld::add_to_linker(linker, [&]() -> node_runtime::NodeHost& { return host; });
  auto w = pre->instantiate(*store, linker);
  if (!w) {
    state.SkipWithError(w.error().text.c_str());
    return;
  }
  const std::string input(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto out = w->run(input);
    if (!out) {
      state.SkipWithError(out.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(EchoCall)->Arg(16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
