// The user-interface API under load: GET /api/ui/qacs and GET .../stats of the real daemon with 500
// installed packages, and one chat append (what a run adds to its session) to a session of 1,000
// messages, alone in its folder or beside 1,000 other sessions.
#include <benchmark/benchmark.h>

#include <string>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "daemon/chat_store.hpp"
#include "daemon/package_views.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using pexa::json::Json;
using pexa::testing::TempDir;
using pexa::testing::write_file;

// Sets the size of the generated catalog and also the checks on it: the smallest HTTP list answer
// accepted and the exact count of the in-process list both follow from it.
constexpr int kPackages = 500;

// Each folder name equals the id in its qac.json. The hash and signature are filler of 64 and 88
// characters, there to give the manifests a realistic size.
void write_packages(const fs::path& desk) {
  for (int i = 0; i < kPackages; ++i) {
    const std::string id = "pkg_" + std::to_string(i);
    const fs::path pkg = desk / id;
    write_file(pkg / "qac.json",
               R"({"id":")" + id + R"(","title":"Пакет )" + std::to_string(i) + R"(","version":"1.0.)" +
                   std::to_string(i) + R"(","integrity":{"algorithm":"sha256","content_hash":")" +
                   std::string(64, 'a') + R"(","signature":")" + std::string(88, 'b') + R"("}})");
    write_file(pkg / "icon.png", "PNG");
    for (const char* canvas : {"default", "review"})
      write_file(pkg / "canvases" / canvas / "manifest.json", R"({"format":"quorvane-canvas/1"})");
  }
}

// A statistics file as a busy package has it: three canvases with full logs and a year of days.
std::string busy_stats() {
  Json stats = Json::object();
  for (const char* canvas : {"default", "review", "draft"}) {
    Json log = Json::array();
    for (int i = 0; i < 50; ++i)
      log.push_back(
          {{"at", 1772755198 + i}, {"nodes", 3}, {"errors", 0}, {"tokens_in", 120}, {"tokens_out", 80}});
    // The totals agree with the log entries: 900 runs of 3 nodes give 2700, 900 x 120 tokens give
    // 108000 and 900 x 80 give 72000. The log itself holds just 50 runs.
    stats[canvas] = {{"runs", 900},
                     {"nodes_total", 2700},
                     {"errors_total", 4},
                     {"last_run_at", 1772755248},
                     {"tokens_in_total", 108000},
                     {"tokens_out_total", 72000},
                     {"log", log}};
  }
  for (int d = 0; d < 365; ++d) {
    char day[16];
    // Months of 28 days keep each date valid: d = 100 gives month 100 / 28 + 1 = 4 and day 100 %
    // 28 + 1 = 17, so 2025-04-17. The % 12 keeps the month within 1 to 12 once d reaches 336,
    // where the keys start again at 2025-01-01.
    std::snprintf(day, sizeof day, "2025-%02d-%02d", d / 28 % 12 + 1, d % 28 + 1);
    stats["daily"][day] = {{"runs", 3}, {"nodes", 9}, {"errors", 0}, {"tokens_in", 360}, {"tokens_out", 240}};
  }
  return pexa::json::pretty(stats);
}

// The daemon on a catalog of 500 packages (two canvases and an icon each) in a folder of its own.
class Daemon {
 public:
  // The catalog, configuration and statistics are on disk before the daemon is spawned. A failed
  // spawn or an output that ends early returns with port_ still 0, which callers must check.
  Daemon() {
    write_packages(dir_.path() / "desk");
    write_file(dir_.path() / "data" / "config.json", R"({"port":0})");
    // Just pkg_0 gets statistics, so the stats benchmark has to ask for that package.
    write_file(dir_.path() / "data" / "stats" / "pkg_0.json", busy_stats());
    fs::create_directories(dir_.path() / "home");

    pexa::process::Options o;
    o.program = std::string(PEXA_BINARY_DIR) + "/bin/pexa-server";
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir_.path() / "home").string(),
                                     "PEXA_APP_DATA=" + (dir_.path() / "data").string(),
                                     "QUORVANE_DESK_HOME=" + (dir_.path() / "desk").string()};
    o.out = pexa::process::Stream::pipe();
    o.contain = true;
    auto child = pexa::process::spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    std::string out;
    // Reads up to a full line, since one read may end in the middle of the port number.
    while (out.find('\n') == std::string::npos)
      if (pexa::testing::read_some(child_.stdout_fd(), out, 20000) <= 0) return;
    // The port is what follows the last colon: output ending in ":43127" and a newline gives
    // 43127, as stoi stops at the newline.
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
  }
  std::uint16_t port() const { return port_; }

 private:
  // Declared before child_, so it is destroyed after it and the folder outlasts the process
  // handle.
  TempDir dir_{"pexa-ui-bench"};
  pexa::process::Child child_;
  std::uint16_t port_ = 0;
};

