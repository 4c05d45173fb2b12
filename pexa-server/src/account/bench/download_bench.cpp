// A marketplace download of 256 MiB from the fake account server on loopback: throughput and the
// process's peak memory (the body streams through one buffer into the file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "account/client.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

extern char** environ;

namespace {

using namespace pexa;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 256ull * 1024 * 1024;

// The fake server as a child process, with the package file served to a signed-in account.
struct Fixture {
  pexa::testing::TempDir tmp{"pexa-bench-download"};
  pid_t pid = -1;
  std::string base;
  std::unique_ptr<account::Client> client;

  Fixture() {
    fs::path file = tmp.path() / "p.qac";
    {
      std::ofstream out(file, std::ios::binary);
      std::mt19937_64 rng(1);
      std::string chunk(1 << 20, '\0');
      for (std::uint64_t done = 0; done < kSize; done += chunk.size()) {
        for (char& c : chunk) c = static_cast<char>(rng());
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    fs::path state = tmp.path() / "state.json";
    std::ofstream(state) << R"({"users":{"u@example.com":{"entitlements":["p"]}},"files":{"p":{"path":")"
                         << file.string() << R"("}}})";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string node = "node", script = std::string(PEXA_SOURCE_DIR) + "/tests/fakes/account-server.cjs";
    std::string flag = "--state", st = state.string();
    char* argv[] = {node.data(), script.data(), flag.data(), st.data(), nullptr};
    if (::posix_spawnp(&pid, "node", &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    while (text.find('\n') == std::string::npos && pexa::testing::read_some(out[0], text, 30000) > 0) {
    }
    ::close(out[0]);
    if (text.find('\n') == std::string::npos) return;
    base = "http://127.0.0.1:" + std::to_string(std::stoi(text));
    client = std::make_unique<account::Client>(account::ClientConfig{
        .base = [this] { return base; },
        .token_dir = [this]() -> Result<fs::path> { return tmp.path() / "data"; },
        .log = [](std::string_view) {},
    });
    // A token the fake knows: ask it for one.
    auto t = account::fetch_text(
        account::FetchRequest("POST", base + "/__control/tokens", std::chrono::seconds(10))
            .json_body(R"({"email":"u@example.com"})"));
    auto v = t && t->body ? json::parse(*t->body) : Result<json::Json>(err("no answer"));
    if (v) (void)client->store_tokens((*v)["access"].get<std::string>(), (*v)["refresh"].get<std::string>());
  }
  ~Fixture() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_Download256MiB(benchmark::State& state) {
  static Fixture f;
  if (!f.client) {
    state.SkipWithError("the fake account server did not start");
    return;
  }
  for (auto _ : state) {
    auto got = f.client->market_download("p", f.tmp.path() / "data");
    if (!got) state.SkipWithError(got.error().c_str());
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
