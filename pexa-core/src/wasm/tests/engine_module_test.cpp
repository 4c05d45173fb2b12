/*
 * Checks how the engine turns bytes into modules: which input it refuses, which oddities it
 * tolerates, what it reports about imports and exports, and how it copes with damaged modules. The
 * tests start from the built fixtures or from short handwritten byte strings, compile them through
 * the one shared Engine, and look at the module or the error. The mutation test goes a step
 * further and instantiates whatever still compiles, in a new store for each module.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.hpp"
#include "wasm/engine.hpp"
#include "wasm/module_info.hpp"

namespace pexa::wasm {
namespace {

using testing::compile_fixture;
using testing::fixture_bytes;

TEST(EngineModule, RefusesBytesThatAreNoModule) {
  std::vector<uint8_t> basic = fixture_bytes("basic");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The last case has a sound header, then a section 1 that declares 20 bytes and supplies one.
  const Case cases[] = {
      {"empty", {}},
      {"wrong magic", {'\0', 'a', 's', 'n', 1, 0, 0, 0}},
      {"wrong version", {'\0', 'a', 's', 'm', 2, 0, 0, 0}},
      {"truncated", std::vector<uint8_t>(basic.begin(), basic.begin() + basic.size() / 2)},
      {"section runs past the end", {'\0', 'a', 's', 'm', 1, 0, 0, 0, 1, 20, 1}},
  };
  for (const Case& c : cases) {
    auto module = Engine::get().compile(c.bytes);
    ASSERT_FALSE(module.ok()) << c.name;
    EXPECT_EQ(module.error().kind, ErrorKind::kCompile) << c.name;
    EXPECT_FALSE(module.error().message.empty()) << c.name;
  }
}

TEST(EngineModule, AcceptsMalformedCustomSections) {
  std::vector<uint8_t> bytes = fixture_bytes("basic");
  // A "name" section whose content is garbage, as some producers emit.
  const std::vector<uint8_t> junk = {0x00, 0x08, 0x04, 'n', 'a', 'm', 'e', 0x01, 0xff, 0x7f};
  // The section is framed correctly: its length 8 covers the name's length byte, four letters and
  // three bytes of content. Only the content is broken, and a custom section's content must not
  // decide whether a module is valid.
  bytes.insert(bytes.end(), junk.begin(), junk.end());
  auto module = Engine::get().compile(bytes);
  ASSERT_TRUE(module.ok()) << to_string(module.error());
  EXPECT_NE((*module)->find_export("call_add"), nullptr);
}

TEST(EngineModule, DescribesImportsAndExports) {
  ModuleRef m = compile_fixture("basic");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->imports().size(), 5u);
  const ImportType& mix = m->imports()[1];
  EXPECT_EQ(mix.module, "host");
  EXPECT_EQ(mix.name, "mix");
  EXPECT_EQ(mix.type.kind, ExternKind::kFunc);
  EXPECT_EQ(to_string(mix.type.func), "(i32, i64, f32, f64) -> (f64)");

  const ExportType* echo = m->find_export("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(to_string(echo->type.func), "(i32, i64, f32, f64) -> (i32, i64, f32, f64)");
  const ExportType* memory = m->find_export("memory");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->type.kind, ExternKind::kMemory);
  EXPECT_EQ(memory->type.memory.limits, (Limits{1, 4}));
  const ExportType* counter = m->find_export("counter");
  ASSERT_NE(counter, nullptr);
  // The flag is mutability: `counter` can be set, `fixed` below cannot.
  EXPECT_EQ(counter->type.global, (GlobalType{ValType::kI32, true}));
  EXPECT_EQ(m->find_export("fixed")->type.global, (GlobalType{ValType::kI64, false}));
  EXPECT_EQ(m->find_export("nothing"), nullptr);

  ModuleRef fixup = compile_fixture("fixup");
  ASSERT_TRUE(fixup);
  const ImportType& table = fixup->imports()[0];
  EXPECT_EQ(table.name, "$imports");
  EXPECT_EQ(table.type.kind, ExternKind::kTable);
  EXPECT_EQ(table.type.table, (TableType{ValType::kFuncRef, Limits{1, 1}}));
  // Its start function became an export of the code the engine compiled.
  const auto fixup_bytes = fixture_bytes("fixup");
  auto plan = plan_module(fixup_bytes);
  ASSERT_TRUE(plan && plan->start_export && !plan->pooled_memory);
  const auto rewritten = plan->joined();
  // Comparing with both ends given also checks the lengths, so a mere prefix would not pass.
  EXPECT_TRUE(std::equal(rewritten.begin(), rewritten.end(), fixup->wire_bytes().begin(), fixup->wire_bytes().end()));
}

// Mutated modules either fail to compile or compile and instantiate with every import given as a
// host function; nothing crashes or hangs. Bounded: a fixed seed and count.
TEST(EngineModule, MutatedModulesFailCleanly) {
  std::vector<std::vector<uint8_t>> seeds = {fixture_bytes("basic"), fixture_bytes("main"),
                                             fixture_bytes("fixup")};
  // State of a 64-bit xorshift generator. It must not be zero, because zero would yield zero
  // forever.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int compiled = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> bytes = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      // Skips the eight header bytes, so that edits reach the sections instead of failing at the
      // magic or version. The size is taken anew for each edit, since an erase shrinks the module.
      size_t at = 8 + next() % (bytes.size() - 8);
      switch (next() % 3) {
        case 0:
          bytes[at] ^= static_cast<uint8_t>(1u << (next() % 8));
          break;
        case 1:
          bytes[at] = static_cast<uint8_t>(next());
          break;
        default:
          bytes.erase(bytes.begin() + static_cast<long>(at));
          break;
      }
    }
    auto module = Engine::get().compile(bytes);
    if (!module) {
      EXPECT_EQ(module.error().kind, ErrorKind::kCompile);
      continue;
    }
    ++compiled;
    auto store = Store::create();
    std::vector<Import> imports;
    for (const ImportType& imp : (*module)->imports()) {
      // Other kinds, such as the table of `fixup`, are left out; such a module ends in an
      // instantiation error, which is accepted below.
      if (imp.type.kind != ExternKind::kFunc) continue;
      imports.push_back({imp.module, imp.name,
                         store->host_func(imp.type.func, [](Store&, auto, auto) -> Done { return {}; })});
    }
    auto instance = store->instantiate(*module, imports);
    if (!instance) {
      // The imports follow the module's own types, so an error that blames the host's use of the
      // API would be wrong here.
      EXPECT_NE(instance.error().kind, ErrorKind::kUsage) << instance.error().message;
    }
  }
  // If every mutant were refused, the instantiation half would have tested nothing.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace pexa::wasm
