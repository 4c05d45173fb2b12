// One run of a three-node canvas of signed containers (a C node with the WASI adapter, the JavaScript
// node, a component-text node) through the canvas runner and TarnelRunner:
//   cold        a new process with an empty disk cache (engine creation and compiles included);
//   warm_cache  a new process whose disk cache holds the three components;
//   warm_process  the same process again: the components are in the compiled-component map.
// The first two start this program again as a child (`--child CANVAS_DIR`), which reports the time of
// its one canvas run: the figure leaves process start and exit out; `whole_process_ms` is the mean time
// from the spawn to the child's exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/testing/temp_dir.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "process/process.hpp"
#include "runtime/package.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pexa;

std::string self_exe;

using pexa::testing::write_file;

// package/canvases/main with nodes n1 -> n2 -> n3.
fs::path make_canvas(const fs::path& root) {
  const fs::path fixtures = PEXA_FIXTURE_COMPONENTS;
  write_file(root / "qac.json", R"({"id":"bench","title":"B","version":"1.0.0"})");
  const std::pair<const char*, const char*> nodes[] = {
      {"n1", "step_node.wasm"}, {"n2", "js_node.wasm"}, {"n3", "echo.wasm"}};
  for (const auto& [id, wasm] : nodes) {
    const fs::path dir = root / "nodes" / id;
    write_file(
        dir / "node.json",
        std::string(R"({"id":")") + id + R"(","label":")" + id +
            R"(","kind":"local","position":[0,0],"code":"code.wasm",)"
            R"("inputs":[{"port":"in"},{"port":"text"}],"outputs":[{"port":"random"},{"port":"upper"}]})");
    write_file(dir / "code.wasm", "");  // the declared code file; the container beside it is what runs
    process::Options o;
    o.program = PEXA_SIGN_EXE;
    o.args = {"container", "--wasm", (fixtures / wasm).string(), "--node-id", id, "--out",
              (dir / "node.container.v1").string()};
    auto signed_ = process::run(o, {});
    if (!signed_ || signed_->status.code() != 0) std::abort();
  }
  const fs::path canvas = root / "canvases" / "main";
  write_file(
      canvas / "manifest.json",
      R"({"format":"quorvane-canvas/1","id":"bench_main","title":"Main","graph":{"nodes":[)"
      R"({"id":"n1","path":"nodes/n1"},{"id":"n2","path":"nodes/n2"},{"id":"n3","path":"nodes/n3"}],)"
      R"("edges":[{"from":["n1","random"],"to":["n2","text"]},{"from":["n2","upper"],"to":["n3","in"]}]},)"
      R"("entry_points":[{"port":"in"}]})");
  return canvas;
}

// One canvas run; aborts when a node failed, so that a broken setup never passes for a fast one.
std::chrono::nanoseconds run_canvas(const fs::path& canvas) {
  const auto start = std::chrono::steady_clock::now();
  auto package = runtime::load_package(canvas);
  if (!package) {
    std::fprintf(stderr, "load: %s\n", package.error().c_str());
    std::abort();
  }
  runtime::Runtime rt(std::make_unique<node_runtime::TarnelRunner>());
  auto runs = rt.execute(canvas, *package, "in", json::Json(1));
  const auto took = std::chrono::steady_clock::now() - start;
  if (!runs || runs->size() != 3) {
    std::fprintf(stderr, "run: %s\n", runs ? "not three node runs" : runs.error().c_str());
    std::abort();
  }
  for (const auto& r : *runs) {
    if (r.error) {
      std::fprintf(stderr, "%s: %s\n", r.node_id.c_str(), r.error->c_str());
      std::abort();
    }
  }
  return took;
}

struct Fixture {
  pexa::testing::TempDir tmp{"pexa-canvas-bench"};
  fs::path root = tmp.path();
  fs::path canvas = make_canvas(root / "pkg");
};

double whole_process_s = 0;  // summed over the child runs of one benchmark

// A child process's canvas run under `home` as QUORVANE_DESK_HOME, in seconds.
double child_run(const fs::path& canvas, const fs::path& home) {
  const auto spawned = std::chrono::steady_clock::now();
  process::Options o;
  o.program = self_exe;
  o.args = {"--child", canvas.string()};
  o.env = process::environment_with({{"QUORVANE_DESK_HOME", home.string()}});
  auto r = process::run(o, {});
  long long ns = -1;
  if (!r || r->status.code() != 0 || std::sscanf(r->out.c_str(), "%lld", &ns) != 1 || ns < 0) {
    std::fprintf(stderr, "child run failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    std::abort();
  }
  whole_process_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
  return static_cast<double>(ns) / 1e9;
}

void report_whole_process(benchmark::State& state) {
  state.counters["whole_process_ms"] = whole_process_s * 1e3 / static_cast<double>(state.iterations());
  whole_process_s = 0;
}

void BM_CanvasCold(benchmark::State& state) {
  Fixture f;
  int i = 0;
  for (auto _ : state) {
    const fs::path home = f.root / ("cold-" + std::to_string(i++));  // empty every time
    state.SetIterationTime(child_run(f.canvas, home));
  }
  report_whole_process(state);
}
BENCHMARK(BM_CanvasCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CanvasWarmCache(benchmark::State& state) {
  Fixture f;
  const fs::path home = f.root / "home";
  (void)child_run(f.canvas, home);  // fills the disk cache
  whole_process_s = 0;
  for (auto _ : state) state.SetIterationTime(child_run(f.canvas, home));
  report_whole_process(state);
}
BENCHMARK(BM_CanvasWarmCache)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CanvasWarmProcess(benchmark::State& state) {
  Fixture f;
  ::setenv("QUORVANE_DESK_HOME", (f.root / "home").c_str(), 1);
  (void)run_canvas(f.canvas);
  for (auto _ : state) benchmark::DoNotOptimize(run_canvas(f.canvas));
}
BENCHMARK(BM_CanvasWarmProcess)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pexa::logging::init();  // log lines to standard error: standard output carries the child's figure
  self_exe = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::string(argv[1]) == "--child") {
    std::printf("%lld\n", static_cast<long long>(run_canvas(argv[2]).count()));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
