// verify_container on a container with a 10 MiB component, beside plain SHA-256 of the same bytes.
#include <benchmark/benchmark.h>

#include <random>

#include "common/json.hpp"
#include "crypto/crypto.hpp"
#include "node_runtime/container.hpp"
#include "zip/zip.hpp"

namespace {

using namespace pexa;

// Code-like bytes: compresses to roughly half with deflate.
const std::string& component() {
  // The fixed seed yields the same bytes in every process, so runs stay comparable. The string is
  // built once, on the first call, and the returned reference stays valid for later callers.
  static const std::string bytes = [] {
    std::mt19937 rng(1);
    std::string out;
    out.reserve(10 << 20);
    while (out.size() < (10u << 20)) {
      // The size check keeps the subtraction below from wrapping: with at least 4097 bytes written
      // and a step back of at most 3999, `from` is never below 97.
      if (rng() % 2 == 0 && out.size() > 4096) {
        std::size_t from = out.size() - 1 - rng() % 4000;
        // Repeats 8 to 31 earlier bytes, cut short at the end of the string: when `from` is the
        // last byte, just one is copied.
        out.append(out, from, std::min<std::size_t>(8 + rng() % 24, out.size() - from));
      } else {
        for (int i = 0; i < 16; ++i) out += static_cast<char>(rng());
      }
    }
    // The last round can overshoot, so the excess is cut to give exactly 10 MiB, the size `verify`
    // counts per iteration.
    out.resize(10 << 20);
    return out;
  }();
  return bytes;
}

struct Fixture {
  crypto::SigningKey key = crypto::SigningKey::generate();
  std::string stored, deflated;
  Fixture() {
    json::OrderedJson m = {{"node_id", "bench"},      {"version", "1"},
                           {"author_email", "a@b.c"}, {"component_sha256", crypto::sha256_hex(component())},
                           {"wit_hash", "w"},         {"compiled_at", 1},
                           {"tarnel_version", "t"}};
    const std::string manifest = json::compact(m);
    // The signature covers the exact manifest text stored beside it, and that text carries the
    // component's digest, so changing either means signing again.
    const std::string sig =
        crypto::base64_encode(key.sign(manifest), crypto::Alphabet::UrlSafe, crypto::Padding::None);
    std::vector<zip::NewEntry> entries = {
        {"component.wasm", component()}, {"manifest.json", manifest}, {"signature.ed25519", sig}};
    stored = *zip::write(entries, zip::Method::Stored);
    deflated = *zip::write(entries, zip::Method::Deflate);
  }
  std::string key_b64() const { return crypto::base64_encode(key.public_key()); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void verify(benchmark::State& state, const std::string& container) {
  // Asking for the fixture here, like evaluating the `container` argument, keeps key generation,
  // signing and zipping out of the timed loop.
  const std::string key = fixture().key_b64();
  for (auto _ : state) {
    auto v = node_runtime::verify_container(container, key);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Counts component bytes, not container bytes, so the stored, deflated and plain SHA-256 rates
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (10 << 20));
  state.counters["container_bytes"] = static_cast<double>(container.size());
}

void BM_VerifyContainerStored(benchmark::State& state) { verify(state, fixture().stored); }
void BM_VerifyContainerDeflated(benchmark::State& state) { verify(state, fixture().deflated); }

void BM_Sha256Only(benchmark::State& state) {
  // Fetched before the loop so that generating the bytes is not timed.
  const std::string& bytes = component();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(BM_VerifyContainerStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyContainerDeflated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMillisecond);

}  // namespace
