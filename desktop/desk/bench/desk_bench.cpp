// What a page of the window waits for: a file of the front end decompressed from the asset table for
// each request of the custom scheme, and one native command's trip through the dispatcher and a worker
// thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "desk/assets.hpp"
#include "desk/commands.hpp"

namespace pexa::desk {
namespace {

// Every file of the launcher page, as the web view asks for them at load.
void BM_LoadPage(benchmark::State& state) {
  if (asset_table().empty()) {
    state.SkipWithError("the front end is not built into this program");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const AssetBlob& blob : asset_table()) {
      auto asset = load_asset(blob.path);
      bytes += asset->bytes.size();
      benchmark::DoNotOptimize(asset);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadPage)->Unit(benchmark::kMicrosecond);

// The script alone, whose stream compresses well.
void BM_LoadScript(benchmark::State& state) {
  std::string_view script;
  for (const AssetBlob& blob : asset_table())
    if (blob.path.size() > 3 && blob.path.substr(blob.path.size() - 3) == ".js") script = blob.path;
  if (script.empty()) {
    state.SkipWithError("the front end is not built into this program");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = load_asset(script);
    bytes = asset->bytes.size();
    benchmark::DoNotOptimize(asset);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadScript)->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTrip(benchmark::State& state) {
  pexa::testing::TempDir d("pexa-desk-bench");
  Variant variant;
  Locations where = Locations::under(d.path(), variant);
  std::filesystem::create_directories(where.data_root);
  std::ofstream(where.data_root / "config.json") << R"({"port":50106})";
  DeskOptions options;
  options.account_base = [] { return std::string("http://127.0.0.1:9"); };
  Desk desk(where, variant, Platform{}, std::move(options));
  for (auto _ : state) {
    auto port = call(desk, "get_current_port");
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pexa::desk
