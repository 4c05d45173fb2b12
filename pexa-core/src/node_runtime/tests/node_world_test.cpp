// The node world over real components (built by fixtures/components) on the real engine.
#include "node_runtime/node_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "node_runtime/tests/component_fixture.hpp"

namespace pexa::node_runtime {
namespace {

namespace cm = wasm::component;

using testing::compile;
using testing::fixture;

// Records what the guest sent and answers with fixed values.
struct TestHost : NodeHost {
  // Each operation adds its line before it fails or throws, so failed calls are listed too.
  std::vector<std::string> calls;
  // Makes every operation return its error, and `exists` return false. It can be switched between
  // runs of one instance.
  bool fail = false;
  bool throw_in_read = false;

  Result<std::string> read(std::string path) override {
    calls.push_back("read " + path);
    if (throw_in_read) throw std::runtime_error("disk on fire");
    if (fail) return err("fs read: no such file");
    return std::string("content of ") + path;
  }
  Result<std::string> write(std::string path, std::string content) override {
    calls.push_back("write " + path + " " + content);
    if (fail) return err("доступ запрещён");
    // Counts bytes, not characters. The text the guest writes in the tests below is 22 ASCII bytes
    // plus 2 for é, 3 for € and 4 for the emoji, which gives "wrote 31".
    return std::string("wrote ") + std::to_string(content.size());
  }
  Result<std::vector<std::string>> list_dir(std::string path) override {
    calls.push_back("list-dir " + path);
    if (fail) return err("fs list: gone");
    // The empty name in the middle shows that list elements keep their place; joined with commas
    // it appears as ",,".
    return std::vector<std::string>{"a.txt", "", "ünï"};
  }
  bool exists(std::string path) override {
    calls.push_back("exists " + path);
    return !fail;
  }
  Result<std::pair<uint32_t, std::string>> request(std::string method, std::string url, Headers headers,
                                                   std::optional<std::string> body) override {
    // Headers are joined in the order received, so a reordering would show in the recorded line.
    std::string h;
    for (auto& [k, v] : headers) h += k + "=" + v + ";";
    calls.push_back("request " + method + " " + url + " " + h + " " + (body ? *body : "<none>"));
    if (fail) return err("http: refused");
    return std::pair<uint32_t, std::string>{201, "created"};
  }
  Result<ExecResult> exec_run(std::vector<std::string> argv, std::string cwd, uint32_t timeout_ms,
                              uint32_t stdout_limit, uint32_t stderr_limit) override {
    std::string a;
    // The brackets make an empty argument visible as "[]".
    for (auto& s : argv) a += "[" + s + "]";
    calls.push_back("exec-run " + a + " " + cwd + " " + std::to_string(timeout_ms) + " " +
                    std::to_string(stdout_limit) + " " + std::to_string(stderr_limit));
    if (fail) return err("binary-not-allowed");
    // The values are chosen to differ: a negative exit code, output on one stream only, one flag
    // true and the next false. Swapped or misread fields would change the guest's report, "-9:out
    // ✓::TF:1234567:killed".
    return ExecResult{-9, "out ✓", "", true, false, 1234567, true};
  }
};

// Store, linker and host for one test. The linker's callback captures `this`, so a Node must stay
// where it is and outlive the instances it loads.
struct Node {
  std::unique_ptr<wasm::Store> store = wasm::Store::create();
  cm::Linker linker;
  TestHost host;
  Node() {
    auto st = NodeWorld::add_to_linker(linker, [this]() -> NodeHost& { return host; });
    EXPECT_TRUE(st.ok());
  }
  // Errors from compiling and from the export lookup carry only text, so they are wrapped as kLink
  // here. Errors from `instantiate` pass through with their own kind, which the tests rely on.
  cm::Outcome<NodeWorld> load(const std::string& name) {
    auto c = compile(name);
    if (!c) return err(cm::Failure{wasm::ErrorKind::kLink, "fixture did not compile"});
    auto pre = NodeWorldPre::create(c);
    if (!pre) return err(cm::Failure{wasm::ErrorKind::kLink, pre.error()});
    return pre->instantiate(*store, linker);
  }
};

TEST(NodeWorld, EchoRunsWithEveryStringEncoding) {
  const std::string input = R"({"text":"héllo wörld € 😀"})";
  for (const char* name : {"echo", "echo_utf16", "echo_latin1_utf16"}) {
    Node n;
    auto w = n.load(name);
    ASSERT_TRUE(w.ok()) << name << ": " << w.error();
    // The emoji needs a surrogate pair in UTF-16, the empty string has no data to copy, and the
    // last text fits entirely in Latin-1, which matters to the encoding that can switch between
    // the two.
    for (const std::string& in : {input, std::string(), std::string("latin1 only: café")}) {
      auto out = w->run(in);
      ASSERT_TRUE(out.ok()) << name << ": " << out.error();
      EXPECT_EQ(*out, in) << name;
    }
  }
}

TEST(NodeWorld, EveryHostFunctionCrossesBothWays) {
  for (const char* name : {"host_calls", "host_calls_wasi"}) {
    Node n;
    if (std::string(name) == "host_calls_wasi") {
      // WASI itself is another host set; the node must still load and run without calling it.
      n.linker.set_fallback([](cm::Linker& l, std::string_view iface, const cm::InstanceType& type) {
        for (const auto& [fname, t] : type.exports) {
          if (t.kind == cm::ExternType::Kind::Func)
            (void)l.define(iface, fname, t.func,
                           [](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> {
                             return err("not provided in this test");
                           });
          else if (t.resource)
            (void)l.define_resource(iface, fname);
        }
        return true;
      });
    }
    auto w = n.load(name);
    ASSERT_TRUE(w.ok()) << name << ": " << w.error();
    auto out = w->run("/data/ü.txt");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out,
              "read:ok:content of /data/ü.txt\n"
              "write:ok:wrote 31\n"
              "list-dir:ok:3:a.txt,,ünï\n"
              "exists:true\n"
              "request:ok:201:created\n"
              "exec-run:ok:-9:out ✓::TF:1234567:killed")
        << name;
    EXPECT_EQ(n.host.calls, (std::vector<std::string>{
                                "read /data/ü.txt",
                                "write /data/ü.txt written by the guest: é€😀",
                                "list-dir /data/ü.txt",
                                "exists /data/ü.txt",
                                "request POST /data/ü.txt accept=text/plain;x-node=/data/ü.txt; body ✓",
                                "exec-run [/bin/echo][/data/ü.txt][] /tmp 1500 4096 512",
                            }));

    // The same instance runs again with a failing host. An error that the host returns is a value
    // for the guest, which reports it and carries on, so the run itself still succeeds.
    n.host.fail = true;
    n.host.calls.clear();
    out = w->run("x");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out,
              "read:err:fs read: no such file\n"
              "write:err:доступ запрещён\n"
              "list-dir:err:fs list: gone\n"
              "exists:false\n"
              "request:err:http: refused\n"
              "exec-run:err:binary-not-allowed");
  }
}

TEST(NodeWorld, ExceptionInHostOperationTrapsOnlyThatCall) {
  Node n;
  auto w = n.load("host_calls");
  ASSERT_TRUE(w.ok()) << w.error();
  // Set after instantiation: the host object is consulted when the guest calls, not when it is
  // linked.
  n.host.throw_in_read = true;
  auto out = w->run("p");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text.find("disk on fire"), std::string::npos) << out.error();
  // An exception is kept apart from a returned error: the run ends with kHost, and the text of the
  // exception survives in the message.
  EXPECT_EQ(out.error().kind, wasm::ErrorKind::kHost);