// Starting the daemon and writing its 500 packages happen before the timed loop. min_size guards
// against timing a short answer that still has status 200.
void get_loop(benchmark::State& state, const std::string& target, std::size_t min_size) {
  Daemon daemon;
  if (daemon.port() == 0) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  pexa::testing::Connection c(daemon.port());
  const std::string raw =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) + "\r\n\r\n";
  for (auto _ : state) {
    auto a = c.exchange(raw);
    if (a.status != 200 || a.body().size() < min_size) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(a);
  }
  // kIsRate divides the iteration count by the elapsed time, which is wall time here because both
  // callers register with UseRealTime.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor is 50 x 500 = 25000 bytes, so an empty or badly cut list stops the benchmark.
void BM_ListPackages(benchmark::State& state) { get_loop(state, "/api/ui/qacs", 50 * kPackages); }
// The work is done in another process, so this process's CPU time would miss it; wall time counts
// it.
BENCHMARK(BM_ListPackages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same list without HTTP: the daemon's own work per request.
void BM_ListPackagesInProcess(benchmark::State& state) {
  TempDir dir{"pexa-ui-bench"};
  write_packages(dir.path());
  for (auto _ : state) {
    Json list = pexa::daemon::package_list(dir.path());
    if (list.size() != kPackages) {
      state.SkipWithError("unexpected list");
      break;
    }
    // Serializing is timed too, as part of the cost of an answer.
    benchmark::DoNotOptimize(pexa::json::compact(list));
  }
}
BENCHMARK(BM_ListPackagesInProcess)->Unit(benchmark::kMillisecond);

void BM_PackageStats(benchmark::State& state) { get_loop(state, "/api/ui/qacs/pkg_0/stats", 10000); }
BENCHMARK(BM_PackageStats)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One append to a session of 1,000 messages; range(0) other sessions of 1,000 messages share its folder.
void BM_ChatAppend(benchmark::State& state) {
  TempDir dir{"pexa-chat-bench"};
  const pexa::daemon::ChatStore store(dir.path());
  pexa::daemon::ChatSession s;
  s.title = "Новый чат";
  s.created = s.updated = 1772755198;
  for (int i = 0; i < 1000; ++i)
    s.messages.push_back({i % 2 ? "assistant" : "user",
                          "Сообщение номер " + std::to_string(i) + " о погоде и планах", 1772755198});
  fs::create_directories(store.session_dir("pkg", "default").value());
  // The same 1,000 messages are written under each id; with range(0) = 0 the measured session is
  // alone.
  for (int i = 0; i < state.range(0); ++i) {
    s.id = "other-" + std::to_string(i);
    (void)store.write("pkg", "default", s);
  }
  s.id = "s1772755198-1-1";
  (void)store.write("pkg", "default", s);
  for (auto _ : state) {
    if (!store.append("pkg", "default", s.id, "user", "ещё одно сообщение")) {
      state.SkipWithError("append failed");
      break;
    }
  }
}
// Each append lengthens the session, so the count is fixed: both cases grow from 1,000 to 1,200
// messages, whatever the speed of the machine.
BENCHMARK(BM_ChatAppend)->Arg(0)->Arg(1000)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
