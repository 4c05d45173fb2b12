// Round trips of tools/call list_qacs over stdio to the real program, with 200 installed packages.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/mcp_test_util.hpp"

namespace {

using pexa::mcp::testing::McpChild;
using pexa::mcp::testing::TempDir;

// Gives each package nine small files: qac.json, three canvas manifests, AGENT.md and four
// node.json, so 200 packages make 1800 files. Numbering starts at pkg_0, the id the reply check
// looks for.
void write_catalog(const TempDir& tmp, int packages) {
  for (int i = 0; i < packages; ++i) {
    std::string id = "pkg_" + std::to_string(i);
    tmp.write("root/" + id + "/qac.json",
              R"({"id":")" + id + R"(","title":"Package )" + std::to_string(i) + R"(","version":"1.0.0"})");
    for (const char* canvas : {"default", "review", "draft"})
      tmp.write("root/" + id + "/canvases/" + canvas + "/manifest.json", "{}");
    tmp.write("root/" + id + "/docs/AGENT.md", "agent");
    for (int n = 0; n < 4; ++n) tmp.write("root/" + id + "/nodes/n" + std::to_string(n) + "/node.json", "{}");
  }
}

void BM_StdioListQacs(benchmark::State& state) {
  TempDir tmp;
  write_catalog(tmp, static_cast<int>(state.range(0)));
  // The catalog is complete before the child starts, and both steps stay outside the timed loop.
  McpChild child(tmp.path() / "root");
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_qacs"}})"
      "\n";
  for (auto _ : state) {
    child.send(request);
    auto reply = child.read_line();
    // An error reply lacks this text, so it ends the run instead of being timed as a fast answer.
    // Ids such as pkg_10 do not contain pkg_0.
    if (!reply || reply->find("pkg_0") == std::string::npos) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  // With UseRealTime the rate divides by wall time; this process's CPU time would miss the work
  // done in the child.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  child.close_input();
  child.wait();
}
BENCHMARK(BM_StdioListQacs)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdioPing(benchmark::State& state) {
  TempDir tmp;
  McpChild child(tmp.path());
  const std::string request = "{\"id\":1,\"method\":\"ping\"}\n";
  for (auto _ : state) {
    child.send(request);
    benchmark::DoNotOptimize(child.read_line());
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Closing the input comes before wait, since a child still reading requests would have no reason
  // to exit.
  child.close_input();
  child.wait();
}
BENCHMARK(BM_StdioPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
