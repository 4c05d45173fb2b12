// Installing a 20 MB package of 1,000 deflated files, beside `unzip -q` plus `sha256sum` of the same files
// (the least any install does: unpack, then read and hash every file), in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "packages/installer.hpp"

namespace {

using namespace pexa;
namespace fs = std::filesystem;

// Builds one signed archive that both benchmarks read. Member order matters: `tmp` must exist
// before `qac` takes its path from it, and `author` before the constructor body signs with it.
struct Package {
  pexa::testing::TempDir tmp{"pexa-bench-install"};
  fs::path qac = tmp.path() / "bench.qac";
  crypto::SigningKey author = crypto::SigningKey::generate();
  std::uint64_t bytes = 0;

  Package() {
    const fs::path src = tmp.path() / "src";
    // The fixed seed makes every run generate the same files, so timings of separate runs stay
    // comparable.
    std::mt19937 rng(5);
    // Text of words from a small vocabulary: deflate packs it about 3:1, as it would documents and code.
    static const char* const kWords[] = {"node ", "canvas ", "agent ", "port ", "edge ", "config ", "run ",
                                         "model ", "prompt ", "reply ", "tool ", "graph "};
    for (int i = 0; i < 1000; ++i) {
      std::string data;
      // Stops at the first size of 20,000 bytes or more, so each file runs slightly over and 1,000
      // of them come to about 20 MB.
      while (data.size() < 20000) {
        data += kWords[rng() % 12];
        if (rng() % 9 == 0) data += std::to_string(rng()) + "\n";
      }
      // Spreads the files over 20 folders of 50: file 27 becomes dir7/file27.txt.
      pexa::testing::write_file(src / ("dir" + std::to_string(i % 20)) / ("file" + std::to_string(i) + ".txt"), data);
      bytes += data.size();
    }
    json::Json m = {{"id", "bench"}, {"version", "1.0.0"}, {"title", "Bench"}};
    pexa::testing::write_file(src / "qac.json", m.dump());
    // Signing takes the manifest by path, so it is written first without its integrity block and
    // again once the hash and signature are known.
    auto msg = integrity::sign_message(src, src / "qac.json");
    m["integrity"] = {{"algorithm", "sha256"},
                      {"content_hash", msg->hash},
                      {"signature", crypto::base64_encode(author.sign(msg->message))}};
    pexa::testing::write_file(src / "qac.json", m.dump());
    // Zipping from inside `src` puts qac.json at the archive's root, where the installer looks
    // first.
    const std::string zip = "cd '" + src.string() + "' && zip -q -r -X '" + qac.string() + "' .";
    if (std::system(zip.c_str()) != 0) std::abort();
  }
};

Package& package() {
  // Built on the first call, which both benchmarks make before their timed loop, so generating and
  // zipping are never measured.
  static Package p;
  return p;
}

void BM_InstallFile(benchmark::State& state) {
  Package& pkg = package();
  packages::InstallContext ctx;
  ctx.data_dir = pkg.tmp.path() / "data";
  // The public half of the signing key lets the install pass the signature check without the
  // setting for unsigned packages.
  ctx.author_key = pkg.author.public_key();
  const fs::path root = pkg.tmp.path() / "catalog";
  for (auto _ : state) {
    auto id = packages::install_qac(ctx, root, pkg.qac, false, false);
    if (!id) state.SkipWithError(id.error().c_str());
    state.PauseTiming();
    // With the catalog gone, each iteration takes the plain rename path; a package left behind
    // would add migration and a move to the trash.
    fs::remove_all(root);
    state.ResumeTiming();
  }
  // Counts the unpacked text without the manifest, not the archive's size; the other benchmark
  // uses the same figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.bytes));
}

void BM_UnzipAndSha256sum(benchmark::State& state) {
  Package& pkg = package();
  const fs::path out = pkg.tmp.path() / "unzipped";
  const std::string cmd = "unzip -q -o '" + pkg.qac.string() + "' -d '" + out.string() + "' && cd '" + out.string() +
                          "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip or sha256sum failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pkg.bytes));
}

// Wall time is needed for the comparison, because unzip and sha256sum run in child processes whose
// CPU time the benchmark's own process is not charged for.
BENCHMARK(BM_InstallFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
