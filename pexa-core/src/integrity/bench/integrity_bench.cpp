// verify_qac of a package with 1,000 files (1 to 16 KiB each, in 20 folders).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/testing/temp_dir.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"

namespace {

using namespace pexa;
namespace fs = std::filesystem;

// A signed package on disk, built once in the constructor. The folder is declared before the path
// taken from it, since members are initialised in that order.
struct Package {
  pexa::testing::TempDir tmp{"pexa-bench-qac"};
  fs::path root = tmp.path();
  crypto::SigningKey author = crypto::SigningKey::generate();
  std::uint64_t bytes = 0;

  Package() {
    // The fixed seed gives the same sizes and contents on each run, so timings stay comparable.
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; ++i) {
      fs::path p = root / ("dir" + std::to_string(i % 20)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(p.parent_path());
      // 1024 plus 0 to 15359, so 1,024 to 16,383 bytes.
      std::string data(1024 + rng() % (15 * 1024), '\0');
      for (char& c : data) c = static_cast<char>('a' + rng() % 26);
      std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      bytes += data.size();
    }
    json::Json m = {{"id", "bench"}, {"version", "1.0.0"}, {"title", "Bench"}};
    // sign_message reads the manifest from disk, so it is written unsigned first. The temporary
    // stream closes at the end of the statement, before that read.
    std::ofstream(root / "qac.json") << m.dump();
    auto msg = integrity::sign_message(root, root / "qac.json");
    m["integrity"] = {{"algorithm", "sha256"},
                      {"content_hash", msg->hash},
                      {"signature", crypto::base64_encode(author.sign(msg->message))}};
    std::ofstream(root / "qac.json", std::ios::trunc) << m.dump();
  }
};

void BM_VerifyQac1000Files(benchmark::State& state) {
  // Static, so repeated calls by the library do not rebuild the package.
  static Package pkg;
  for (auto _ : state) {
    auto r = integrity::verify_qac(pkg.root, pkg.root / "qac.json", pkg.author.public_key());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // The manifest's own bytes are not counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}

BENCHMARK(BM_VerifyQac1000Files)->Unit(benchmark::kMillisecond);

}  // namespace
