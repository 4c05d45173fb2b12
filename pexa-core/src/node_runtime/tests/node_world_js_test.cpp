// A node written in JavaScript (jco componentize, about 12 MB, many WASI imports) through the runtime.
// WASI comes from the node's own host set.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "node_runtime/node_world.hpp"
#include "node_runtime/tests/component_fixture.hpp"
#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;

using testing::fixture;
using testing::NoHost;

TEST(NodeWorldJs, JavaScriptComponentRuns) {
  std::vector<uint8_t> bytes = fixture("js_node");
  ASSERT_FALSE(bytes.empty());
  auto compiled = cm::CompiledComponent::compile(bytes);
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  auto pre = NodeWorldPre::create(*compiled);
  ASSERT_TRUE(pre.ok()) << pre.error();

  for (int run = 0; run < 2; ++run) {  // a fresh instance each time, as node runs do
    auto store = wasm::Store::create();
    wasi::WasiCtx ctx;
    cm::Linker linker;
    wasi::add_to_linker(linker, ctx);
    NoHost host;
    ASSERT_TRUE(NodeWorld::add_to_linker(linker, [&]() -> NodeHost& { return host; }).ok());
    auto w = pre->instantiate(*store, linker);
    ASSERT_TRUE(w.ok()) << w.error();
    auto out = w->run(R"({"text":"grüße ✓","n":1})");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, R"({"echoed":{"text":"grüße ✓","n":1},"upper":"GRÜSSE ✓","at":true})");
    EXPECT_GT(ctx.discarded_bytes, 0u);  // console.log and console.error went to WASI streams
  }
}

}  // namespace
}  // namespace pexa::node_runtime
