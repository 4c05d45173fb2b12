// Linker names: every `wasi:*@0.2.x` meets one definition; other names must match exactly.
#include "component/linker.hpp"

#include <gtest/gtest.h>

namespace pexa::wasm::component {
namespace {

FuncTypePtr nullary() { return std::make_shared<FuncType>(); }
// Succeeds with an empty optional, the outcome of a call that has no result, in line with
// nullary().
HostFunction nothing() {
  return [](std::vector<Value>&) -> Result<std::optional<Value>> { return std::optional<Value>(); };
}

TEST(ComponentLinker, InterfaceNames) {
  Linker l;
  ASSERT_TRUE(l.define("wasi:io/streams@0.2.12", "f", nullary(), nothing()).ok());
  ASSERT_TRUE(l.define("quorvane:node/fs-host", "read", nullary(), nothing()).ok());
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"wasi:io/streams@0.2.12", true}, {"wasi:io/streams@0.2.0", true},
      {"wasi:io/streams@0.2.6", true},  {"wasi:io/streams@0.3.0", false},
      {"wasi:io/streams", false},       {"wasi:io/error@0.2.12", false},
      {"quorvane:node/fs-host", true},  {"quorvane:node/fs-host@0.2.0", false},
  };
  // EXPECT keeps the loop going after a mismatch, so one run reports each name that fails.
  for (const auto& c : cases) EXPECT_EQ(l.find(c.name) != nullptr, c.found) << c.name;
  // The same function under another patch version is the same definition.
  auto again = l.define("wasi:io/streams@0.2.3", "f", nullary(), nothing());
  // The message quotes the version asked for now, 0.2.3, although the existing definition was made
  // under 0.2.12.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "`wasi:io/streams@0.2.3#f` is already defined");
}

TEST(ComponentLinker, FallbackDefinesOnDemand) {
  Linker l;
  int asked = 0;
  l.set_fallback([&](Linker& self, std::string_view name, const InstanceType&) {
    ++asked;
    // Counted before this check, so a declined name also adds to `asked`. Returning false leaves
    // the name undefined, and resolve then gives null.
    if (name.rfind("wasi:", 0) != 0) return false;
    (void)self.define(name, "g", nullary(), nothing());
    return true;
  });
  EXPECT_NE(l.resolve("wasi:random/random@0.2.1", nullptr), nullptr);
  EXPECT_NE(l.resolve("wasi:random/random@0.2.9", nullptr), nullptr);  // defined by the first call
  EXPECT_EQ(l.resolve("acme:x/y", nullptr), nullptr);
  // One call for the first wasi:random name and one for acme:x/y. The 0.2.9 lookup finds what the
  // 0.2.1 call defined and does not ask again.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace pexa::wasm::component