  // The node run failed; a new instance of the same component works.
  Node next;
  auto w2 = next.load("host_calls");
  ASSERT_TRUE(w2.ok()) << w2.error();
  EXPECT_TRUE(w2->run("p").ok());
}

TEST(NodeWorld, PreTextsForMissingExports) {
  auto no_run = NodeWorldPre::create(compile("no_run"));
  ASSERT_FALSE(no_run.ok());
  // The instance is there but its function is not. The last case below lacks the instance itself
  // and gets a different text.
  EXPECT_EQ(no_run.error(), "instance export `quorvane:node/node` does not have export `run`");

  auto none = NodeWorldPre::create(compile("unknown_import"));
  EXPECT_TRUE(none.ok());  // exports the instance; fails later, at instantiation

  auto c = cm::CompiledComponent::compile(fixture("echo"));
  ASSERT_TRUE(c.ok());
  // A component that exports nothing: the first text.
  static const uint8_t empty_component[] = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
  auto empty = cm::CompiledComponent::compile(empty_component);
  ASSERT_TRUE(empty.ok()) << empty.error();
  auto pre = NodeWorldPre::create(*empty);
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(pre.error(), "no exported instance named `quorvane:node/node`");
}

// All three fail with kLink, though at different steps: a component may pass
// `NodeWorldPre::create` and still be refused when its imports are matched. `load` covers both
// steps, so one loop can check them.
TEST(NodeWorld, LoadFailures) {
  struct Case {
    const char* fixture;
    const char* message_part;
  } cases[] = {
      {"run_returns_u32", "type mismatch: `run` is func(input: string) -> u32"},
      {"unknown_import", "component imports `quorvane:node/unknown-host`, which the host does not provide"},
      {"wrong_import_type", "component imports `quorvane:node/fs-host#read` as func(x: string) -> string"},
  };
  for (const auto& c : cases) {
    Node n;
    auto w = n.load(c.fixture);
    ASSERT_FALSE(w.ok()) << c.fixture;
    // Only the telling part is compared; the full message may say more around it.
    EXPECT_NE(w.error().text.find(c.message_part), std::string::npos) << c.fixture << ": " << w.error();
    EXPECT_EQ(w.error().kind, wasm::ErrorKind::kLink) << c.fixture;
  }
}

