// Damaged components: byte-level mutations of the fixtures are decoded, compiled, instantiated and run.
// Each must end as an error or a result, never as a crash or a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "node_runtime/node_world.hpp"
#include "node_runtime/tests/component_fixture.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;

using testing::fixture;

// Succeeds on each call and hands the guest's own arguments back, so strings from a damaged
// component cross the boundary in both directions.
struct QuietHost : NodeHost {
  Result<std::string> read(std::string p) override { return p; }
  Result<std::string> write(std::string, std::string c) override { return c; }
  Result<std::vector<std::string>> list_dir(std::string p) override { return std::vector<std::string>{p, p}; }
  bool exists(std::string) override { return true; }
  Result<std::pair<uint32_t, std::string>> request(std::string, std::string u, Headers,
                                                   std::optional<std::string>) override {
    return std::pair<uint32_t, std::string>{200, u};
  }
  Result<ExecResult> exec_run(std::vector<std::string>, std::string cwd, uint32_t, uint32_t,
                              uint32_t) override {
    return ExecResult{0, cwd, cwd, false, false, 1, false};
  }
};

// Defines whatever WASI interface a component imports, every function failing when called.
bool stub_interface(cm::Linker& l, std::string_view iface, const cm::InstanceType& type) {
  // The definitions take their types from the component's own import, so a mutant whose types were
  // altered still finds a matching function.
  for (const auto& [name, t] : type.exports) {
    if (t.kind == cm::ExternType::Kind::Func)
      (void)l.define(iface, name, t.func,
                     [](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> { return err("stub"); });
    else if (t.resource)
      (void)l.define_resource(iface, name);
  }
  // True only for names that begin with "wasi:".
  return iface.rfind("wasi:", 0) == 0;
}

// Makes one to four random edits in place. Inserting, erasing and truncating shift or shorten the
// data, so the next position is drawn from the current size.
void mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
  int n = 1 + static_cast<int>(rng() % 4);
  // The test for empty also protects the modulo below: a cut at position 0 leaves nothing to
  // index.
  for (int i = 0; i < n && !b.empty(); ++i) {
    size_t at = rng() % b.size();
    switch (rng() % 6) {
      case 0:
        b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = static_cast<uint8_t>(rng());
        break;
      case 2:
        b[at] = std::array<uint8_t, 4>{0x00, 0xff, 0x80, 0x7f}[rng() % 4];
        break;
      case 3:
        b.erase(b.begin() + static_cast<long>(at));
        break;
      case 4:
        // The new byte goes in front of position `at`, so all later bytes move and lengths stored
        // earlier in the file no longer fit.
        b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      case 5:
        // Keeps the first `at` bytes, like a file that was cut off.
        b.resize(at);
        break;
    }
  }
}

// Each mutant goes as far as it can: decode, compile, look up the exports, instantiate, run. An
// error at a stage is a valid end and moves on to the next mutant; a crash or a hang would take
// the whole test with it.
TEST(NodeWorldMutation, TenThousandDamagedComponents) {
  // The endless loop is left out: most of its mutants would only wait for the deadline.
  const std::vector<std::string> names = {"echo",
                                          "echo_utf16",
                                          "echo_latin1_utf16",
                                          "no_run",
                                          "run_returns_u32",
                                          "unknown_import",
                                          "wrong_import_type",
                                          "exists_renamed",
                                          "trap",
                                          "resources",
                                          "nested_components",
                                          "start",
                                          "host_calls",
                                          "host_calls_wasi"};
  std::vector<std::vector<uint8_t>> originals;
  for (const auto& n : names) originals.push_back(fixture(n));

  // The seed is fixed and the output of mt19937 is defined by the standard, so every run of the
  // test makes the same mutants and a failure can be repeated.
  std::mt19937 rng(20261216);
  QuietHost host;
  size_t decoded = 0, loaded = 0, ran = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    // A fresh copy, so damage does not add up. The originals take turns: with 14 of them, mutants
    // 0 and 14 both start from "echo".
    std::vector<uint8_t> bytes = originals[i % originals.size()];
    mutate(bytes, rng);
    // Only counted. The bytes go to `compile` even when decoding fails, so its own handling of bad
    // input is exercised too.
    if (cm::decode_component(bytes).ok()) ++decoded;
    auto compiled = cm::CompiledComponent::compile(bytes);
    if (!compiled) continue;
    auto pre = NodeWorldPre::create(*compiled);
    if (!pre) continue;
    // A new store for each mutant keeps a trap or a passed deadline from reaching the next one. It
    // is declared before `world`, so it outlives the instance made in it.
    auto store = wasm::Store::create();
    cm::Linker linker;
    ASSERT_TRUE(NodeWorld::add_to_linker(linker, [&]() -> NodeHost& { return host; }).ok());
    linker.set_fallback(stub_interface);
    // Set before instantiation, because start code of a mutant can loop as well as its `run`.
    store->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    auto world = pre->instantiate(*store, linker);
    if (!world) continue;
    ++loaded;
    auto out = world->run(R"({"in":"mutant ✓"})");
    // A failed run is fine and simply not counted.
    if (out) ++ran;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("mutants: 10000, decoded %zu, loaded %zu, ran %zu, %lld ms\n", decoded, loaded, ran,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Guards the test itself: if every mutant were turned away at the first stage, the loop would
  // pass without having tested the later ones.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(ran, 0u);
}

}  // namespace
}  // namespace pexa::node_runtime
