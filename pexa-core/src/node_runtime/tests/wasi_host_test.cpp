// The WASI 0.2 host set: what each function gives a node, straight through the linker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime::wasi {
namespace {

using cm::Value;
using Clock = std::chrono::steady_clock;

// The interfaces and functions of WASI 0.2 that nodes may import, as the WIT files declare them.
const std::map<std::string, std::set<std::string>> kWit = {
    {"wasi:io/error", {"[method]error.to-debug-string"}},
    {"wasi:io/poll", {"[method]pollable.ready", "[method]pollable.block", "poll"}},
    {"wasi:io/streams",
     {"[method]input-stream.read", "[method]input-stream.blocking-read", "[method]input-stream.skip",
      "[method]input-stream.blocking-skip", "[method]input-stream.subscribe",
      "[method]output-stream.check-write", "[method]output-stream.write",
      "[method]output-stream.blocking-write-and-flush", "[method]output-stream.flush",
      "[method]output-stream.blocking-flush", "[method]output-stream.subscribe",
      "[method]output-stream.write-zeroes", "[method]output-stream.blocking-write-zeroes-and-flush",
      "[method]output-stream.splice", "[method]output-stream.blocking-splice"}},
    {"wasi:clocks/wall-clock", {"now", "resolution"}},
    {"wasi:clocks/monotonic-clock", {"now", "resolution", "subscribe-instant", "subscribe-duration"}},
    {"wasi:random/random", {"get-random-bytes", "get-random-u64"}},
    {"wasi:random/insecure", {"get-insecure-random-bytes", "get-insecure-random-u64"}},
    {"wasi:random/insecure-seed", {"insecure-seed"}},
    {"wasi:cli/environment", {"get-environment", "get-arguments", "initial-cwd"}},
    {"wasi:cli/exit", {"exit", "exit-with-code"}},
    {"wasi:cli/stdin", {"get-stdin"}},
    {"wasi:cli/stdout", {"get-stdout"}},
    {"wasi:cli/stderr", {"get-stderr"}},
    {"wasi:cli/terminal-input", {}},
    {"wasi:cli/terminal-output", {}},
    {"wasi:cli/terminal-stdin", {"get-terminal-stdin"}},
    {"wasi:cli/terminal-stdout", {"get-terminal-stdout"}},
    {"wasi:cli/terminal-stderr", {"get-terminal-stderr"}},
    {"wasi:filesystem/preopens", {"get-directories"}},
    {"wasi:filesystem/types",
     {"[method]descriptor.read-via-stream",
      "[method]descriptor.write-via-stream",
      "[method]descriptor.append-via-stream",
      "[method]descriptor.advise",
      "[method]descriptor.sync-data",
      "[method]descriptor.get-flags",
      "[method]descriptor.get-type",
      "[method]descriptor.set-size",
      "[method]descriptor.set-times",
      "[method]descriptor.read",
      "[method]descriptor.write",
      "[method]descriptor.read-directory",
      "[method]descriptor.sync",
      "[method]descriptor.create-directory-at",
      "[method]descriptor.stat",
      "[method]descriptor.stat-at",
      "[method]descriptor.set-times-at",
      "[method]descriptor.link-at",
      "[method]descriptor.open-at",
      "[method]descriptor.readlink-at",
      "[method]descriptor.remove-directory-at",
      "[method]descriptor.rename-at",
      "[method]descriptor.symlink-at",
      "[method]descriptor.unlink-file-at",
      "[method]descriptor.is-same-object",
      "[method]descriptor.metadata-hash",
      "[method]descriptor.metadata-hash-at",
      "[method]directory-entry-stream.read-directory-entry",
      "filesystem-error-code"}},
    {"wasi:sockets/network", {"network-error-code"}},
    {"wasi:sockets/instance-network", {"instance-network"}},
    {"wasi:sockets/ip-name-lookup",
     {"resolve-addresses", "[method]resolve-address-stream.resolve-next-address",
      "[method]resolve-address-stream.subscribe"}},
    {"wasi:sockets/tcp-create-socket", {"create-tcp-socket"}},
    {"wasi:sockets/udp-create-socket", {"create-udp-socket"}},
    {"wasi:sockets/tcp",
     {"[method]tcp-socket.start-bind",
      "[method]tcp-socket.finish-bind",
      "[method]tcp-socket.start-connect",
      "[method]tcp-socket.finish-connect",
      "[method]tcp-socket.start-listen",
      "[method]tcp-socket.finish-listen",
      "[method]tcp-socket.accept",
      "[method]tcp-socket.local-address",
      "[method]tcp-socket.remote-address",
      "[method]tcp-socket.is-listening",
      "[method]tcp-socket.address-family",
      "[method]tcp-socket.set-listen-backlog-size",
      "[method]tcp-socket.keep-alive-enabled",
      "[method]tcp-socket.set-keep-alive-enabled",
      "[method]tcp-socket.keep-alive-idle-time",
      "[method]tcp-socket.set-keep-alive-idle-time",
      "[method]tcp-socket.keep-alive-interval",
      "[method]tcp-socket.set-keep-alive-interval",
      "[method]tcp-socket.keep-alive-count",
      "[method]tcp-socket.set-keep-alive-count",
      "[method]tcp-socket.hop-limit",
      "[method]tcp-socket.set-hop-limit",
      "[method]tcp-socket.receive-buffer-size",
      "[method]tcp-socket.set-receive-buffer-size",
      "[method]tcp-socket.send-buffer-size",
      "[method]tcp-socket.set-send-buffer-size",
      "[method]tcp-socket.subscribe",
      "[method]tcp-socket.shutdown"}},
    {"wasi:sockets/udp",
     {"[method]udp-socket.start-bind", "[method]udp-socket.finish-bind", "[method]udp-socket.stream",
      "[method]udp-socket.local-address", "[method]udp-socket.remote-address",
      "[method]udp-socket.address-family", "[method]udp-socket.unicast-hop-limit",
      "[method]udp-socket.set-unicast-hop-limit", "[method]udp-socket.receive-buffer-size",
      "[method]udp-socket.set-receive-buffer-size", "[method]udp-socket.send-buffer-size",
      "[method]udp-socket.set-send-buffer-size", "[method]udp-socket.subscribe",
      "[method]incoming-datagram-stream.receive", "[method]incoming-datagram-stream.subscribe",
      "[method]outgoing-datagram-stream.check-send", "[method]outgoing-datagram-stream.send",
      "[method]outgoing-datagram-stream.subscribe"}},
};

TEST(WasiHostSet, EveryFunctionOfEveryInterfaceIsDefinedAtAnyPatchVersion) {
  std::map<std::string, std::set<std::string>> have;
  for (const auto& i : host_set())
    for (const auto& f : i.funcs) have[i.name].insert(f.name);
  for (const auto& i : host_set()) have[i.name];
  EXPECT_EQ(have, kWit);

  for (const char* version : {"@0.2.0", "@0.2.3", "@0.2.12", "@0.2.99"}) {
    WasiCtx ctx;
    cm::Linker linker;
    add_to_linker(linker, ctx);
    for (const auto& [name, funcs] : kWit) {
      const auto* iface = linker.resolve(name + version, nullptr);
      ASSERT_NE(iface, nullptr) << name << version;
      for (const auto& f : funcs) EXPECT_TRUE(iface->funcs.count(f)) << name << version << " " << f;
    }
  }
  // Other versions and other packages stay unknown.
  WasiCtx ctx;
  cm::Linker linker;
  add_to_linker(linker, ctx);
  for (const char* name : {"wasi:io/streams", "wasi:io/streams@0.3.0", "wasi:io/streams@0.2.x",
                           "wasi:nothing/here@0.2.0", "quorvane:node/fs-host", "wasi:keyvalue/store@0.2.0"})
    EXPECT_EQ(linker.resolve(name, nullptr), nullptr) << name;
}

TEST(WasiHostSet, ResourcesAreDeclaredWhereverTheirInterfacesUseThem) {
  const std::map<std::string, std::set<std::string>> want = {
      {"wasi:io/streams", {"error", "input-stream", "output-stream", "pollable"}},
      {"wasi:clocks/monotonic-clock", {"pollable"}},
      {"wasi:cli/stdout", {"output-stream"}},
      {"wasi:cli/terminal-input", {"terminal-input"}},
      {"wasi:cli/terminal-stderr", {"terminal-output"}},
      {"wasi:filesystem/types",
       {"descriptor", "directory-entry-stream", "error", "input-stream", "output-stream"}},
      {"wasi:sockets/tcp", {"input-stream", "network", "output-stream", "pollable", "tcp-socket"}},
      {"wasi:sockets/network", {"error", "network"}},
  };
  for (const auto& i : host_set()) {
    auto w = want.find(i.name);
    if (w == want.end()) continue;
    std::set<std::string> got;
    for (const auto& [r, _] : i.resources) got.insert(r);
    EXPECT_EQ(got, w->second) << i.name;
  }
}

// Calls host functions as the guest would, through what the linker defined.
struct Host {
  WasiCtx ctx;
  cm::Linker linker;
  Host() { add_to_linker(linker, ctx); }

