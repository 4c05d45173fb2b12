// Round trips of tools/call run_canvas over stdio to the real program: the demo canvas (two signed C
// nodes), its components compiled by a first call, beside ping to the same kind of child in the same run.
// Counters: the median, lowest and highest single round trip in microseconds.
// PEXA_BENCH_SERVER names another pexa-server to start instead, for builds compared side by side; it must
// trust this build's container key (a copy of this build folder's server made before a change does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/mcp_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using pexa::mcp::testing::McpChild;
using pexa::mcp::testing::TempDir;

fs::path server() {
  const char* other = std::getenv("PEXA_BENCH_SERVER");
  return other && *other ? fs::path(other) : pexa::mcp::testing::server_binary();
}

// Times each exchange of `request` for its reply line; false when a reply lacks `expect`.
void time_calls(benchmark::State& state, McpChild& child, const std::string& request, const std::string& expect) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    child.send(request);
    auto reply = child.read_line();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!reply || reply->find(expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.value_or("(none)")).c_str());
      return;
    }
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["min_us"] = us.front();
  state.counters["max_us"] = us.back();
}

void BM_StdioRunCanvasDemo(benchmark::State& state) {
  TempDir tmp;
  std::error_code ec;
  fs::create_directories(tmp.path() / "root", ec);
  fs::copy(fs::path(PEXA_DEMO_CATALOG) / "quorvane-demo", tmp.path() / "root" / "quorvane-demo",
           fs::copy_options::recursive, ec);
  if (ec) {
    state.SkipWithError(("the demo catalog cannot be copied: " + ec.message()).c_str());
    return;
  }
  McpChild child(tmp.path() / "root", {}, server());
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_canvas",)"
      R"("arguments":{"qac_id":"quorvane-demo","canvas":"default","message":"Мир"}}})"
      "\n";
  // The answer of the second node, escaped inside the result text.
  const std::string expect = R"(\"reply\":\"Ответ: Привет, Мир\")";
  child.send(request);  // compiles both components
  if (auto first = child.read_line(); !first || first->find(expect) == std::string::npos) {
    state.SkipWithError(("the first run failed: " + first.value_or("(none)")).c_str());
    return;
  }
  time_calls(state, child, request, expect);
  child.close_input();
  child.wait();
}
BENCHMARK(BM_StdioRunCanvasDemo)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StdioPingBeside(benchmark::State& state) {
  TempDir tmp;
  McpChild child(tmp.path(), {}, server());
  time_calls(state, child, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", "\"result\"");
  child.close_input();
  child.wait();
}
BENCHMARK(BM_StdioPingBeside)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
