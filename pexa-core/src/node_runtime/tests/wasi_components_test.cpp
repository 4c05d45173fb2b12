// Real components (a C node through the WASI adapter, a hand-written one) run with the WASI host set on the
// real engine. The JavaScript node, which imports more of WASI, runs in node_world_js_test.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "node_runtime/node_world.hpp"
#include "node_runtime/tests/component_fixture.hpp"
#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;

using testing::compile;
using testing::NoHost;

// One node run: its own store, WASI context and linker.
struct NodeRun {
  std::unique_ptr<wasm::Store> store = wasm::Store::create();
  wasi::WasiCtx ctx;
  NoHost host;
  cm::Linker linker;
  NodeRun() {
    wasi::add_to_linker(linker, ctx);
    EXPECT_TRUE(NodeWorld::add_to_linker(linker, [this]() -> NodeHost& { return host; }).ok());
  }
  cm::Outcome<NodeWorld> load(const cm::CompiledComponentRef& c) {
    auto pre = NodeWorldPre::create(c);
    if (!pre) return err(cm::Failure{wasm::ErrorKind::kLink, pre.error()});
    return pre->instantiate(*store, linker);
  }
};

TEST(WasiComponents, CNodeThroughTheAdapterSeesClocksRandomAndNothingElse) {
  auto c = compile("wasi_probe_wasi");
  ASSERT_TRUE(c);
  NodeRun r;
  auto w = r.load(c);
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("{}");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out,
            "slept-30ms:yes\n"
            "wall-after-2025:yes\n"
            "random:differ\n"
            "stdout:14,0\n"
            "stderr:13\n"
            "stdin:0\n"
            "fopen:Capabilities insufficient\n"
            "home:unset\n");
  EXPECT_EQ(r.ctx.discarded_bytes, 14u + 13u);
}

TEST(WasiComponents, HostCallsNodeReadsNoEnvironment) {
  auto c = compile("host_calls_wasi");
  ASSERT_TRUE(c);
  NodeRun r;
  auto w = r.load(c);
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("env");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->substr(0, out->find('\n')), "env:(unset)");
}

TEST(WasiComponents, DroppedHandlesRunTheHostDestructorAndABadDropTrapsOnlyThatCall) {
  auto c = compile("wasi_network_drop");
  ASSERT_TRUE(c);
  NodeRun r;
  auto w = r.load(c);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w->run("go"), "done");
  EXPECT_EQ(r.ctx.live(), 0u);
  EXPECT_EQ(*w->run("keep"), "done");
  EXPECT_EQ(r.ctx.live(), 1u);

  auto bad = w->run("twice");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("unknown resource handle"), std::string::npos) << bad.error();

  // The next run, in a store of its own, is unaffected.
  NodeRun next;
  auto w2 = next.load(c);
  ASSERT_TRUE(w2.ok()) << w2.error();
  EXPECT_EQ(*w2->run("go"), "done");
  EXPECT_EQ(next.ctx.live(), 0u);
}

TEST(WasiComponents, SocketsAreMadeButNameLookupsAreRefused) {
  auto c = compile("wasi_sockets");
  ASSERT_TRUE(c);
  NodeRun r;
  auto w = r.load(c);
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("{}");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "socket made, name refused");
  EXPECT_EQ(r.ctx.live(), 0u);
}

TEST(WasiComponents, EveryFunctionOfWasiLinksWithItsExactType) {
  // Made by jco from the WASI 0.2.12 WIT files: it imports every stable interface and function.
  auto c = compile("wasi_all");
  ASSERT_TRUE(c);
  // The WIT's functions are the host set's, less `network-error-code`, which the WIT marks unstable.
  std::map<std::string, std::set<std::string>> imported, defined;
  for (const auto& [name, t] : c->type().imports)
    for (const auto& [f, et] : t.instance->exports)
      if (et.kind == cm::ExternType::Kind::Func) imported[name.substr(0, name.find('@'))].insert(f);
  for (const auto& i : wasi::host_set())
    for (const auto& f : i.funcs)
      if (f.name != "network-error-code") defined[i.name].insert(f.name);
  EXPECT_EQ(imported, defined);
  NodeRun r;
  auto inst = cm::ComponentInstance::instantiate(*r.store, c, r.linker);
  EXPECT_TRUE(inst.ok()) << inst.error();
}

TEST(WasiComponents, ImportsOutsideTheHostSetStillFail) {
  auto c = compile("unknown_import");
  ASSERT_TRUE(c);
  NodeRun r;
  auto w = r.load(c);
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace pexa::node_runtime
