// A node written in JavaScript (jco componentize, about 12 MB, many WASI imports) through the runtime.
// WASI comes from the node's own host set.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "node_runtime/node_world.hpp"
#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;

struct NoHost : NodeHost {
  Result<std::string> read(std::string) override { return err("unused"); }
  Result<std::string> write(std::string, std::string) override { return err("unused"); }
  Result<std::vector<std::string>> list_dir(std::string) override { return err("unused"); }
  bool exists(std::string) override { return false; }
  Result<std::pair<uint32_t, std::string>> request(std::string, std::string, Headers,
                                                   std::optional<std::string>) override {
    return err("unused");
  }
  Result<ExecResult> exec_run(std::vector<std::string>, std::string, uint32_t, uint32_t, uint32_t) override {
    return err("unused");
  }
};

TEST(NodeWorldJs, JavaScriptComponentRuns) {
  std::ifstream in(std::string(PEXA_FIXTURE_COMPONENTS) + "/js_node.wasm", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