TEST(NodeWorld, WasiImportsOfAnyPatchVersionMeetOneHostSet) {
  auto c = compile("host_calls_wasi");
  ASSERT_TRUE(c);
  Node n;
  // The host set is registered under a patch version that the component does not name.
  for (const auto& [name, t] : c->type().imports) {
    // The node's own interfaces are skipped, because the constructor of `Node` has already put
    // them into the linker.
    if (name.rfind("wasi:", 0) != 0) continue;
    // Keeps the name up to "@" and puts this version in place of the component's, so linking works
    // only if differing patch versions are treated as compatible.
    std::string at99 = name.substr(0, name.find('@')) + "@0.2.99";
    for (const auto& [fname, et] : t.instance->exports) {
      if (et.kind == cm::ExternType::Kind::Func) {
        // The component only has to link against these functions; the run below succeeds without
        // needing an answer from them.
        auto unused = [](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> {
          return err("unused");
        };
        ASSERT_TRUE(n.linker.define(at99, fname, et.func, unused).ok());
      } else if (et.resource) {
        ASSERT_TRUE(n.linker.define_resource(at99, fname).ok());
      }
    }
  }
  auto w = n.load("host_calls_wasi");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_TRUE(w->run("p").ok());
}

TEST(NodeWorld, WasiAdapterReachesAHostFunction) {
  Node n;
  n.linker.set_fallback([](cm::Linker& l, std::string_view iface, const cm::InstanceType& type) {
    for (const auto& [fname, t] : type.exports) {
      if (t.kind == cm::ExternType::Kind::Func) {
        // The default for each function; the one the test is about is replaced below.
        cm::HostFunction fn = [](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> {
          return err("unused");
        };
        // Compared by prefix, so the version in the interface name does not matter.
        if (iface.starts_with("wasi:cli/environment") && fname == "get-environment")
          fn = [](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> {
            // The wanted variable stands second, so a guest that simply took the first entry would
            // report "x".
            return std::optional<cm::Value>(cm::Value::list(
                {cm::Value::list({cm::Value::string("OTHER"), cm::Value::string("x")}),
                 cm::Value::list({cm::Value::string("NODE_FIXTURE"), cm::Value::string("from WASI ✓")})}));
          };
        (void)l.define(iface, fname, t.func, fn);
      } else if (t.resource) {
        (void)l.define_resource(iface, fname);
      }
    }
    return true;
  });
  auto w = n.load("host_calls_wasi");
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("env");
  ASSERT_TRUE(out.ok()) << out.error();
  // Only the first line belongs to this test; the rest of the output is cut off.
  EXPECT_EQ(out->substr(0, out->find('\n')), "env:from WASI ✓");
}

// The fixture names the parameter of `exists` differently from the host. Functions are matched by
// their types, so it links and its calls arrive as usual.
TEST(NodeWorld, ParameterNamesDoNotMatter) {
  Node n;
  auto w = n.load("exists_renamed");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w->run("/here"), "yes");
  n.host.fail = true;
  EXPECT_EQ(*w->run("/there"), "no");
  EXPECT_EQ(n.host.calls, (std::vector<std::string>{"exists /here", "exists /there"}));
}

TEST(NodeWorld, TrapFailsTheCallAndANewInstanceWorks) {
  Node n;
  auto w = n.load("trap");
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("x");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text.find("trap"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().kind, wasm::ErrorKind::kTrap);
  // A trap leaves the instance in an unknown state, so it refuses to be entered again. The kind is
  // kUsage, not kTrap, because no guest code ran this time.
  auto same = w->run("x");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text, "the component instance failed earlier and cannot be entered again");
  EXPECT_EQ(same.error().kind, wasm::ErrorKind::kUsage);
  // Loaded through the same `Node`, so the same store and linker are still usable; the trap
  // spoiled just the one instance.
  auto again = n.load("echo");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->run("still fine"), "still fine");
}

