/*
 * Runs guest code through stores and checks what crosses the border: numbers, memory, globals,
 * tables, traps, host errors, start functions and interruption. The usual path is to compile a
 * fixture, create a store, wrap host lambdas as functions, instantiate with imports matched by
 * module and field name, and call exports. Handles such as Func, Memory and Instance are given
 * back to the store they came from, on the thread that made that store. Modules are not tied to a
 * store or a thread, so one compiled module serves many of both.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine_fixture.hpp"
#include "wasm/engine.hpp"

namespace pexa::wasm {
namespace {

using testing::compile_fixture;
using testing::expect_ok;
using testing::func_of;

// The basic fixture with host functions that record what they got.
struct Basic {
  // The host functions below capture `this` to reach `seen`, `wide_seen` and `fail`, so a Basic
  // must stay where it was built; a moved one would leave them pointing at the old object.
  std::unique_ptr<Store> store = Store::create();
  Instance instance;
  // Arguments of the latest `mix` call; each call replaces those of the one before.
  std::vector<Value> seen;
  int64_t wide_seen = 0;
  // What the `fail` import does. It is looked up at every call, so a test can swap it after
  // instantiation.
  std::function<Done()> fail = [] { return pexa::err(Error{ErrorKind::kHost, "no such file"}); };

  // Compiles the fixture when no module is given. Tests that need several instances pass one
  // module, so that it is compiled only once.
  explicit Basic(const ModuleRef& module = compile_fixture("basic")) {
    using V = ValType;
    // The extra 100 proves that the host computed the sum: 2 and -5 give 97, not -3.
    Func add = store->host_func({{V::kI32, V::kI32}, {V::kI32}}, [](Store&, auto args, auto results) -> Done {
      results[0] = std::get<int32_t>(args[0]) + std::get<int32_t>(args[1]) + 100;
      return {};
    });
    Func mix = store->host_func(
        {{V::kI32, V::kI64, V::kF32, V::kF64}, {V::kF64}}, [this](Store&, auto args, auto results) -> Done {
          seen.assign(args.begin(), args.end());
          results[0] = std::get<int32_t>(args[0]) + static_cast<double>(std::get<int64_t>(args[1])) +
                       std::get<float>(args[2]) + std::get<double>(args[3]);
          return {};
        });
    Func wide = store->host_func({{V::kI64}, {V::kI64}}, [this](Store&, auto args, auto results) -> Done {
      wide_seen = std::get<int64_t>(args[0]);
      // Inverting all 64 bits exposes a bit lost in either direction, for example by a detour
      // through a double, which has only 53 bits of precision.
      results[0] = static_cast<int64_t>(~static_cast<uint64_t>(wide_seen));
      return {};
    });
    Func fail_fn = store->host_func({}, [this](Store&, auto, auto) -> Done { return fail(); });
    Func pair =
        store->host_func({{V::kI32}, {V::kI32, V::kI64}}, [](Store&, auto args, auto results) -> Done {
          results[0] = std::get<int32_t>(args[0]) * 2;
          // Needs more than 32 bits: cut down to an i32, it would be 0.
          results[1] = int64_t{1} << 40;
          return {};
        });
    std::vector<Import> imports = {{"host", "add", add},
                                   {"host", "mix", mix},
                                   {"host", "wide", wide},
                                   {"host", "fail", fail_fn},
                                   {"host", "pair", pair}};
    instance = expect_ok(store->instantiate(module, imports));
  }
  // Looks the export up by name at every call. A missing one is recorded as a test failure by
  // `func_of`, and the call then goes on with a default Func.
  Res<std::vector<Value>> call(const char* name, std::vector<Value> args) {
    return store->call(func_of(*store, instance, name), args);
  }
};

TEST(EngineStore, NumbersCrossToTheHostAndBack) {
  Basic b;
  EXPECT_EQ(expect_ok(b.call("call_add", {int32_t{2}, int32_t{-5}})), (std::vector<Value>{int32_t{97}}));

  auto mixed = expect_ok(b.call("call_mix", {int32_t{-3}, int64_t{1} << 40, 1.5f, 0.25}));
  ASSERT_EQ(b.seen.size(), 4u);
  EXPECT_EQ(b.seen[0], Value(int32_t{-3}));
  EXPECT_EQ(b.seen[1], Value(int64_t{1} << 40));
  EXPECT_EQ(b.seen[2], Value(1.5f));
  EXPECT_EQ(b.seen[3], Value(0.25));
  // The host adds -3 + 2^40 + 1.5 + 0.25 = 2^40 - 1.25. A double holds each step exactly, so
  // testing for equality is right.
  EXPECT_EQ(mixed, (std::vector<Value>{std::ldexp(1.0, 40) - 3 + 1.75}));

  // Both extremes, both signs, and a pattern with 57 significant bits, which a double could not
  // carry unchanged.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                    std::numeric_limits<int64_t>::max(), int64_t{0x123456789abcdef}}) {
    auto r = expect_ok(b.call("call_wide", {v}));
    EXPECT_EQ(b.wide_seen, v);
    EXPECT_EQ(r, (std::vector<Value>{static_cast<int64_t>(~static_cast<uint64_t>(v))}));
  }

  // Several results, from the host and from the guest.
  EXPECT_EQ(expect_ok(b.call("call_pair", {int32_t{21}})), (std::vector<Value>{(int64_t{1} << 40) + 42}));
  EXPECT_EQ(expect_ok(b.call("echo", {int32_t{-1}, int64_t{-2}, -3.5f, 1e300})),
            (std::vector<Value>{int32_t{-1}, int64_t{-2}, -3.5f, 1e300}));
  // `call_into` puts the results in a buffer of the caller instead of a new vector; there is one
  // slot for each of the four results of `echo`.
  Value into[4];
  Value args[] = {int32_t{1}, int64_t{2}, 3.0f, 4.0};
  ASSERT_TRUE(b.store->call_into(func_of(*b.store, b.instance, "echo"), args, into).ok());
  EXPECT_EQ(into[3], Value(4.0));
}

TEST(EngineStore, CallsWithWrongArgumentsAreRefused) {
  Basic b;
  auto few = b.call("call_add", {int32_t{1}});
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().kind, ErrorKind::kUsage);
  auto typed = b.call("call_add", {int32_t{1}, int64_t{2}});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().kind, ErrorKind::kUsage);
  // Both start out as successes, so the checks after the join pass only if the thread really
  // stored refusals.
  Res<std::vector<Value>> elsewhere = std::vector<Value>{};
  Res<Func> lookup = Func{};
  Func add = func_of(*b.store, b.instance, "call_add");
  // A store serves only the thread that made it: calling and looking up from another thread are
  // both usage errors. Joining at once keeps the two threads from touching the store at the same
  // time.
  std::thread([&] {
    elsewhere = b.store->call(add, std::vector<Value>{int32_t{1}, int32_t{2}});
    lookup = b.store->get_func(b.instance, "inc");
  }).join();
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::kUsage);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().kind, ErrorKind::kUsage);
  // The export exists but is a function, so asking for it as a memory fails on its kind, not on
  // its name.
  auto kind = b.store->get_memory(b.instance, "call_add");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().kind, ErrorKind::kUsage);
  // A handle that the store never gave out yields an error too.
  EXPECT_FALSE(b.store->call(Func{9999}, {}).ok());
}

TEST(EngineStore, InstantiationChecksImports) {
  ModuleRef m = compile_fixture("basic");
  auto store = Store::create();
  Func good = store->host_func({{ValType::kI32, ValType::kI32}, {ValType::kI32}},
                               [](Store&, auto, auto) -> Done { return {}; });
  Func other = store->host_func({{ValType::kI32}, {}}, [](Store&, auto, auto) -> Done { return {}; });

  // Only the first of five imports is given. The error has to name the first one missing, `mix`,
  // which comes second in the module.
  auto missing = store->instantiate(m, std::vector<Import>{{"host", "add", good}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kLink);
  EXPECT_NE(missing.error().message.find("`host`.`mix`"), std::string::npos) << missing.error().message;

  ModuleRef adapter = compile_fixture("adapter");
  auto main_inst = expect_ok(Store::create()->instantiate(compile_fixture("shim"), {}));
  (void)main_inst;
  // Both names are found, but a function stands where the adapter declares a memory, so the check
  // of the kind is what fails.
  auto wrong_kind = store->instantiate(
      adapter, std::vector<Import>{{"env", "memory", good}, {"env", "cabi_realloc", good}});
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().kind, ErrorKind::kLink);
  EXPECT_NE(wrong_kind.error().message.find("expected a memory"), std::string::npos)
      << wrong_kind.error().message;

  // `other` takes one i32 and returns nothing. The message must spell out the signature that
  // `main` expects, so that a wrong import can be put right from the error alone.
  auto wrong_type = store->instantiate(compile_fixture("main"), std::vector<Import>{{"shim", "log", other}});
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().kind, ErrorKind::kLink);
  EXPECT_NE(wrong_type.error().message.find("(i32, i32) -> (i32)"), std::string::npos)
      << wrong_type.error().message;
}

TEST(EngineStore, MemoryReadWriteAndGrow) {
  Basic b;
  Memory mem = expect_ok(b.store->get_memory(b.instance, "memory"));
  uint8_t data[5];
  // Nothing has written to the memory yet, so these five bytes were put there by instantiation.
  ASSERT_TRUE(b.store->read(mem, 16, data).ok());
  EXPECT_EQ(std::vector<uint8_t>(data, data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  const uint8_t more[] = {10, 20, 30};
  ASSERT_TRUE(b.store->write(mem, 100, more).ok());
  // The guest sums what the host wrote: 10 + 20 + 30 = 60.
  EXPECT_EQ(expect_ok(b.call("sum", {int32_t{100}, int32_t{3}})), (std::vector<Value>{int32_t{60}}));
  EXPECT_TRUE(expect_ok(b.call("poke", {int32_t{200}, int32_t{7}})).empty());
  EXPECT_EQ(b.store->memory_view(mem).data[200], 7);

  // Growing from the guest and from the host; the view is fetched again after each.
  EXPECT_EQ(b.store->memory_view(mem).size, 65536u);
  // Growing returns the old size in pages: 1 here, and 2 for the host's call below, which adds two
  // more to reach the maximum of 4.
  EXPECT_EQ(expect_ok(b.call("grow", {int32_t{1}})), (std::vector<Value>{int32_t{1}}));
  MemoryView view = b.store->memory_view(mem);
  EXPECT_EQ(view.size, 2u * 65536);
  EXPECT_EQ(view.data[200], 7);
  // Offset 70000 lies in the second page (65536 to 131071), so it exists only since the first
  // growth. The guest reads the 9 back after the second growth, which shows that growing keeps the
  // contents.
  view.data[70000] = 9;
  EXPECT_EQ(expect_ok(b.store->grow(mem, 2)), 2u);
  EXPECT_EQ(b.store->memory_view(mem).size, 4u * 65536);
  EXPECT_EQ(expect_ok(b.call("sum", {int32_t{70000}, int32_t{1}})), (std::vector<Value>{int32_t{9}}));
  EXPECT_FALSE(b.store->grow(mem, 1).ok());  // the maximum is 4 pages
  // The guest learns of the same limit through the result -1; a failed `memory.grow` does not
  // trap.
  EXPECT_EQ(expect_ok(b.call("grow", {int32_t{1}})), (std::vector<Value>{int32_t{-1}}));

  uint8_t one[1];
  // The first offset past the end of the four pages.
  EXPECT_EQ(b.store->read(mem, 4 * 65536, one).error().kind, ErrorKind::kUsage);
  // Starts on the last byte but is three bytes long, so a check of the start alone would let it
  // through.
  EXPECT_FALSE(b.store->write(mem, 4 * 65536 - 1, more).ok());
  // The largest offset there is: adding the length 1 wraps around to 0, so a bounds check that
  // sums first would accept it.
  EXPECT_FALSE(b.store->read(mem, ~uint64_t{0}, one).ok());
}

// Resident memory of the whole process: the second field of statm, counted in pages. If the file
// cannot be read, the result is 0.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory of a finished run is given back, even when the thread runs nothing afterwards.
TEST(EngineStore, MemoryOfFinishedStoresIsReleased) {
  ModuleRef m = compile_fixture("main");
  constexpr uint64_t kPages = 640;  // 40 MiB
  size_t before = resident_bytes();
  for (int run = 0; run < 5; ++run) {
    // The store is destroyed at the end of each pass, which is what should free its memory.
    auto store = Store::create();
    Func log = store->host_func({{ValType::kI32, ValType::kI32}, {ValType::kI32}},
                                [](Store&, auto, auto) -> Done { return {}; });
    Instance inst = expect_ok(store->instantiate(m, std::vector<Import>{{"shim", "log", log}}));
    Memory mem = expect_ok(store->get_memory(inst, "memory"));
    ASSERT_TRUE(store->grow(mem, kPages).ok());
    MemoryView view = store->memory_view(mem);
    // One write per 4 KiB makes the pages resident. Memory that is only reserved would not show up
    // in the measurement, and the test would prove nothing.
    for (size_t at = 0; at < view.size; at += 4096) view.data[at] = 1;
  }
  // Collection may lag by a run on a busy machine; five runs that kept their memory would hold 200 MiB.
  const size_t bound = before + 2 * (kPages << 16);
  // The bound leaves room for two runs, 2 x 40 MiB = 80 MiB above the start, well below the 200
  // MiB of five kept memories.
  size_t after = resident_bytes();
  // Waits at most 100 x 20 ms = 2 s. This thread runs no guest code meanwhile, so the release must
  // not depend on a later run.
  for (int i = 0; i < 100 && after > bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = resident_bytes();
  }
  EXPECT_LT(after, bound)
      << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

TEST(EngineStore, Globals) {
  Basic b;
  Global counter = expect_ok(b.store->get_global(b.instance, "counter"));
  EXPECT_EQ(expect_ok(b.store->global_get(counter)), Value(int32_t{7}));
  ASSERT_TRUE(b.store->global_set(counter, int32_t{-9}).ok());
  EXPECT_EQ(expect_ok(b.store->global_get(counter)), Value(int32_t{-9}));
  // The global is an i32; an i64 is refused even though the value 1 would fit.
  EXPECT_FALSE(b.store->global_set(counter, int64_t{1}).ok());
  Global fixed = expect_ok(b.store->get_global(b.instance, "fixed"));
  EXPECT_EQ(expect_ok(b.store->global_get(fixed)), Value(int64_t{-5}));
  // The type matches here, so being immutable is the only reason left for the refusal.
  EXPECT_EQ(b.store->global_set(fixed, int64_t{1}).error().kind, ErrorKind::kUsage);
}

TEST(EngineStore, TrapsFailTheCallAndTheEngineGoesOn) {
  ModuleRef m = compile_fixture("basic");
  struct Case {
    const char* func;
    std::vector<Value> args;
    const char* message;
  };
  // Each text is looked for inside the trap message. The smallest i32 divided by -1 would be 2^31,
  // one more than the largest i32, so it traps with a message of its own and not as a division by
  // zero.
  const Case cases[] = {
      {"unreachable", {}, "unreachable"},
      {"out_of_bounds", {}, "out of bounds"},
      {"divide", {int32_t{1}, int32_t{0}}, "divide by zero"},
      {"divide", {std::numeric_limits<int32_t>::min(), int32_t{-1}}, "unrepresentable"},
      {"recurse", {int32_t{0}}, "call stack"},
  };
  for (const Case& c : cases) {
    // Every case gets its own instance of the one shared module, so a trap that damaged the module
    // or the thread's engine would show in the call that follows.
    Basic b(m);
    auto r = b.call(c.func, c.args);
    ASSERT_FALSE(r.ok()) << c.func;
    EXPECT_EQ(r.error().kind, ErrorKind::kTrap) << c.func;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    // The next call on a new instance works.
    Basic next(m);
    EXPECT_EQ(expect_ok(next.call("call_add", {int32_t{1}, int32_t{2}})), (std::vector<Value>{int32_t{103}}));
  }
}

TEST(EngineStore, HostFailuresFailOnlyThatCall) {
  Basic b;
  auto r = b.call("call_fail", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kHost);
  EXPECT_EQ(r.error().message, "no such file");

  // A C++ exception from a host function must come out as an error of the call. A std::exception
  // brings its text along; a thrown int, as below, has none, so only the kind is checked.
  b.fail = []() -> Done { throw std::runtime_error("boom"); };
  r = b.call("call_fail", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kHost);
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);

  b.fail = []() -> Done { throw 42; };
  EXPECT_EQ(b.call("call_fail", {}).error().kind, ErrorKind::kHost);

  b.fail = []() -> Done { return {}; };
  // The same instance has been through three failures by now and still works: a host error ends
  // the call, not the store.
  EXPECT_EQ(expect_ok(b.call("call_fail", {})), (std::vector<Value>{int32_t{1}}));
  EXPECT_EQ(expect_ok(b.call("call_add", {int32_t{1}, int32_t{1}})), (std::vector<Value>{int32_t{102}}));
}

// Guest code may catch the exception a host failure becomes; the call fails all the same.
TEST(EngineStore, HostFailureCaughtByTheGuestStillFailsTheCall) {
  auto store = Store::create();
  bool fail = true;
  // Holds `fail` by reference, so the flag set further down changes what the next call does.
  Func f = store->host_func({}, [&](Store&, auto, auto) -> Done {
    if (fail) return pexa::err(Error{ErrorKind::kHost, "refused"});
    return {};
  });
  Instance inst =
      expect_ok(store->instantiate(compile_fixture("catch_host"), std::vector<Import>{{"host", "fail", f}}));
  // `swallow` returns 1 when nothing fails, as the last line shows. Here the host's error has to
  // win over whatever the guest makes of the exception.
  auto r = store->call(func_of(*store, inst, "swallow"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kHost);
  EXPECT_EQ(r.error().message, "refused");
  // The failure must not stick to the store: with its cause gone, the next call on the same
  // instance returns normally.
  fail = false;
  EXPECT_EQ(expect_ok(store->call(func_of(*store, inst, "swallow"), {})), (std::vector<Value>{int32_t{1}}));
}

// The start function runs as part of instantiation, so its trap is the result of `instantiate` and
// no instance comes back.
TEST(EngineStore, StartFunctionTrapFailsInstantiation) {
  auto store = Store::create();
  auto r = store->instantiate(compile_fixture("start_trap"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kTrap);
  EXPECT_NE(r.error().message.find("unreachable"), std::string::npos);
}

// A start function runs once, inside instantiation, whether the module defines it or imports it from
// another instance (as components call a main module's initialiser); the module's exports stay as declared.
TEST(EngineStore, StartFunctionsRunOnceDuringInstantiation) {
  auto store = Store::create();
  ModuleRef sets = compile_fixture("start_sets");
  // Reads the exported `runs` global, by which the fixture counts its initialisations. Each
  // instance has its own.
  auto runs_of = [&](Instance inst) {
    return std::get<int32_t>(expect_ok(store->global_get(expect_ok(store->get_global(inst, "runs")))));
  };
  Instance first = expect_ok(store->instantiate(sets, {}));
  EXPECT_EQ(runs_of(first), 1);
  EXPECT_EQ(expect_ok(store->call(func_of(*store, first, "mark"), {})), (std::vector<Value>{int32_t{42}}));
  // The module's own export under the name the engine would pick first is its own.
  EXPECT_EQ(expect_ok(store->call(func_of(*store, first, "pexa:start"), {})), (std::vector<Value>{int32_t{7}}));
  // The list must be just what the module declares, in its order. The export that the engine adds
  // to run the start function must not appear in it.
  std::vector<std::string> names;
  for (const ExportType& e : sets->exports()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"memory", "runs", "pexa:start", "mark", "again", "boom"}));
  // The engine's name for its added export must not be reachable by lookup either.
  EXPECT_FALSE(store->get_export(first, "pexa:start'").ok());

  // The second instance counts in its own global, so the first stays at 1.
  Instance second = expect_ok(store->instantiate(sets, {}));
  EXPECT_EQ(runs_of(second), 1);
  EXPECT_EQ(runs_of(first), 1);

  ModuleRef shim = compile_fixture("start_import");
  EXPECT_TRUE(shim->exports().empty());
  // `again` belongs to `first`, so instantiating the shim, whose start function is this import,
  // raises the count of `first` from 1 to 2 and leaves `second` alone.
  Func again = func_of(*store, first, "again");
  Instance shim_instance = expect_ok(store->instantiate(shim, std::vector<Import>{{"main", "_initialize", again}}));
  EXPECT_EQ(runs_of(first), 2);
  EXPECT_EQ(runs_of(second), 1);
  EXPECT_FALSE(store->get_export(shim_instance, "_initialize").ok());

  // Its failures are those of instantiation: a trap, a failing host function, an import of another type.
  Func refusing = store->host_func({}, [](Store&, auto, auto) -> Done {
    return pexa::err(Error{ErrorKind::kHost, "refused"});
  });
  Func typed = store->host_func({{ValType::kI32}, {}}, [](Store&, auto, auto) -> Done { return {}; });
  struct Case {
    Func init;
    ErrorKind kind;
    const char* text;
  };
  // Module and import name are the same in all three cases, so only the given function decides the
  // outcome. `typed` takes an i32 where the import takes nothing, so it is refused when linking,
  // before anything runs.
  const Case cases[] = {{func_of(*store, first, "boom"), ErrorKind::kTrap, "unreachable"},
                        {refusing, ErrorKind::kHost, "refused"},
                        {typed, ErrorKind::kLink, "_initialize"}};
  for (const Case& c : cases) {
    auto failed = store->instantiate(shim, std::vector<Import>{{"main", "_initialize", c.init}});
    ASSERT_FALSE(failed.ok()) << c.text;
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().message;
    EXPECT_NE(failed.error().message.find(c.text), std::string::npos) << failed.error().message;
  }
}

// The layout components use: a shim exports a table of trampolines, the main module imports them, a
// fixup module fills the table with a host function that reads guest memory and calls the guest's
// allocator, and an adapter imports the main module's memory and allocator.
TEST(EngineStore, ShimFixupAndAdapterInstancesWireTogether) {
  auto store = Store::create();
  // The order matters. `main` imports `log` from the shim, so the shim comes first; the real `log`
  // needs the memory and allocator of `main`, so it can only be made afterwards. The shim's table
  // breaks this circle: `main` is linked to a trampoline whose target is filled in later.
  Instance shim = expect_ok(store->instantiate(compile_fixture("shim"), {}));
  Instance main = expect_ok(
      store->instantiate(compile_fixture("main"),
                         std::vector<Import>{{"shim", "log", expect_ok(store->get_export(shim, "log"))}}));
  Memory memory = expect_ok(store->get_memory(main, "memory"));
  Func realloc = func_of(*store, main, "cabi_realloc");

  std::string logged;
  // Copies the guest's text out, asks the guest's allocator for a block of the same length, writes
  // the text there in upper case and returns its address. The allocator call enters the guest
  // again while `run` is still waiting for `log`, so the store must allow nested calls. An error
  // of any step is passed on and fails the outer call.
  Func log =
      store->host_func({{ValType::kI32, ValType::kI32}, {ValType::kI32}},
                       [&](Store& s, std::span<const Value> args, std::span<Value> results) -> Done {
                         // Addresses are unsigned but arrive as i32; without this cast, one of 2
                         // GiB or more would turn into a huge 64-bit offset.
                         auto ptr = static_cast<uint32_t>(std::get<int32_t>(args[0]));
                         auto len = static_cast<uint32_t>(std::get<int32_t>(args[1]));
                         logged.resize(len);
                         auto read = s.read(memory, ptr, {reinterpret_cast<uint8_t*>(logged.data()), len});
                         if (!read) return read;
                         // Old address, old size, alignment, new size: with the first two zero,
                         // `cabi_realloc` allocates a new block, here aligned to 8.
                         Value alloc[] = {int32_t{0}, int32_t{0}, int32_t{8}, static_cast<int32_t>(len)};
                         auto copy = s.call(realloc, alloc);
                         if (!copy) return pexa::err(std::move(copy).error());
                         int32_t at = std::get<int32_t>((*copy)[0]);
                         std::string upper = logged;
                         for (char& c : upper) c = static_cast<char>(std::toupper(c));
                         auto written = s.write(memory, static_cast<uint32_t>(at),
                                                {reinterpret_cast<const uint8_t*>(upper.data()), len});
                         if (!written) return written;
                         results[0] = at;
                         return {};
                       });
  int started = 0;
  Func on_start = store->host_func({}, [&](Store&, auto, auto) -> Done {
    ++started;
    return {};
  });
  Table table = expect_ok(store->get_table(shim, "$imports"));
  // The slot is empty until the fixup module has run.
  EXPECT_EQ(expect_ok(store->table_get(table, 0)), std::nullopt);
  // Instantiating is all the fixup has to do: it fills the table and its start function calls
  // `started`. No export of it is needed, so the instance is not kept.
  expect_ok(store->instantiate(
      compile_fixture("fixup"),
      std::vector<Import>{{"", "$imports", table}, {"", "0", log}, {"", "started", on_start}}));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(expect_ok(store->table_get(table, 0)).has_value());

  // Goes the whole way: `run` passes offset 16 and length 5 to the trampoline, which calls `log`
  // through the table. The host sees "hello", and `run` returns the address of the "HELLO" it
  // wrote.
  auto out =
      expect_ok(store->call(func_of(*store, main, "run"), std::vector<Value>{int32_t{16}, int32_t{5}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(logged, "hello");
  char copy[5];
  ASSERT_TRUE(store
                  ->read(memory, static_cast<uint32_t>(std::get<int32_t>(out[0])),
                         {reinterpret_cast<uint8_t*>(copy), 5})
                  .ok());
  EXPECT_EQ(std::string(copy, 5), "HELLO");
  EXPECT_EQ(std::get<int32_t>(out[0]) % 8, 0);

  Instance adapter = expect_ok(
      store->instantiate(compile_fixture("adapter"),
                         std::vector<Import>{{"env", "memory", memory}, {"env", "cabi_realloc", realloc}}));
  // The word is read back through the handle of `main`, which shows that the adapter writes to the
  // shared memory. Wasm stores little-endian, so the low byte 04 comes first.
  auto at =
      expect_ok(store->call(func_of(*store, adapter, "store_word"), std::vector<Value>{int32_t{0x01020304}}));
  uint8_t word[4];
  ASSERT_TRUE(store->read(memory, static_cast<uint32_t>(std::get<int32_t>(at[0])), word).ok());
  EXPECT_EQ(word[0], 0x04);
  EXPECT_EQ(word[3], 0x01);

  // Table entries can be replaced, cleared and grown from the host.
  ASSERT_TRUE(store->table_set(table, 0, std::nullopt).ok());
  // `main` was not linked again, yet its call now traps: the trampoline reads the slot at each
  // call, so a change takes effect at once.
  auto trapped = store->call(func_of(*store, main, "run"), std::vector<Value>{int32_t{16}, int32_t{5}});
  ASSERT_FALSE(trapped.ok());
  EXPECT_EQ(trapped.error().kind, ErrorKind::kTrap);
  auto reset = store->table_set(table, 0, log);
  ASSERT_TRUE(reset.ok()) << to_string(reset.error());
  EXPECT_TRUE(store->call(func_of(*store, main, "run"), std::vector<Value>{int32_t{16}, int32_t{5}}).ok());
  EXPECT_EQ(expect_ok(store->table_size(table)), 1u);
  EXPECT_FALSE(store->table_grow(table, 1).ok());  // its maximum is 1
  Func from_table = *expect_ok(store->table_get(table, 0));
  // A function taken out of a table can be called like any other; length 2 gives "he".
  auto via_table = expect_ok(store->call(from_table, std::vector<Value>{int32_t{16}, int32_t{2}}));
  EXPECT_EQ(logged, "he");
  EXPECT_EQ(via_table.size(), 1u);
}

// Host functions defined once for the process find the store that called them, also when a host
// function of one store runs guest code of another.
TEST(EngineStore, ProcessWideHostFunctionsFindTheirStore) {
  ModuleRef m = compile_fixture("basic");
  using V = ValType;
  // Captures nothing and takes its base from `s.data()`, so one definition can serve many stores.
  // That pointer is untyped: each store must have an int32_t set there, alive for as long as calls
  // are made.
  auto add = std::make_shared<HostFuncDef>(HostFuncDef{
      {{V::kI32, V::kI32}, {V::kI32}}, [](Store& s, auto args, auto results) -> Done {
        results[0] =
            *static_cast<int32_t*>(s.data()) + std::get<int32_t>(args[0]) + std::get<int32_t>(args[1]);
        return {};
      }});
  auto nothing =
      std::make_shared<HostFuncDef>(HostFuncDef{{}, [](Store&, auto, auto) -> Done { return {}; }});
  // Gives `add` the function passed in. Each of the other four imports gets a definition with its
  // own type around the one callback that does nothing.
  auto instantiate = [&](Store& store, Func add_func) {
    std::vector<Import> imports;
    for (const ImportType& imp : m->imports()) {
      if (imp.name == "add") {
        imports.push_back({imp.module, imp.name, add_func});
      } else {
        imports.push_back({imp.module, imp.name,
                           store.import_host(std::make_shared<HostFuncDef>(
                               HostFuncDef{imp.type.func, nothing->callback}))});
      }
    }
    return expect_ok(store.instantiate(m, imports));
  };

  auto inner = Store::create();
  int32_t inner_base = 1000;
  inner->set_data(&inner_base);
  Instance inner_instance = instantiate(*inner, inner->import_host(add));

  auto outer = Store::create();
  int32_t outer_base = 50;
  outer->set_data(&outer_base);
  EXPECT_EQ(outer->data(), &outer_base);
  // The outer store's `add` asks the inner store, whose `add` is the shared one.
  Func outer_add =
      outer->host_func({{V::kI32, V::kI32}, {V::kI32}}, [&](Store& s, auto args, auto results) -> Done {
        Value in[] = {args[0], args[1]};
        // Runs guest code of the inner store in the middle of a call of the outer one. The inner
        // call gives 1000 + 1 + 2 = 1003; `s` must still be the outer store afterwards, so its 50
        // makes 1053.
        auto r = inner->call(func_of(*inner, inner_instance, "call_add"), in);
        if (!r) return pexa::err(std::move(r).error());
        results[0] = std::get<int32_t>((*r)[0]) + *static_cast<int32_t*>(s.data());
        return {};
      });
  Instance outer_instance = instantiate(*outer, outer_add);
  auto r = expect_ok(
      outer->call(func_of(*outer, outer_instance, "call_add"), std::vector<Value>{int32_t{1}, int32_t{2}}));
  EXPECT_EQ(r, (std::vector<Value>{int32_t{1053}}));

  // The same definition in a second store on another thread.
  int32_t result = 0;
  // The thread makes its own store, since stores do not cross threads, and shares only the
  // definition and the module. Its base gives 7 + 1 + 1 = 9.
  std::thread([&] {
    auto store = Store::create();
    int32_t base = 7;
    store->set_data(&base);
    Instance inst = instantiate(*store, store->import_host(add));
    auto out = store->call(func_of(*store, inst, "call_add"), std::vector<Value>{int32_t{1}, int32_t{1}});
    result = out.ok() ? std::get<int32_t>((*out)[0]) : -1;
  }).join();
  EXPECT_EQ(result, 9);
}

TEST(EngineStore, EndlessLoopIsStoppedFromAnotherThread) {
  ModuleRef m = compile_fixture("basic");
  Basic b(m);
  // The store refuses calls from other threads, so the stopper gets this handle and not the store.
  auto handle = b.store->interrupt_handle();
  // The 50 ms give `spin` time to start. Should the interrupt come first, the result is the same,
  // since an interrupted store refuses later calls as well.
  std::thread stopper([handle] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handle->interrupt();
  });
  auto r = b.call("spin", {});
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kInterrupted);
  EXPECT_TRUE(handle->interrupted());
  // The store is finished; the thread's engine is not.
  EXPECT_EQ(b.call("call_add", {int32_t{1}, int32_t{1}}).error().kind, ErrorKind::kInterrupted);
  Basic next(m);
  EXPECT_EQ(expect_ok(next.call("call_add", {int32_t{1}, int32_t{1}})), (std::vector<Value>{int32_t{102}}));
}

TEST(EngineStore, DeadlineStopsAnEndlessLoop) {
  ModuleRef m = compile_fixture("basic");
  Basic b(m);
  auto start = std::chrono::steady_clock::now();
  // A deadline is a point in time, not a budget per call: the short call ends before it, and the
  // loop is stopped by it.
  b.store->set_deadline(start + std::chrono::milliseconds(60));
  EXPECT_TRUE(b.call("call_add", {int32_t{1}, int32_t{1}}).ok());
  auto r = b.call("spin", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kInterrupted);
  // Only a lower bound, because a busy machine may fire late, but never early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  // Guest code in a start function is stopped the same way.
  auto spinning = Store::create();
  // Set before instantiating, as the start function would not return to let it be set later.
  spinning->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  auto started = spinning->instantiate(compile_fixture("start_spin"), {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, ErrorKind::kInterrupted);

  // A cleared deadline never fires; one of a finished store touches nobody else.
  Basic other(m);
  other.store->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  other.store->set_deadline(std::nullopt);
  // Sleeps well past the 10 ms, so a deadline still armed would have fired by the time of the
  // call.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(other.call("call_add", {int32_t{1}, int32_t{1}}).ok());
}

// A store's deadline lies far ahead (minutes) while its run ends at once: the deadlines of finished
// stores must not pile up, or a busy daemon would keep every run of the last minutes in memory.
TEST(EngineStore, DeadlinesOfFinishedStoresAreNotKept) {
  auto live = Store::create();
  // This store outlives the loop and gives the lower bound: clearing out finished stores must not
  // take the deadline of a live one.
  live->set_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  for (int i = 0; i < 20000; ++i) {
    // Destroyed at the end of each pass, an hour before its deadline, so expiry cannot be what
    // removes the entry.
    auto store = Store::create();
    store->set_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  // Some entries of finished stores may linger, but 200 out of 20000 means that their number does
  // not grow with the number of runs.
  EXPECT_LE(Engine::get().pending_deadlines(), 200u);
  EXPECT_GE(Engine::get().pending_deadlines(), 1u);  // the live store's
}

// Runs `body` on a thread with the given stack size.
void run_with_stack(size_t stack, std::function<void()> body) {
  // std::thread offers no way to choose the stack size, hence pthreads.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  // pthread_create passes a single pointer, so the body moves to the heap; the new thread owns it
  // and deletes it after running it.
  auto* fn = new std::function<void()>(std::move(body));
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                fn),
            0);
  pthread_attr_destroy(&attr);
  // Waiting here lets a body capture the caller's locals by reference.
  pthread_join(thread, nullptr);
}

TEST(EngineStore, ModulesAreSharedAcrossThreads) {
  ModuleRef m = compile_fixture("basic");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Store and instance are new in every round and stay on this thread; only the module is
        // shared.
        Basic b(m);
        auto r = b.call("call_add", {int32_t{t}, int32_t{i}});
        // Both numbers go into the sum, so a result that strayed from another thread would show:
        // thread 3 in round 19 expects 3 + 19 + 100 = 122. With 4 threads of 20 rounds, 80 must be
        // right.
        if (r.ok() && (*r)[0] == Value(int32_t{t + i + 100})) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);

  // Deep recursion on a thread with the smallest stack that runs guest code is a trap, not a crash.
  bool trapped = false;
  // The stack is 1 MiB. The engine has to stop the recursion within it, since running over the
  // real end would kill the process.
  run_with_stack(1 << 20, [&] {
    Basic b(m);
    auto r = b.call("recurse", {int32_t{0}});
    trapped = !r.ok() && r.error().kind == ErrorKind::kTrap;
    // The same instance must still work once the stack has unwound.
    auto again = b.call("call_add", {int32_t{1}, int32_t{2}});
    trapped = trapped && again.ok();
  });
  EXPECT_TRUE(trapped);
}

}  // namespace
}  // namespace pexa::wasm
