// A node written in JavaScript (jco componentize, about 12 MB, many WASI imports) through the runtime.
// The WASI host set itself lives elsewhere: the few functions this node needs are answered here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "node_runtime/node_world.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;
using cm::Value;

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

Result<std::optional<Value>> some(Value v) { return std::optional<Value>(std::move(v)); }

// Clocks and randomness answer; every other WASI function fails the call that reaches it.
bool minimal_wasi(cm::Linker& l, std::string_view iface, const cm::InstanceType& type) {
  if (!iface.starts_with("wasi:")) return false;
  for (const auto& [name, t] : type.exports) {
    if (t.resource) {
      (void)l.define_resource(iface, name);
      continue;
    }
    if (t.kind != cm::ExternType::Kind::Func) continue;
    std::string full = std::string(iface) + "#" + name;
    cm::HostFunction fn = [full](std::vector<Value>&) -> Result<std::optional<Value>> {
      return err("not available: " + full);
    };
    if (iface.starts_with("wasi:clocks/monotonic-clock") && name == "now")
      fn = [](std::vector<Value>&) { return some(Value::u(1'000'000)); };
    if (iface.starts_with("wasi:clocks/wall-clock") && name == "now")
      fn = [](std::vector<Value>&) { return some(Value::record({Value::u(1'765'000'000), Value::u(0)})); };
    if (name == "get-random-u64")
      fn = [](std::vector<Value>&) { return some(Value::u(0x0123456789abcdefull)); };
    if (name == "get-random-bytes")
      fn = [](std::vector<Value>& a) {
        return some(Value::list(std::vector<Value>(a[0].bits, Value::u(0x5a))));
      };
    (void)l.define(iface, name, t.func, fn);
  }
  return true;
}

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
    cm::Linker linker;
    NoHost host;
    ASSERT_TRUE(NodeWorld::add_to_linker(linker, [&]() -> NodeHost& { return host; }).ok());
    linker.set_fallback(minimal_wasi);
    auto w = pre->instantiate(*store, linker);
    ASSERT_TRUE(w.ok()) << w.error();
    auto out = w->run(R"({"text":"grüße ✓","n":1})");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, R"({"echoed":{"text":"grüße ✓","n":1},"upper":"GRÜSSE ✓","at":true})");
  }
}

}  // namespace
}  // namespace pexa::node_runtime
