// The daemon's resident memory over 100,000 warm canvas runs: a canvas of one signed echo node run by
// POST /api/tool/run_canvas over one keep-alive connection. Counters: the daemon's resident memory after
// the first run, after 1,000 and after every 10,000 runs (MiB), its growth from run 1,000 to the end and the
// most it grew beyond run 1,000 at any of those points, and the time per run. MALLOC_ARENA_MAX and
// GLIBC_TUNABLES are passed on to the daemon; PEXA_BENCH_SERVER names another pexa-server to start instead
// (one that trusts this build's container key, for builds compared side by side).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../../http/tests/raw_client.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using pexa::testing::TempDir;
using pexa::testing::write_file;

constexpr int kRuns = 100000;

// Package "bench" with one canvas ("default") of the echo node, signed with the build's development key.
bool write_package(const fs::path& desk) {
  const fs::path pkg = desk / "bench";
  write_file(pkg / "qac.json", R"({"id":"bench","title":"Bench","version":"1.0.0"})");
  write_file(pkg / "nodes/echo/node.json",
             R"({"id":"echo","label":"Echo","kind":"local","position":[0,0],"code":"node.wasm",)"
             R"("inputs":[{"port":"in"}],"outputs":[{"port":"out"}],"config":{}})");
  write_file(pkg / "nodes/echo/node.wasm", "");
  pexa::process::Options o;
  o.program = PEXA_SIGN_EXE;
  o.args = {"container", "--wasm", std::string(PEXA_FIXTURE_COMPONENTS) + "/echo.wasm", "--node-id",
            "echo",      "--out",  (pkg / "nodes/echo/node.container.v1").string()};
  auto signed_ = pexa::process::run(o, {});
  if (!signed_ || signed_->status.code() != 0) return false;
  write_file(pkg / "canvases/default/manifest.json",
             R"({"format":"quorvane-canvas/1","id":"bench_default","title":"Bench","graph":{"nodes":[)"
             R"({"id":"echo","path":"nodes/echo"}],"edges":[]},"entry_points":[{"port":"in"}]})");
  return true;
}

void BM_DaemonResidentMemoryOverWarmRuns(benchmark::State& state) {
  TempDir dir{"pexa-runs-bench"};
  if (!write_package(dir.path() / "desk")) {
    state.SkipWithError("signing the echo node failed");
    return;
  }
  write_file(dir.path() / "data" / "config.json", R"({"port":0})");
  fs::create_directories(dir.path() / "home");
  pexa::process::Options o;
  const char* other = std::getenv("PEXA_BENCH_SERVER");
  o.program = other && *other ? std::string(other) : std::string(PEXA_BINARY_DIR) + "/bin/pexa-server";
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string(),
                                   "PEXA_APP_DATA=" + (dir.path() / "data").string(),
                                   "QUORVANE_DESK_HOME=" + (dir.path() / "desk").string()};
  for (const char* passed : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES"})  // to try allocator settings
    if (const char* v = std::getenv(passed)) o.env->push_back(std::string(passed) + "=" + v);
  o.out = pexa::process::Stream::pipe();
  auto child = pexa::process::spawn(o);
  if (!child) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  std::string out;
  while (out.find('\n') == std::string::npos)
    if (pexa::testing::read_some(child->stdout_fd(), out, 20000) <= 0) {
      state.SkipWithError("the daemon did not say its port");
      return;
    }
  const auto port = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
  const std::string body = R"({"qac_id":"bench","canvas":"default","message":"hello from the benchmark"})";
  const std::string raw =
      "POST /api/tool/run_canvas HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  pexa::testing::Connection c(port, std::chrono::seconds(60));
  int runs = 0;
  double at_1000 = 0, most = 0, last = 0;
  for (auto _ : state) {
    auto a = c.exchange(raw);
    if (a.status != 200 || a.body().find("hello from the benchmark") == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + a.body()).c_str());
      break;
    }
    ++runs;
    if (runs == 1 || runs == 1000 || runs % 10000 == 0) {
      state.PauseTiming();
      last = static_cast<double>(pexa::testing::resident_kib(child->pid())) / 1024.0;
      state.counters["rss_mib_after_" + std::to_string(runs)] = last;
      if (runs == 1000) at_1000 = last;
      if (runs > 1000) most = std::max(most, last - at_1000);
      state.ResumeTiming();
    }
  }
  if (runs > 1000) {
    state.counters["growth_mib_1000_to_end"] = last - at_1000;
    state.counters["most_growth_mib_after_1000"] = most;
  }
}
BENCHMARK(BM_DaemonResidentMemoryOverWarmRuns)
    ->Iterations(kRuns)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