TEST(NodeWorld, CallsBetweenComponentsCopyAndTranscodeStrings) {
  Node n;
  auto w = n.load("nested_components");
  ASSERT_TRUE(w.ok()) << w.error();
  // The guest changes only ASCII letters to upper case. é therefore stays as it is, and a faulty
  // conversion between encodings would show in it.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hello café", "HELLO CAFé"},      // Latin-1 inside the nested component
      {"hi 😀 thére €", "HI 😀 THéRE €"},  // UTF-16 inside it
      {"", ""},
  };
  for (const auto& c : cases) {
    auto out = w->run(c.in);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.out);
  }
}

// The compiled component and `pre` are shared by four threads, while each round makes its own
// store, linker and host. Five rounds per thread let instantiations overlap.
TEST(NodeWorld, CompiledComponentIsSharedAcrossThreads) {
  auto c = compile("host_calls");
  ASSERT_TRUE(c);
  auto pre = NodeWorldPre::create(c);
  ASSERT_TRUE(pre.ok());
  // Sized before the threads start, so each one writes to its own element without a lock or a
  // reallocation.
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto store = wasm::Store::create();
        cm::Linker linker;
        TestHost host;
        (void)NodeWorld::add_to_linker(linker, [&]() -> NodeHost& { return host; });
        auto w = pre->instantiate(*store, linker);
        if (!w) {
          // Errors are stored as text and compared on the main thread after the join, where a
          // failure shows what went wrong.
          outputs[i] = w.error().text;
          return;
        }
        auto out = w->run("thread " + std::to_string(i));
        outputs[i] = out ? out->substr(0, out->find('\n')) : out.error().text;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], "read:ok:content of thread " + std::to_string(i));
}

TEST(NodeWorld, ComponentStartFunctionRunsOnceAtInstantiation) {
  Node n;
  auto w = n.load("start");
  ASSERT_TRUE(w.ok()) << w.error();
  // `run` reports state that the start function left behind, so this output proves that it ran
  // before the call.
  EXPECT_EQ(*w->run("x"), "started");
}

TEST(NodeWorld, ComponentDefinedResources) {
  Node n;
  auto w = n.load("resources");
  ASSERT_TRUE(w.ok()) << w.error();
  auto out = w->run("x");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(*w->run("more"), "ok");  // handles are reused, the destructor ran for each drop
  // For this input the guest ends up passing a handle that is no longer known. The call has to
  // fail cleanly instead of reaching another resource.
  auto twice = w->run("twice");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text.find("unknown resource handle"), std::string::npos) << twice.error();
}

TEST(NodeWorld, EndlessLoopIsStoppedByTheDeadline) {
  Node n;
  auto w = n.load("loop");
  ASSERT_TRUE(w.ok()) << w.error();
  // Set after loading, so the 100 ms are spent on the run alone.
  n.store->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto out = w->run("x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, wasm::ErrorKind::kInterrupted) << out.error();
  // Far above the deadline, to leave room for a slow machine, yet it still catches a loop that is
  // not stopped in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A new `Node` has its own store, so the passed deadline does not carry over.
  Node next;
  auto echo = next.load("echo");
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(*echo->run("after"), "after");
}

// Callers tell a stopped run from a failed one by the kind, never by the clock or the text.
TEST(NodeWorld, InstantiationInAStoppedStoreIsInterrupted) {
  Node n;
  // The interrupt comes before anything runs and must not be lost: the start function of the
  // fixture is the first guest code to meet it.
  n.store->interrupt_handle()->interrupt();
  auto w = n.load("start");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, wasm::ErrorKind::kInterrupted) << w.error();
}

TEST(NodeWorld, AddToLinkerStopsAtTheFirstError) {
  cm::Linker linker;
  TestHost host;
  // Takes the name `write` in advance, so that `add_to_linker` collides in the middle of its work.
  // The function is empty because it is not called here.
  ASSERT_TRUE(linker.define("quorvane:node/fs-host", "write", run_type(), {}).ok());
  auto st = NodeWorld::add_to_linker(linker, [&]() -> NodeHost& { return host; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "`quorvane:node/fs-host#write` is already defined");
  // http-host and fs-host read came before and are there; proc-host came after and is not.
  EXPECT_NE(linker.find("quorvane:node/http-host"), nullptr);
  // What was added before the collision stays, so a linker is partly filled after a failure and
  // should not be used as if nothing had happened.
  EXPECT_EQ(linker.find("quorvane:node/fs-host")->funcs.count("read"), 1u);
  EXPECT_EQ(linker.find("quorvane:node/proc-host"), nullptr);
}

}  // namespace
}  // namespace pexa::node_runtime
