// The daemon's resident memory over warm canvas runs: a canvas of one signed echo node run by
// POST /api/tool/run_canvas. MALLOC_ARENA_MAX and GLIBC_TUNABLES are passed on to the daemon;
// PEXA_BENCH_SERVER names another pexa-server to start instead (one that trusts this build's container
// key, for builds compared side by side).
//
// BM_DaemonResidentMemoryOverWarmRuns: 100,000 runs back to back over one keep-alive connection.
// Counters: resident memory after the first run, after 1,000 and after every 10,000 runs (MiB), its
// growth from run 1,000 to the end beside the 1,000-run anchor, the most it grew beyond run 1,000 at
// any of those points, and the time per run.
//
// BM_DaemonResidentMemoryAfterBursts: eight clients at once, each on its own connection, run bursts of
// 250 runs; after each burst all wait 1.5 s. Counters: resident memory at the end of the first burst,
// after each wait, and the last wait's figure beside the first one's; the median time of a run and of
// each client's first run after a wait (bursts after the first).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A daemon serving the package above, from a folder of its own.
struct Daemon {
  TempDir dir{"pexa-runs-bench"};
  std::optional<pexa::process::Child> child;
  std::uint16_t port = 0;
  std::string request;  // one run of the canvas

  // The reason it could not start, or empty.
  std::string start() {
    if (!write_package(dir.path() / "desk")) return "signing the echo node failed";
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
    auto spawned = pexa::process::spawn(o);
    if (!spawned) return "the daemon did not start";
    child.emplace(std::move(*spawned));
    std::string out;
    while (out.find('\n') == std::string::npos)
      if (pexa::testing::read_some(child->stdout_fd(), out, 20000) <= 0)
        return "the daemon did not say its port";
    port = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
    const std::string body = R"({"qac_id":"bench","canvas":"default","message":"hello from the benchmark"})";
    request = "POST /api/tool/run_canvas HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    return {};
  }

  double resident_mib() const {
    return static_cast<double>(pexa::testing::resident_kib(child->pid())) / 1024.0;
  }

  // One run on `c`: the answer's body if it is not the echo's.
  std::optional<std::string> run(pexa::testing::Connection& c) const {
    auto a = c.exchange(request);
    if (a.status != 200 || a.body().find("hello from the benchmark") == std::string::npos) return a.body();
    return std::nullopt;
  }
};

void BM_DaemonResidentMemoryOverWarmRuns(benchmark::State& state) {
  Daemon d;
  if (auto failed = d.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  pexa::testing::Connection c(d.port, std::chrono::seconds(60));
  int runs = 0;
  double at_1000 = 0, most = 0, last = 0;
  for (auto _ : state) {
    if (auto wrong = d.run(c)) {
      state.SkipWithError(("unexpected answer: " + *wrong).c_str());
      break;
    }
    ++runs;
    if (runs == 1 || runs == 1000 || runs % 10000 == 0) {
      state.PauseTiming();
      last = d.resident_mib();
      state.counters["rss_mib_after_" + std::to_string(runs)] = last;
      if (runs == 1000) at_1000 = last;
      if (runs > 1000) most = std::max(most, last - at_1000);
      state.ResumeTiming();
    }
  }
  if (runs > 1000) {
    state.counters["growth_mib_1000_to_end"] = last - at_1000;  // beside rss_mib_after_1000
    state.counters["most_growth_mib_after_1000"] = most;
  }
}
BENCHMARK(BM_DaemonResidentMemoryOverWarmRuns)
    ->Iterations(kRuns)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

constexpr int kClients = 8;
constexpr int kBursts = 10;
constexpr int kRunsPerBurst = 250;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_DaemonResidentMemoryAfterBursts(benchmark::State& state) {
  Daemon d;
  if (auto failed = d.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  std::vector<std::unique_ptr<pexa::testing::Connection>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<pexa::testing::Connection>(d.port, std::chrono::seconds(60)));
  std::atomic<bool> failed{false};
  double first_wait = 0, last_wait = 0;
  std::vector<double> run_us, first_run_us;  // after the first burst
  for (auto _ : state) {
    for (int burst = 1; burst <= kBursts && !failed; ++burst) {
      std::vector<std::vector<double>> times(kClients);
      std::vector<std::thread> threads;
      for (int k = 0; k < kClients; ++k)
        threads.emplace_back([&, k] {
          for (int i = 0; i < kRunsPerBurst && !failed; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (d.run(*clients[k])) failed = true;
            times[k].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
        });
      for (auto& t : threads) t.join();
      if (burst > 1)
        for (const auto& t : times) {
          if (!t.empty()) first_run_us.push_back(t.front());
          run_us.insert(run_us.end(), t.begin(), t.end());
        }
      if (burst == 1) state.counters["rss_mib_end_of_burst_1"] = d.resident_mib();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      last_wait = d.resident_mib();
      if (burst == 1) first_wait = last_wait;
      state.counters["rss_mib_after_wait_" + std::to_string(burst)] = last_wait;
    }
  }
  if (failed) {
    state.SkipWithError("a run gave an unexpected answer");
    return;
  }
  state.counters["growth_mib_wait_1_to_last"] = last_wait - first_wait;
  state.counters["run_us_median"] = median(run_us);
  state.counters["first_run_after_wait_us_median"] = median(first_run_us);
}
BENCHMARK(BM_DaemonResidentMemoryAfterBursts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
