// Costs of the core engine: calls in both directions, instantiation, compile against cache load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "wasm/compile_cache.hpp"

namespace native {
#include "sha256_kernel.c"
}
#include "wasm/engine.hpp"

namespace pexa::wasm {
namespace {

// Times the engine with Google Benchmark: calls across the host and guest boundary, store setup,
// compiling against loading a large module, and one C hash kernel run both ways. The call and
// setup benchmarks go through `Run`, which links the basic fixture into a store of its own, with
// host functions either shared by the process or made for that store. The compile and load
// benchmarks use a module generated in memory, restamped for every iteration outside the timed
// part. Inputs that several benchmarks need sit in function-local statics, built on first use, so
// a benchmark that must not time their construction touches them before its loop.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(PEXA_ENGINE_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ModuleRef basic_module() {
  static ModuleRef m = *Engine::get().compile(fixture("basic"));
  return m;
}

Done ignore(Store&, std::span<const Value>, std::span<Value>) { return {}; }

Done add(Store&, std::span<const Value> a, std::span<Value> r) {
  r[0] = std::get<int32_t>(a[0]) + std::get<int32_t>(a[1]);
  return {};
}

// Process-wide host functions for the basic fixture's imports.
const std::vector<HostFuncRef>& shared_imports() {
  // Kept in the order of the module's import list, because `Run` picks a definition by the index
  // of the import.
  static std::vector<HostFuncRef> defs = [] {
    std::vector<HostFuncRef> out;
    for (const ImportType& imp : basic_module()->imports()) {
      out.push_back(
          std::make_shared<HostFuncDef>(HostFuncDef{imp.type.func, imp.name == "add" ? add : ignore}));
    }
    return out;
  }();
  return defs;
}

// A store with the basic fixture instantiated, as one node run would have it.
struct Run {
  // Declared before `instance`, so the store exists before anything is instantiated in it and is
  // destroyed last.
  std::unique_ptr<Store> store = Store::create();
  Instance instance;
  explicit Run(bool shared = true) {
    std::vector<Import> imports;
    const auto& imps = basic_module()->imports();
    for (size_t i = 0; i < imps.size(); ++i) {
      Func f = shared ? store->import_host(shared_imports()[i])
                      : store->host_func(imps[i].type.func, imps[i].name == "add" ? add : ignore);
      imports.push_back({imps[i].module, imps[i].name, f});
    }
    instance = *store->instantiate(basic_module(), imports);
  }
};

void BM_HostToGuestCall(benchmark::State& state) {
  Run run;
  Func inc = *run.store->get_func(run.instance, "inc");
  Value args[1] = {int32_t{1}};
  Value results[1];
  for (auto _ : state) {
    if (!run.store->call_into(inc, args, results)) state.SkipWithError("call failed");
    // Each call takes the previous result as its argument, so the calls form a chain instead of
    // repeating one input.
    args[0] = results[0];
  }
}
BENCHMARK(BM_HostToGuestCall);

void BM_GuestToHostCall(benchmark::State& state) {
  Run run;
  Func add_many = *run.store->get_func(run.instance, "add_many");
  // One entry into the guest is spread over this many host calls. Both figures below rely on
  // `add_many` making as many calls as its argument says.
  constexpr int32_t kCalls = 100000;
  Value args[1] = {kCalls};
  Value results[1];
  for (auto _ : state) {
    if (!run.store->call_into(add_many, args, results)) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  // The rate is calls per second, and inverting it gives seconds per call: 10 iterations in 0.05 s
  // are 1,000,000 calls, 20 million a second, shown as 50 ns.
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuestToHostCall)->Unit(benchmark::kMillisecond);

// A new store, five host functions, instantiation and one call: the engine's share of a warm node run.
// Argument 1: process-wide host functions (`import_host`); 0: made per store (`host_func`).
void BM_InstantiateSmallModule(benchmark::State& state) {
  basic_module();
  for (auto _ : state) {
    // Built and destroyed inside the loop, so tearing down the store is part of the measured time.
    Run run(state.range(0) == 1);
    Value args[1] = {int32_t{1}};
    Value results[1];
    if (!run.store->call_into(*run.store->get_func(run.instance, "inc"), args, results)) {
      state.SkipWithError("call failed");
    }
  }
}
BENCHMARK(BM_InstantiateSmallModule)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The first run on a fresh thread: the thread's isolate and its copy of the module object come first.
void BM_FirstRunOnNewThread(benchmark::State& state) {
  // Both statics are filled on this thread first; otherwise the first new thread would also pay
  // for compiling the fixture and making the definitions.
  basic_module();
  shared_imports();
  for (auto _ : state) {
    // Starting and joining the thread is timed too. The work happens off the benchmark's own
    // thread, so read the wall-clock column: the CPU column by default counts only the calling
    // thread.
    std::thread([] {
      Run run;
      Value args[1] = {int32_t{1}};
      Value results[1];
      (void)run.store->call_into(*run.store->get_func(run.instance, "inc"), args, results);
    }).join();
  }
}
BENCHMARK(BM_FirstRunOnNewThread)->Unit(benchmark::kMillisecond);

// Making host functions for a store: 30 of them, about what the node world and WASI import.
void BM_HostFunctions(benchmark::State& state) {
  auto def = std::make_shared<HostFuncDef>(HostFuncDef{{{ValType::kI32}, {}}, ignore});
  // All 30 entries point to the same definition; only the way it enters the store differs between
  // the two arguments.
  std::vector<HostFuncRef> defs(30, def);
  for (auto _ : state) {
    auto store = Store::create();
    for (const auto& d : defs) {
      benchmark::DoNotOptimize(state.range(0) == 1 ? store->import_host(d)
                                                   : store->host_func(d->type, d->callback));
    }
  }
}
BENCHMARK(BM_HostFunctions)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Unsigned LEB128: seven bits a byte, lowest first, the top bit set while more follow. 300 gives
// 0xac 0x02. Testing at the end makes zero still emit one byte.
void uleb(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}
void sleb(std::vector<uint8_t>& out, int64_t v) {
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // Stops once the remaining bits merely repeat the sign bit (0x40) of this byte. 64 has that
    // bit set though it is positive, so it needs a second byte: 0xc0 0x00. -1 fits in the single
    // byte 0x7f.
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}
// The length precedes the content, so `body` must be complete before this is called.
void section(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
  out.push_back(id);
  uleb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// About 11 MB of code: many functions of integer arithmetic with branches, each calling the next.
const std::vector<uint8_t>& large_module() {
  static std::vector<uint8_t> wasm = [] {
    constexpr uint32_t kFuncs = 16000;
    constexpr int kRounds = 60;
    std::vector<uint8_t> out{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    section(out, 1, {0x01, 0x60, 0x01, 0x7f, 0x01, 0x7f});
    std::vector<uint8_t> funcs;
    uleb(funcs, kFuncs);
    // Every function uses type 0. The number of entries must equal the number of bodies in the
    // code section.
    for (uint32_t i = 0; i < kFuncs; ++i) funcs.push_back(0);
    section(out, 3, funcs);
    section(out, 7, {0x01, 0x03, 'r', 'u', 'n', 0x00, 0x00});
    std::vector<uint8_t> code;
    uleb(code, kFuncs);
    for (uint32_t f = 0; f < kFuncs; ++f) {
      std::vector<uint8_t> body{0x00};  // no locals
      body.push_back(0x20);             // local.get 0
      body.push_back(0x00);
      for (int r = 0; r < kRounds; ++r) {
        body.push_back(0x41);  // i32.const
        // The constant differs by function and round, so the bodies are not copies of each other:
        // f = 2, r = 1 gives 15838 + 104729 = 120567. The largest is about 133 million, so the
        // cast never turns negative.
        sleb(body, static_cast<int32_t>(f * 7919 + r * 104729));
        body.push_back(r % 3 == 0 ? 0x6a : r % 3 == 1 ? 0x73 : 0x6c);  // add, xor, mul
        body.push_back(0x41);
        // Rotation counts run from 1 to 60, each a single byte here; i32.rotl takes them modulo
        // 32. Each round leaves exactly one value on the stack, which ends up as the result or the
        // call's argument.
        sleb(body, r + 1);
        body.push_back(0x77);  // rotl
      }
      // Only even functions call: 0 calls 1, and 1 just returns, so no chain is deeper than two.
      // The bound keeps the index inside the module.
      if (f + 1 < kFuncs && f % 2 == 0) {
        body.push_back(0x10);  // call f + 1
        uleb(body, f + 1);
      }
      body.push_back(0x0b);
      uleb(code, body.size());
      code.insert(code.end(), body.begin(), body.end());
    }
    section(out, 10, code);
    return out;
  }();
  return wasm;
}

// The large module with a custom section that makes its bytes unique: V8 reuses the code of a module
// with the same bytes that is still alive, which would measure nothing.
std::vector<uint8_t> unique_copy(const std::vector<uint8_t>& wire) {
  static uint64_t counter = 0;
  std::vector<uint8_t> out = wire;
  // The counter separates copies within one process, the process id those of different processes.
  std::string stamp = std::to_string(++counter) + "-" + std::to_string(::getpid());
  // The leading byte is the name's length, so it must change along with the name.
  std::string content = std::string("\x05stamp") + stamp;  // name "stamp", then the stamp
  std::vector<uint8_t> body(content.begin(), content.end());
  section(out, 0, body);
  return out;
}

void BM_CompileLargeModule(benchmark::State& state) {
  const auto& wire = large_module();
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = unique_copy(wire);
    state.ResumeTiming();
    auto m = Engine::get().compile(bytes);
    if (!m) state.SkipWithError(to_string(m.error()).c_str());
  }
  state.counters["wire_MB"] = static_cast<double>(wire.size()) / 1e6;
}
BENCHMARK(BM_CompileLargeModule)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the disk cache: read, decompress, check the hash, hand to the engine.
void BM_LoadLargeModuleFromCache(benchmark::State& state) {
  const auto& wire = large_module();
  pexa::testing::TempDir tmp{"pexa-bench-wasm-cache"};
  auto dir = tmp.path() / "wasm-cache";
  CompileCache cache(dir, Engine::get().cache_tag(), std::string(CompileCache::kSecretBytes, 's'));
  auto compiled = Engine::get().compile(wire);
  auto code = Engine::get().serialize(*compiled);
  // Without an entry every load would miss, and the counters after the loop need both the code and
  // the file.
  if (!code || !cache.store("large", *code)) {
    state.SkipWithError("cannot fill the cache");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = unique_copy(wire);
    state.ResumeTiming();
    // When `blob` goes at the end of an iteration, its buffer returns to this thread (up to the
    // cache's keep limit), so later loads reuse memory that the first one had to map.
    auto blob = cache.load("large");
    if (!blob) state.SkipWithError("cache miss");
    auto m = Engine::get().deserialize(*blob, bytes);
    if (!m) state.SkipWithError(to_string(m.error()).c_str());
  }
  // The serialized size against the size on disk, which is compressed and includes the header and
  // MAC.
  state.counters["code_MB"] = static_cast<double>(code->size()) / 1e6;
  state.counters["entry_MB"] =
      static_cast<double>(std::filesystem::file_size(cache.entry_path("large"))) / 1e6;
}
BENCHMARK(BM_LoadLargeModuleFromCache)->Unit(benchmark::kMillisecond)->Iterations(5);

// The engine's share of a cache load: code already in memory and verified.
void BM_DeserializeLargeModule(benchmark::State& state) {
  const auto& wire = large_module();
  auto code = Engine::get().serialize(*Engine::get().compile(wire));
  for (auto _ : state) {
    state.PauseTiming();
    auto bytes = unique_copy(wire);
    state.ResumeTiming();
    // Subtracting this from the cache benchmark leaves roughly the cost of `CompileCache::load`.
    auto m = Engine::get().deserialize(*code, bytes);
    if (!m) state.SkipWithError(to_string(m.error()).c_str());
  }
}
BENCHMARK(BM_DeserializeLargeModule)->Unit(benchmark::kMillisecond)->Iterations(5);

// SHA-256 of 4 MiB: the C kernel as guest code against the same C built natively.
constexpr uint32_t kHashInput = 4u << 20;

std::vector<uint8_t> hash_input() {
  std::vector<uint8_t> data(kHashInput);
  uint32_t x = 12345;
  for (auto& b : data) {
    // Unsigned arithmetic wraps, so the sequence is the same on every call, and guest and native
    // hash equal input. The byte comes from bits 16 to 23 because the low bits of such a generator
    // repeat quickly.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

void BM_Sha256Guest(benchmark::State& state) {
  auto module = Engine::get().compile(fixture("sha256_kernel"));
  if (!module) {
    state.SkipWithError(to_string(module.error()).c_str());
    return;
  }
  auto store = Store::create();
  Instance inst = *store->instantiate(*module, {});
  Memory memory = *store->get_memory(inst, "memory");
  auto input = store->call(*store->get_func(inst, "input"), {});
  auto data = hash_input();
  // Guest addresses arrive as signed i32; the cast maps a negative value to its offset in the
  // upper 2 GiB.
  auto at = static_cast<uint32_t>(std::get<int32_t>((*input)[0]));
  if (!store->write(memory, at, data)) state.SkipWithError("cannot write input");
  Func digest = *store->get_func(inst, "digest");
  Value args[1] = {static_cast<int32_t>(kHashInput)};
  Value out[1];
  for (auto _ : state) {
    if (!store->call_into(digest, args, out)) state.SkipWithError("call failed");
  }
  uint8_t guest[32];
  (void)store->read(memory, static_cast<uint32_t>(std::get<int32_t>(out[0])), guest);
  // The native kernel hashes the same bytes from its own buffer. This runs after the loop, so the
  // comparison costs no measured time, yet a wrong guest digest still turns the benchmark into an
  // error.
  std::copy(data.begin(), data.end(), native::kernel_input_buffer());
  const uint8_t* want = native::kernel_sha256(kHashInput);
  if (!std::equal(guest, guest + 32, want)) state.SkipWithError("guest digest differs from native");
  state.SetBytesProcessed(state.iterations() * kHashInput);
}
BENCHMARK(BM_Sha256Guest)->Unit(benchmark::kMillisecond);

void BM_Sha256Native(benchmark::State& state) {
  auto data = hash_input();
  // Copied once, outside the loop, as in the guest benchmark, so both time hashing alone.
  std::copy(data.begin(), data.end(), native::kernel_input_buffer());
  for (auto _ : state) benchmark::DoNotOptimize(native::kernel_sha256(kHashInput));
  state.SetBytesProcessed(state.iterations() * kHashInput);
}
BENCHMARK(BM_Sha256Native)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pexa::wasm
