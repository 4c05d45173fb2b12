// What a node run leaves behind on its thread: nothing of the guest's state, and nothing that grows
// from run to run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "wasm/engine.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = PEXA_FIXTURE_COMPONENTS;

VerifiedNode node_of(const std::string& wasm) {
  auto bytes = files::read(kFixtures / wasm);
  EXPECT_TRUE(bytes) << wasm;
  return VerifiedNode{bytes ? *bytes : std::string(), {}};
}

std::string run_ok(const VerifiedNode& node, const std::string& input) {
  auto out = run_node(node, input);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

// V8 keeps every function that a function template makes for the life of its isolate. A node whose
// component lowers 64 host functions runs 50,000 times on one thread under a small heap limit (a
// leak of a few hundred bytes per function and run would reach it and end the process), and the
// heap it leaves is the heap it found.
TEST(NodeRuns, ManyRunsOfANodeWithManyHostFunctionsKeepTheHeapFlat) {
  const VerifiedNode node = node_of("many_lowerings.wasm");
  wasm::Engine::get().set_isolate_heap_limit(std::size_t{64} << 20);
  std::size_t after_warm_up = 0, at_end = 0;
  std::string last;
  std::thread runner([&] {
    for (int i = 0; i < 1000; ++i) last = run_ok(node, "warm-up");
    after_warm_up = wasm::Engine::get().thread_heap_used();
    for (int i = 0; i < 49000; ++i) last = run_ok(node, "run");
    at_end = wasm::Engine::get().thread_heap_used();
  });
  runner.join();
  wasm::Engine::get().set_isolate_heap_limit(0);
  EXPECT_EQ(last, "run");
  EXPECT_LT(at_end, after_warm_up + (std::size_t{1} << 20)) << after_warm_up << " -> " << at_end;
}

// Linear memories are reused from run to run on a thread, and each run still finds its memory exactly
// as a new one: a node writes a secret into its memory, then a node of the same shape scans the whole
// memory it gets and finds no byte of it; data segments are applied anew; a memory that grew is not
// reused.
TEST(NodeRuns, AReusedMemoryNeverShowsAByteOfAnEarlierRun) {
  const VerifiedNode node = node_of("hostile_node.wasm");
  std::thread runner([&] {
    auto pool = [] { return wasm::Engine::get().thread_memory_pool().first; };
    EXPECT_EQ(run_ok(node, R"({"op":"scan"})"), R"({"found":0})");
    const std::size_t kept = pool();
    ASSERT_GE(kept, 1u);
    EXPECT_EQ(run_ok(node, R"({"op":"secret"})"), R"({"ok":true})");
    EXPECT_EQ(pool(), kept);  // taken for the run and given back
    EXPECT_EQ(run_ok(node, R"({"op":"scan"})"), R"({"found":0})");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_ok(node, R"({"op":"counter"})"), R"({"counter":42})");

    EXPECT_EQ(run_ok(node, R"({"op":"grow","pages":"2"})"), R"({"ok":true})");
    EXPECT_EQ(pool(), kept - 1);  // the grown memory was not kept
    EXPECT_EQ(run_ok(node, R"({"op":"scan"})"), R"({"found":0})");
  });
  runner.join();
}

// A thread that gives back what it keeps for the next runs (as an idle one does) drops its kept
// memories and garbage, and its next runs answer as before, on fresh memories.
TEST(NodeRuns, AThreadThatReleasesItsMemoryRunsOnAsBefore) {
  const VerifiedNode node = node_of("hostile_node.wasm");
  std::thread runner([&] {
    auto& engine = wasm::Engine::get();
    EXPECT_EQ(run_ok(node, R"({"op":"secret"})"), R"({"ok":true})");
    for (int i = 0; i < 200; ++i) run_ok(node, R"({"op":"counter"})");
    ASSERT_GE(engine.thread_memory_pool().first, 1u);
    const std::size_t used = engine.thread_heap_used();
    engine.release_thread_memory();
    EXPECT_EQ(engine.thread_memory_pool(), (std::pair<std::size_t, std::size_t>{0, 0}));
    EXPECT_LE(engine.thread_heap_used(), used);
    EXPECT_EQ(run_ok(node, R"({"op":"scan"})"), R"({"found":0})");
    EXPECT_EQ(run_ok(node, R"({"op":"counter"})"), R"({"counter":42})");
    EXPECT_GE(engine.thread_memory_pool().first, 1u);
    engine.release_thread_memory();
    engine.release_thread_memory();  // twice in a row: nothing left to give
    EXPECT_EQ(run_ok(node, R"({"op":"counter"})"), R"({"counter":42})");
  });
  runner.join();
  std::thread([] { wasm::Engine::get().release_thread_memory(); }).join();  // a thread without an isolate
}

}  // namespace
}  // namespace pexa::node_runtime