  const cm::Linker::Interface& iface(const std::string& name) {
    const auto* i = linker.resolve(name + "@0.2.12", nullptr);
    EXPECT_NE(i, nullptr) << name;
    return *i;
  }
  Result<std::optional<Value>> call(const std::string& iface_name, const std::string& fn,
                                    std::vector<Value> args = {}) {
    const auto& i = iface(iface_name);
    auto f = i.funcs.find(fn);
    if (f == i.funcs.end()) return err("no function " + fn);
    return f->second.fn(args);
  }
  Value get(const std::string& iface_name, const std::string& fn, std::vector<Value> args = {}) {
    auto r = call(iface_name, fn, std::move(args));
    EXPECT_TRUE(r.ok()) << fn << ": " << (r.ok() ? "" : r.error());
    return r.ok() && *r ? **r : Value{};
  }
  void drop(const std::string& iface_name, const std::string& res, const Value& handle) {
    iface(iface_name).resources.find(res)->second.drop(static_cast<uint32_t>(handle.bits));
  }
};

TEST(WasiHostSet, ClocksMoveAndWaitsAreReal) {
  Host h;
  uint64_t m0 = h.get("wasi:clocks/monotonic-clock", "now").bits;
  EXPECT_GT(h.get("wasi:clocks/monotonic-clock", "resolution").bits, 0u);
  Value wall = h.get("wasi:clocks/wall-clock", "now");
  EXPECT_GT(wall.items.at(0).bits, 1'735'689'600u);  // after 2025
  EXPECT_LT(wall.items.at(1).bits, 1'000'000'000u);

  auto t0 = Clock::now();
  Value sleep = h.get("wasi:clocks/monotonic-clock", "subscribe-duration", {Value::u(30'000'000)});
  Value at = h.get("wasi:clocks/monotonic-clock", "subscribe-instant", {Value::u(m0 + 3'600'000'000'000)});
  EXPECT_EQ(h.get("wasi:io/poll", "[method]pollable.ready", {sleep}), Value::boolean(false));
  // poll returns once the earliest is ready, naming only the ready ones.
  EXPECT_EQ(h.get("wasi:io/poll", "poll", {Value::list({at, sleep})}), Value::list({Value::u(1)}));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_GE(h.get("wasi:clocks/monotonic-clock", "now").bits - m0, 30'000'000u);

  Value short_sleep = h.get("wasi:clocks/monotonic-clock", "subscribe-duration", {Value::u(5'000'000)});
  h.get("wasi:io/poll", "[method]pollable.block", {short_sleep});
  EXPECT_EQ(h.get("wasi:io/poll", "[method]pollable.ready", {short_sleep}), Value::boolean(true));
  // A duration beyond any clock does not wrap into the past.
  Value never = h.get("wasi:clocks/monotonic-clock", "subscribe-duration", {Value::u(~uint64_t{0})});
  EXPECT_EQ(h.get("wasi:io/poll", "[method]pollable.ready", {never}), Value::boolean(false));

  EXPECT_FALSE(h.call("wasi:io/poll", "poll", {Value::list({})}).ok());               // would wait forever
  EXPECT_FALSE(h.call("wasi:io/poll", "poll", {Value::list({Value::u(999)})}).ok());  // no such pollable
}

struct Flag : wasm::InterruptHandle {
  std::atomic<bool> on{false};
  void interrupt() override { on = true; }
  bool interrupted() const override { return on; }
};

TEST(WasiHostSet, AnInterruptEndsAWaitEarly) {
  Host h;
  auto flag = std::make_shared<Flag>();
  h.ctx.set_interrupt(flag);
  Value hour = h.get("wasi:clocks/monotonic-clock", "subscribe-duration", {Value::u(3'600'000'000'000)});
  std::thread stopper([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag->interrupt();
  });
  auto t0 = Clock::now();
  auto r = h.call("wasi:io/poll", "poll", {Value::list({hour})});
  stopper.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(WasiHostSet, RandomBytesDiffer) {
  Host h;
  for (const char* iface : {"wasi:random/random", "wasi:random/insecure"}) {
    std::string bytes_fn =
        std::string(iface) == "wasi:random/random" ? "get-random-bytes" : "get-insecure-random-bytes";
    std::string u64_fn =
        std::string(iface) == "wasi:random/random" ? "get-random-u64" : "get-insecure-random-u64";
    Value a = h.get(iface, bytes_fn, {Value::u(32)});
    Value b = h.get(iface, bytes_fn, {Value::u(32)});
    ASSERT_EQ(a.items.size(), 32u);
    EXPECT_NE(a, b) << iface;
    for (const auto& v : a.items) EXPECT_LT(v.bits, 256u);
    EXPECT_NE(h.get(iface, u64_fn).bits, h.get(iface, u64_fn).bits) << iface;
    EXPECT_TRUE(h.get(iface, bytes_fn, {Value::u(0)}).items.empty());
    EXPECT_FALSE(h.call(iface, bytes_fn, {Value::u(uint64_t{1} << 40)}).ok()) << iface;
  }
  Value seed = h.get("wasi:random/insecure-seed", "insecure-seed");
  EXPECT_EQ(seed.items.size(), 2u);
  EXPECT_EQ(seed, h.get("wasi:random/insecure-seed", "insecure-seed"));
}

TEST(WasiHostSet, CommandLineGrantsNothing) {
  Host h;
  const Value closed = Value::error(Value::variant(1));
  EXPECT_EQ(h.get("wasi:cli/environment", "get-environment"), Value::list({}));
  EXPECT_EQ(h.get("wasi:cli/environment", "get-arguments"), Value::list({}));
  EXPECT_EQ(h.get("wasi:cli/environment", "initial-cwd"), Value::none());
  for (const char* t : {"stdin", "stdout", "stderr"}) {
    std::string name = std::string("wasi:cli/terminal-") + t;
    EXPECT_EQ(h.get(name, std::string("get-terminal-") + t), Value::none()) << t;
  }

  Value in = h.get("wasi:cli/stdin", "get-stdin");
  for (const char* fn : {"[method]input-stream.read", "[method]input-stream.blocking-read",
                         "[method]input-stream.skip", "[method]input-stream.blocking-skip"})
    EXPECT_EQ(h.get("wasi:io/streams", fn, {in, Value::u(10)}), closed) << fn;

  Value out = h.get("wasi:cli/stdout", "get-stdout");
  Value err_out = h.get("wasi:cli/stderr", "get-stderr");
  EXPECT_NE(out, err_out);
  EXPECT_GT(h.get("wasi:io/streams", "[method]output-stream.check-write", {out}).items.at(0).bits, 4096u);
  Value bytes = Value::list({Value::u('h'), Value::u('i')});
  EXPECT_EQ(h.get("wasi:io/streams", "[method]output-stream.write", {out, bytes}), Value::ok());
  EXPECT_EQ(h.get("wasi:io/streams", "[method]output-stream.blocking-write-and-flush", {err_out, bytes}),
            Value::ok());
  EXPECT_EQ(h.get("wasi:io/streams", "[method]output-stream.blocking-flush", {out}), Value::ok());
  EXPECT_EQ(h.get("wasi:io/streams", "[method]output-stream.splice", {out, in, Value::u(5)}), closed);
  EXPECT_EQ(h.ctx.discarded_bytes, 4u);

  EXPECT_FALSE(h.call("wasi:cli/exit", "exit", {Value::error()}).ok());
  EXPECT_EQ(h.ctx.exit_status, 1u);
  EXPECT_FALSE(h.call("wasi:cli/exit", "exit-with-code", {Value::u(3)}).ok());
  EXPECT_EQ(h.ctx.exit_status, 3u);
}

TEST(WasiHostSet, FilesystemAndEveryAddressRefuse) {
  Host h;
  EXPECT_EQ(h.get("wasi:filesystem/preopens", "get-directories"), Value::list({}));
  const Value fs_access = Value::error(Value::variant(0));
  EXPECT_EQ(h.get("wasi:filesystem/types", "[method]descriptor.open-at",
                  {Value::u(1), Value::u(0), Value::string("/etc"), Value::u(0), Value::u(1)}),
            fs_access);
  EXPECT_EQ(h.get("wasi:filesystem/types", "[method]descriptor.stat", {Value::u(1)}), fs_access);

  // Sockets are made and keep their family, but every address is refused: none binds, connects,
  // listens or sends.
  const Value access_denied = Value::error(Value::variant(1));
  Value net = h.get("wasi:sockets/instance-network", "instance-network");
  const Value loopback = Value::variant(
      0,
      Value::record({Value::u(80), Value::record({Value::u(127), Value::u(0), Value::u(0), Value::u(1)})}));
  for (const char* proto : {"tcp", "udp"}) {
    const std::string iface = std::string("wasi:sockets/") + proto;
    const std::string method = std::string("[method]") + proto + "-socket.";
    for (uint32_t family : {0u, 1u}) {
      SCOPED_TRACE(std::string(proto) + " " + std::to_string(family));
      Value made = h.get(iface + "-create-socket", std::string("create-") + proto + "-socket",
                         {Value::variant(family)});
      ASSERT_EQ(made.bits, 0u) << "ok";
      ASSERT_EQ(made.items.size(), 1u);
      const Value socket = made.items[0];
      EXPECT_EQ(h.get(iface, method + "address-family", {socket}), Value::variant(family));
      EXPECT_EQ(h.get(iface, method + "start-bind", {socket, net, loopback}), access_denied);
      EXPECT_EQ(h.get(iface, method + "local-address", {socket}), access_denied);
      if (std::string(proto) == "tcp") {
        EXPECT_EQ(h.get(iface, method + "start-connect", {socket, net, loopback}), access_denied);
        EXPECT_EQ(h.get(iface, method + "finish-connect", {socket}), access_denied);
        EXPECT_EQ(h.get(iface, method + "start-listen", {socket}), access_denied);
        EXPECT_EQ(h.get(iface, method + "is-listening", {socket}), Value::boolean(false));
      } else {
        EXPECT_EQ(h.get(iface, method + "stream", {socket, Value::some(loopback)}), access_denied);
      }
      const size_t live = h.ctx.live();
      h.drop(iface, std::string(proto) + "-socket", socket);
      EXPECT_EQ(h.ctx.live(), live - 1);
    }
  }
  for (const char* name : {"localhost", "127.0.0.1", "example.com"})
    EXPECT_EQ(h.get("wasi:sockets/ip-name-lookup", "resolve-addresses", {net, Value::string(name)}),
              Value::error(Value::variant(20)))
        << name;
}

TEST(WasiHostSet, HostResourcesLiveUntilTheirHandleIsDropped) {
  Host h;
  Value out = h.get("wasi:cli/stdout", "get-stdout");
  Value p = h.get("wasi:io/streams", "[method]output-stream.subscribe", {out});
  Value net = h.get("wasi:sockets/instance-network", "instance-network");
  EXPECT_EQ(h.ctx.live(), 3u);
  EXPECT_EQ(h.get("wasi:io/poll", "[method]pollable.ready", {p}), Value::boolean(true));
  h.drop("wasi:io/poll", "pollable", p);
  h.drop("wasi:sockets/network", "network", net);
  EXPECT_EQ(h.ctx.live(), 1u);
  // A representation of another kind, or one already gone, is no object of that kind.
  EXPECT_FALSE(h.call("wasi:io/poll", "[method]pollable.ready", {p}).ok());
  EXPECT_FALSE(h.call("wasi:io/poll", "[method]pollable.ready", {out}).ok());
  h.drop("wasi:io/poll", "pollable", out);  // wrong kind: ignored
  EXPECT_EQ(h.ctx.live(), 1u);
  h.drop("wasi:cli/stdout", "output-stream", out);
  EXPECT_EQ(h.ctx.live(), 0u);
}

TEST(WasiHostSet, HttpInterfacesLinkButEveryCallTraps) {
  // What a JavaScript component imports for `fetch`: it must instantiate, and gets no HTTP from WASI.
  cm::InstanceType imported;
  auto fields = std::make_shared<cm::ResourceType>();
  fields->name = "fields";
  auto own_fields = std::make_shared<cm::ValType>();
  own_fields->kind = cm::ValType::Kind::Own;
  own_fields->resource = fields;
  auto ctor = std::make_shared<cm::FuncType>();
  ctor->result = own_fields;
  cm::ExternType res_t;
  res_t.kind = cm::ExternType::Kind::Type;
  res_t.resource = fields;
  cm::ExternType ctor_t;
  ctor_t.func = ctor;
  ASSERT_TRUE(imported.exports.emplace_back("fields", res_t));
  ASSERT_TRUE(imported.exports.emplace_back("[constructor]fields", ctor_t));

  WasiCtx ctx;
  cm::Linker linker;
  add_to_linker(linker, ctx);
  const auto* i = linker.resolve("wasi:http/types@0.2.10", &imported);
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(i->resources.count("fields"));
  std::vector<Value> none;
  auto r = i->funcs.at("[constructor]fields").fn(none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "`wasi:http/types@0.2.10#[constructor]fields` is not available to nodes");
  EXPECT_EQ(ctx.live(), 0u);
}

}  // namespace
}  // namespace pexa::node_runtime::wasi
