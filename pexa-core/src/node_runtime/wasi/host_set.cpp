// The WASI 0.2 interfaces, their WIT types and what a node gets from each function, in one table.
#include <openssl/rand.h>
#include <time.h>

#include <cstring>
#include <random>
#include <set>

#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime::wasi {

namespace {

using cm::Prim;
using cm::ValTypePtr;
using cm::Value;
using K = cm::ValType::Kind;
using Out = Result<std::optional<Value>>;
using Args = std::vector<Value>;

// ---- WIT types ----

ValTypePtr prim(Prim p) { return cm::ValType::of(p); }
ValTypePtr u8() { return prim(Prim::U8); }
ValTypePtr u16() { return prim(Prim::U16); }
ValTypePtr u32() { return prim(Prim::U32); }
ValTypePtr u64() { return prim(Prim::U64); }
ValTypePtr boolean() { return prim(Prim::Bool); }
ValTypePtr string() { return prim(Prim::String); }
ValTypePtr list(ValTypePtr t) { return cm::ValType::make(K::List, {std::move(t)}); }
ValTypePtr option(ValTypePtr t) { return cm::ValType::make(K::Option, {std::move(t)}); }
ValTypePtr result(ValTypePtr ok, ValTypePtr e) {
  return cm::ValType::make(K::Result, {std::move(ok), std::move(e)});
}
ValTypePtr tuple(std::vector<ValTypePtr> ts) { return cm::ValType::make(K::Tuple, std::move(ts)); }
ValTypePtr enumeration(std::vector<std::string> cases) {
  return cm::ValType::make(K::Enum, {}, std::move(cases));
}
ValTypePtr flags(std::vector<std::string> names) { return cm::ValType::make(K::Flags, {}, std::move(names)); }
// A record's fields or a variant's cases: names and types, in order.
ValTypePtr labelled(K kind, std::vector<std::pair<std::string, ValTypePtr>> members) {
  std::vector<std::string> l;
  std::vector<ValTypePtr> t;
  for (auto& [n, ty] : members) l.push_back(n), t.push_back(ty);
  return cm::ValType::make(kind, std::move(t), std::move(l));
}
ValTypePtr record(std::vector<std::pair<std::string, ValTypePtr>> fields) {
  return labelled(K::Record, std::move(fields));
}
ValTypePtr variant(std::vector<std::pair<std::string, ValTypePtr>> cases) {
  return labelled(K::Variant, std::move(cases));
}

cm::ResourcePtr resource(const std::string& name) {
  auto r = std::make_shared<cm::ResourceType>();
  r->name = name;
  return r;
}
ValTypePtr handle(K kind, const cm::ResourcePtr& r) {
  auto v = std::make_shared<cm::ValType>();
  v->kind = kind;
  v->resource = r;
  return v;
}
ValTypePtr own(const cm::ResourcePtr& r) { return handle(K::Own, r); }
ValTypePtr borrow(const cm::ResourcePtr& r) { return handle(K::Borrow, r); }

cm::FuncTypePtr fn(std::vector<ValTypePtr> params, ValTypePtr res = nullptr) {
  auto f = std::make_shared<cm::FuncType>();
  for (size_t i = 0; i < params.size(); ++i) f->params.emplace_back("p" + std::to_string(i), params[i]);
  f->result = std::move(res);
  return f;
}

// ---- results ----

Out some(Value v) { return std::optional<Value>(std::move(v)); }
Out nothing() { return std::optional<Value>(); }
Value ok(std::optional<Value> v = std::nullopt) { return Value::ok(std::move(v)); }
Value fail_with(uint32_t code) { return Value::error(Value::variant(code)); }

// An own handle of a new host object.
Value fresh(WasiCtx& c, Kind k) { return Value::u(c.add({k, std::nullopt, {}})); }

Impl constant(Value v) {
  return [v](WasiCtx&, Args&) { return some(v); };
}
// Every call fails with the error-code case `code` (functions returning `result<_, error-code>`).
Impl refuse(uint32_t code) { return constant(fail_with(code)); }
// A socket of kind `k` holding only the address family it was made for: no system socket stands
// behind it, and since every address is refused it never binds, connects or listens.
Impl make_socket(Kind k) {
  return [k](WasiCtx& c, Args& a) -> Out {
    WasiCtx::Object socket{k, std::nullopt, {}};
    socket.family = static_cast<uint32_t>(a[0].bits);
    return some(ok(Value::u(c.add(std::move(socket)))));
  };
}
Impl socket_family(Kind k) {
  return [k](WasiCtx& c, Args& a) -> Out {
    auto socket = c.get(static_cast<uint32_t>(a[0].bits), k);
    if (!socket) return err(socket.error());
    return some(Value::variant((*socket)->family));
  };
}
Impl ready() {
  return [](WasiCtx& c, Args&) { return some(Value::u(c.ready_pollable())); };
}

// Error-code cases used to refuse.
constexpr uint32_t kFsAccess = 0;                // wasi:filesystem error-code `access`
constexpr uint32_t kFsBadDescriptor = 3;         // `bad-descriptor`
constexpr uint32_t kSockAccessDenied = 1;        // wasi:sockets error-code `access-denied`
constexpr uint32_t kSockPermanentResolver = 20;  // `permanent-resolver-failure`
constexpr uint32_t kStreamClosed = 1;            // stream-error `closed`

constexpr uint64_t kMaxBytesPerCall = 1u << 20;  // host-made byte lists (each byte is a whole Value here)
constexpr uint64_t kWriteBudget = 64u << 10;     // what check-write permits at once

Value bytes_value(const std::string& b) {
  Value v;
  v.items.reserve(b.size());
  for (unsigned char c : b) v.items.push_back(Value::u(c));
  return v;
}

Result<std::string> secure_bytes(uint64_t n) {
  if (n > kMaxBytesPerCall) return err("at most 1 MiB of random bytes per call");
  std::string b(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1)
    return err("the host has no random bytes");
  return b;
}

std::mt19937_64& insecure_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

uint64_t resolution_ns(clockid_t id) {
  timespec ts{};
  if (clock_getres(id, &ts) != 0) return 1;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

WasiCtx::Clock::time_point saturating_add(WasiCtx::Clock::time_point t, uint64_t ns) {
  auto room = WasiCtx::Clock::time_point::max() - t;
  auto room_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(room).count();
  if (ns >= static_cast<uint64_t>(room_ns)) return WasiCtx::Clock::time_point::max();
  return t + std::chrono::duration_cast<WasiCtx::Clock::duration>(std::chrono::nanoseconds(ns));
}

bool is_ready(const WasiCtx::Object& p) { return !p.ready_at || WasiCtx::Clock::now() >= *p.ready_at; }

// Resources collected from the types of an interface's functions.
void collect(const cm::ValType& t, std::set<std::string>& out) {
  if ((t.kind == K::Own || t.kind == K::Borrow) && t.resource) out.insert(t.resource->name);
  for (const auto& s : t.types)
    if (s) collect(*s, out);
}

const std::vector<std::pair<std::string, Kind>> kResourceKinds = {
    {"pollable", Kind::Pollable},
    {"input-stream", Kind::InputStream},
    {"output-stream", Kind::OutputStream},
    {"error", Kind::Error},
    {"network", Kind::Network},
    {"descriptor", Kind::Descriptor},
    {"directory-entry-stream", Kind::DirectoryEntryStream},
    {"terminal-input", Kind::TerminalInput},
    {"terminal-output", Kind::TerminalOutput},
    {"tcp-socket", Kind::TcpSocket},
    {"udp-socket", Kind::UdpSocket},
    {"incoming-datagram-stream", Kind::IncomingDatagramStream},
    {"outgoing-datagram-stream", Kind::OutgoingDatagramStream},
    {"resolve-address-stream", Kind::ResolveAddressStream},
};

std::vector<InterfaceDef> build() {
  // Resources, shared by name across interfaces as `use` shares them in WIT.
  auto pollable = resource("pollable"), input_stream = resource("input-stream"),
       output_stream = resource("output-stream"), error = resource("error"), network = resource("network"),
       descriptor = resource("descriptor"), dir_stream = resource("directory-entry-stream"),
       terminal_input = resource("terminal-input"), terminal_output = resource("terminal-output"),
       tcp_socket = resource("tcp-socket"), udp_socket = resource("udp-socket"),
       incoming = resource("incoming-datagram-stream"), outgoing = resource("outgoing-datagram-stream"),
       resolve_stream = resource("resolve-address-stream");

  // wasi:io
  auto stream_error = variant({{"last-operation-failed", own(error)}, {"closed", nullptr}});
  auto stream_result = [&](ValTypePtr okt) { return result(std::move(okt), stream_error); };
  const Value closed = Value::error(Value::variant(kStreamClosed));
  // wasi:clocks
  auto datetime = record({{"seconds", u64()}, {"nanoseconds", u32()}});
  // wasi:filesystem
  auto fs_error = enumeration({"access",
                               "would-block",
                               "already",
                               "bad-descriptor",
                               "busy",
                               "deadlock",
                               "quota",
                               "exist",
                               "file-too-large",
                               "illegal-byte-sequence",
                               "in-progress",
                               "interrupted",
                               "invalid",
                               "io",
                               "is-directory",
                               "loop",
                               "too-many-links",
                               "message-size",
                               "name-too-long",
                               "no-device",
                               "no-entry",
                               "no-lock",
                               "insufficient-memory",
                               "insufficient-space",
                               "not-directory",
                               "not-empty",
                               "not-recoverable",
                               "unsupported",
                               "no-tty",
                               "no-such-device",
                               "overflow",
                               "not-permitted",
                               "pipe",
                               "read-only",
                               "invalid-seek",
                               "text-file-busy",
                               "cross-device"});
  auto descriptor_type = enumeration({"unknown", "block-device", "character-device", "directory", "fifo",
                                      "symbolic-link", "regular-file", "socket"});
  auto descriptor_flags = flags({"read", "write", "file-integrity-sync", "data-integrity-sync",
                                 "requested-write-sync", "mutate-directory"});
  auto descriptor_stat = record({{"type", descriptor_type},
                                 {"link-count", u64()},
                                 {"size", u64()},
                                 {"data-access-timestamp", option(datetime)},
                                 {"data-modification-timestamp", option(datetime)},
                                 {"status-change-timestamp", option(datetime)}});
  auto path_flags = flags({"symlink-follow"});
  auto open_flags = flags({"create", "directory", "exclusive", "truncate"});
  auto new_timestamp = variant({{"no-change", nullptr}, {"now", nullptr}, {"timestamp", datetime}});
  auto directory_entry = record({{"type", descriptor_type}, {"name", string()}});
  auto advice = enumeration({"normal", "sequential", "random", "will-need", "dont-need", "no-reuse"});
  auto hash_value = record({{"lower", u64()}, {"upper", u64()}});
  auto fs = [&](ValTypePtr okt) { return result(std::move(okt), fs_error); };
  // wasi:sockets
  auto sock_error = enumeration({"unknown",
                                 "access-denied",
                                 "not-supported",
                                 "invalid-argument",
                                 "out-of-memory",
                                 "timeout",
                                 "concurrency-conflict",
                                 "not-in-progress",
                                 "would-block",
                                 "invalid-state",
                                 "new-socket-limit",
                                 "address-not-bindable",
                                 "address-in-use",
                                 "remote-unreachable",
                                 "connection-refused",
                                 "connection-reset",
                                 "connection-aborted",
                                 "datagram-too-large",
                                 "name-unresolvable",
                                 "temporary-resolver-failure",
                                 "permanent-resolver-failure"});
  auto family = enumeration({"ipv4", "ipv6"});
  auto ipv4 = tuple({u8(), u8(), u8(), u8()});
  auto ipv6 = tuple({u16(), u16(), u16(), u16(), u16(), u16(), u16(), u16()});
  auto ip_address = variant({{"ipv4", ipv4}, {"ipv6", ipv6}});
  auto ip_socket_address = variant(
      {{"ipv4", record({{"port", u16()}, {"address", ipv4}})},
       {"ipv6", record({{"port", u16()}, {"flow-info", u32()}, {"address", ipv6}, {"scope-id", u32()}})}});
  auto sock = [&](ValTypePtr okt) { return result(std::move(okt), sock_error); };
  auto shutdown_type = enumeration({"receive", "send", "both"});
  auto incoming_datagram = record({{"data", list(u8())}, {"remote-address", ip_socket_address}});
  auto outgoing_datagram = record({{"data", list(u8())}, {"remote-address", option(ip_socket_address)}});

  const Impl sock_denied = refuse(kSockAccessDenied);
  const Impl fs_denied = refuse(kFsAccess);

  std::vector<InterfaceDef> set;
  auto add = [&](std::string name, std::vector<FuncDef> funcs, std::vector<std::string> own_resources = {}) {
    std::set<std::string> names(own_resources.begin(), own_resources.end());
    for (const auto& f : funcs) {
      for (const auto& [_, p] : f.type->params) collect(*p, names);
      if (f.type->result) collect(*f.type->result, names);
    }
    InterfaceDef def{std::move(name), {}, std::move(funcs)};
    for (const auto& [res, kind] : kResourceKinds)
      if (names.count(res)) def.resources.emplace_back(res, kind);
    set.push_back(std::move(def));
  };

  // ---- wasi:io ----
  add("wasi:io/error",
      {{"[method]error.to-debug-string", fn({borrow(error)}, string()), [](WasiCtx& c, Args& a) -> Out {
          auto e = c.get(static_cast<uint32_t>(a[0].bits), Kind::Error);
          if (!e) return err(e.error());
          return some(Value::string((*e)->text));
        }}});

  auto block = [](WasiCtx& c, uint32_t rep) -> Result<void> {
    auto p = c.get(rep, Kind::Pollable);
    if (!p) return err(p.error());
    if ((*p)->ready_at && !c.wait_until(*(*p)->ready_at)) return err("interrupted while waiting");
    return {};
  };
  add("wasi:io/poll", {{"[method]pollable.ready", fn({borrow(pollable)}, boolean()),
                        [](WasiCtx& c, Args& a) -> Out {
                          auto p = c.get(static_cast<uint32_t>(a[0].bits), Kind::Pollable);
                          if (!p) return err(p.error());
                          return some(Value::boolean(is_ready(**p)));
                        }},
                       {"[method]pollable.block", fn({borrow(pollable)}),
                        [block](WasiCtx& c, Args& a) -> Out {
                          auto r = block(c, static_cast<uint32_t>(a[0].bits));
                          if (!r) return err(r.error());
                          return nothing();
                        }},
                       {"poll", fn({list(borrow(pollable))}, list(u32())), [](WasiCtx& c, Args& a) -> Out {
                          const auto& in = a[0].items;
                          if (in.empty()) return err("poll of an empty list would wait forever");
                          std::vector<WasiCtx::Object*> ps;
                          std::optional<WasiCtx::Clock::time_point> first;
                          bool any_now = false;
                          for (const auto& v : in) {
                            auto p = c.get(static_cast<uint32_t>(v.bits), Kind::Pollable);
                            if (!p) return err(p.error());
                            ps.push_back(*p);
                            if (!(*p)->ready_at) {
                              any_now = true;
                            } else if (!first || *(*p)->ready_at < *first) {
                              first = (*p)->ready_at;
                            }
                          }
                          if (!any_now && first && !c.wait_until(*first))
                            return err("interrupted while waiting");
                          Value out;
                          for (size_t i = 0; i < ps.size(); ++i)
                            if (is_ready(*ps[i])) out.items.push_back(Value::u(i));
                          return some(std::move(out));
                        }}});

  auto input_closed = constant(closed);
  auto discard = [](WasiCtx& c, Args& a) -> Out {
    c.discarded_bytes += a[1].items.size();
    return some(ok());
  };
  auto discard_zeroes = [](WasiCtx& c, Args& a) -> Out {
    c.discarded_bytes += a[1].bits;
    return some(ok());
  };
  auto flushed = constant(ok());
  add("wasi:io/streams",
      {
          // The only input stream is stdin, always at its end.
          {"[method]input-stream.read", fn({borrow(input_stream), u64()}, stream_result(list(u8()))),
           input_closed},
          {"[method]input-stream.blocking-read", fn({borrow(input_stream), u64()}, stream_result(list(u8()))),
           input_closed},
          {"[method]input-stream.skip", fn({borrow(input_stream), u64()}, stream_result(u64())),
           input_closed},
          {"[method]input-stream.blocking-skip", fn({borrow(input_stream), u64()}, stream_result(u64())),
           input_closed},
          {"[method]input-stream.subscribe", fn({borrow(input_stream)}, own(pollable)), ready()},
          // Output streams are stdout and stderr; what they get goes nowhere.
          {"[method]output-stream.check-write", fn({borrow(output_stream)}, stream_result(u64())),
           constant(ok(Value::u(kWriteBudget)))},
          {"[method]output-stream.write", fn({borrow(output_stream), list(u8())}, stream_result(nullptr)),
           discard},
          {"[method]output-stream.blocking-write-and-flush",
           fn({borrow(output_stream), list(u8())}, stream_result(nullptr)), discard},
          {"[method]output-stream.flush", fn({borrow(output_stream)}, stream_result(nullptr)), flushed},
          {"[method]output-stream.blocking-flush", fn({borrow(output_stream)}, stream_result(nullptr)),
           flushed},
          {"[method]output-stream.subscribe", fn({borrow(output_stream)}, own(pollable)), ready()},
          {"[method]output-stream.write-zeroes", fn({borrow(output_stream), u64()}, stream_result(nullptr)),
           discard_zeroes},
          {"[method]output-stream.blocking-write-zeroes-and-flush",
           fn({borrow(output_stream), u64()}, stream_result(nullptr)), discard_zeroes},
          {"[method]output-stream.splice",
           fn({borrow(output_stream), borrow(input_stream), u64()}, stream_result(u64())), input_closed},
          {"[method]output-stream.blocking-splice",
           fn({borrow(output_stream), borrow(input_stream), u64()}, stream_result(u64())), input_closed},
      });

  // ---- wasi:clocks ----
  add("wasi:clocks/wall-clock",
      {{"now", fn({}, datetime),
        [](WasiCtx&, Args&) -> Out {
          timespec ts{};
          clock_gettime(CLOCK_REALTIME, &ts);
          if (ts.tv_sec < 0) ts = {0, 0};
          return some(Value::record(
              {Value::u(static_cast<uint64_t>(ts.tv_sec)), Value::u(static_cast<uint64_t>(ts.tv_nsec))}));
        }},
       {"resolution", fn({}, datetime), [](WasiCtx&, Args&) -> Out {
          uint64_t ns = resolution_ns(CLOCK_REALTIME);
          return some(Value::record({Value::u(ns / 1'000'000'000u), Value::u(ns % 1'000'000'000u)}));
        }}});
  add("wasi:clocks/monotonic-clock",
      {{"now", fn({}, u64()), [](WasiCtx& c, Args&) { return some(Value::u(c.monotonic_now())); }},
       {"resolution", fn({}, u64()),
        [](WasiCtx&, Args&) { return some(Value::u(resolution_ns(CLOCK_MONOTONIC))); }},
       {"subscribe-instant", fn({u64()}, own(pollable)),
        [](WasiCtx& c, Args& a) -> Out {
          return some(Value::u(c.add({Kind::Pollable, saturating_add(c.base(), a[0].bits), {}})));
        }},
       {"subscribe-duration", fn({u64()}, own(pollable)), [](WasiCtx& c, Args& a) -> Out {
          return some(
              Value::u(c.add({Kind::Pollable, saturating_add(WasiCtx::Clock::now(), a[0].bits), {}})));
        }}});

  // ---- wasi:random ----
  add("wasi:random/random", {{"get-random-bytes", fn({u64()}, list(u8())),
                              [](WasiCtx&, Args& a) -> Out {
                                auto b = secure_bytes(a[0].bits);
                                if (!b) return err(b.error());
                                return some(bytes_value(*b));
                              }},
                             {"get-random-u64", fn({}, u64()), [](WasiCtx&, Args&) -> Out {
                                auto b = secure_bytes(8);
                                if (!b) return err(b.error());
                                uint64_t v = 0;
                                std::memcpy(&v, b->data(), 8);
                                return some(Value::u(v));
                              }}});
  add("wasi:random/insecure", {{"get-insecure-random-bytes", fn({u64()}, list(u8())),
                                [](WasiCtx&, Args& a) -> Out {
                                  if (a[0].bits > kMaxBytesPerCall)
                                    return err("at most 1 MiB of random bytes per call");
                                  Value v;
                                  v.items.reserve(a[0].bits);
                                  for (uint64_t i = 0; i < a[0].bits; ++i)
                                    v.items.push_back(Value::u(insecure_rng()() & 0xff));
                                  return some(std::move(v));
                                }},
                               {"get-insecure-random-u64", fn({}, u64()),
                                [](WasiCtx&, Args&) { return some(Value::u(insecure_rng()())); }}});
  add("wasi:random/insecure-seed", {{"insecure-seed", fn({}, tuple({u64(), u64()})), [](WasiCtx& c, Args&) {
                                       auto [a, b] = c.insecure_seed();
                                       return some(Value::list({Value::u(a), Value::u(b)}));
                                     }}});

  // ---- wasi:cli ----
  add("wasi:cli/environment",
      {{"get-environment", fn({}, list(tuple({string(), string()}))), constant(Value::list({}))},
       {"get-arguments", fn({}, list(string())), constant(Value::list({}))},
       {"initial-cwd", fn({}, option(string())), constant(Value::none())}});
  auto exit_with = [](WasiCtx& c, uint32_t status) -> Out {
    c.exit_status = status;
    return err("the node called exit with status " + std::to_string(status));
  };
  add("wasi:cli/exit", {{"exit", fn({result(nullptr, nullptr)}),
                         [exit_with](WasiCtx& c, Args& a) { return exit_with(c, a[0].bits ? 1 : 0); }},
                        {"exit-with-code", fn({u8()}, nullptr), [exit_with](WasiCtx& c, Args& a) {
                           return exit_with(c, static_cast<uint32_t>(a[0].bits));
                         }}});
  add("wasi:cli/stdin", {{"get-stdin", fn({}, own(input_stream)),
                          [](WasiCtx& c, Args&) { return some(fresh(c, Kind::InputStream)); }}});
  add("wasi:cli/stdout", {{"get-stdout", fn({}, own(output_stream)),
                           [](WasiCtx& c, Args&) { return some(fresh(c, Kind::OutputStream)); }}});
  add("wasi:cli/stderr", {{"get-stderr", fn({}, own(output_stream)),
                           [](WasiCtx& c, Args&) { return some(fresh(c, Kind::OutputStream)); }}});
  add("wasi:cli/terminal-input", {}, {"terminal-input"});
  add("wasi:cli/terminal-output", {}, {"terminal-output"});
  add("wasi:cli/terminal-stdin",
      {{"get-terminal-stdin", fn({}, option(own(terminal_input))), constant(Value::none())}});
  add("wasi:cli/terminal-stdout",
      {{"get-terminal-stdout", fn({}, option(own(terminal_output))), constant(Value::none())}});
  add("wasi:cli/terminal-stderr",
      {{"get-terminal-stderr", fn({}, option(own(terminal_output))), constant(Value::none())}});

  // ---- wasi:filesystem: no preopened folder, so no descriptor ever exists; every call is refused ----
  add("wasi:filesystem/preopens",
      {{"get-directories", fn({}, list(tuple({own(descriptor), string()}))), constant(Value::list({}))}});
  auto d = borrow(descriptor);
  add("wasi:filesystem/types",
      {
          {"[method]descriptor.read-via-stream", fn({d, u64()}, fs(own(input_stream))), fs_denied},
          {"[method]descriptor.write-via-stream", fn({d, u64()}, fs(own(output_stream))), fs_denied},
          {"[method]descriptor.append-via-stream", fn({d}, fs(own(output_stream))), fs_denied},
          {"[method]descriptor.advise", fn({d, u64(), u64(), advice}, fs(nullptr)), fs_denied},
          {"[method]descriptor.sync-data", fn({d}, fs(nullptr)), fs_denied},
          {"[method]descriptor.get-flags", fn({d}, fs(descriptor_flags)), fs_denied},
          {"[method]descriptor.get-type", fn({d}, fs(descriptor_type)), fs_denied},
          {"[method]descriptor.set-size", fn({d, u64()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.set-times", fn({d, new_timestamp, new_timestamp}, fs(nullptr)), fs_denied},
          {"[method]descriptor.read", fn({d, u64(), u64()}, fs(tuple({list(u8()), boolean()}))), fs_denied},
          {"[method]descriptor.write", fn({d, list(u8()), u64()}, fs(u64())), fs_denied},
          {"[method]descriptor.read-directory", fn({d}, fs(own(dir_stream))), fs_denied},
          {"[method]descriptor.sync", fn({d}, fs(nullptr)), fs_denied},
          {"[method]descriptor.create-directory-at", fn({d, string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.stat", fn({d}, fs(descriptor_stat)), fs_denied},
          {"[method]descriptor.stat-at", fn({d, path_flags, string()}, fs(descriptor_stat)), fs_denied},
          {"[method]descriptor.set-times-at",
           fn({d, path_flags, string(), new_timestamp, new_timestamp}, fs(nullptr)), fs_denied},
          {"[method]descriptor.link-at", fn({d, path_flags, string(), d, string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.open-at",
           fn({d, path_flags, string(), open_flags, descriptor_flags}, fs(own(descriptor))), fs_denied},
          {"[method]descriptor.readlink-at", fn({d, string()}, fs(string())), fs_denied},
          {"[method]descriptor.remove-directory-at", fn({d, string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.rename-at", fn({d, string(), d, string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.symlink-at", fn({d, string(), string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.unlink-file-at", fn({d, string()}, fs(nullptr)), fs_denied},
          {"[method]descriptor.is-same-object", fn({d, d}, boolean()), constant(Value::boolean(false))},
          {"[method]descriptor.metadata-hash", fn({d}, fs(hash_value)), fs_denied},
          {"[method]descriptor.metadata-hash-at", fn({d, path_flags, string()}, fs(hash_value)), fs_denied},
          {"[method]directory-entry-stream.read-directory-entry",
           fn({borrow(dir_stream)}, fs(option(directory_entry))), refuse(kFsBadDescriptor)},
          // Stream errors of this host never come from files.
          {"filesystem-error-code", fn({borrow(error)}, option(fs_error)), constant(Value::none())},
      });

  // ---- wasi:sockets: a network handle and sockets exist, but every address is refused (access-denied)
  // and no name resolves ----
  add("wasi:sockets/network",
      {{"network-error-code", fn({borrow(error)}, option(sock_error)), constant(Value::none())}},
      {"network"});
  add("wasi:sockets/instance-network", {{"instance-network", fn({}, own(network)),
                                         [](WasiCtx& c, Args&) { return some(fresh(c, Kind::Network)); }}});
  add("wasi:sockets/ip-name-lookup",
      {{"resolve-addresses", fn({borrow(network), string()}, sock(own(resolve_stream))),
        refuse(kSockPermanentResolver)},
       {"[method]resolve-address-stream.resolve-next-address",
        fn({borrow(resolve_stream)}, sock(option(ip_address))), refuse(kSockPermanentResolver)},
       {"[method]resolve-address-stream.subscribe", fn({borrow(resolve_stream)}, own(pollable)), ready()}});
  add("wasi:sockets/tcp-create-socket",
      {{"create-tcp-socket", fn({family}, sock(own(tcp_socket))), make_socket(Kind::TcpSocket)}});
  add("wasi:sockets/udp-create-socket",
      {{"create-udp-socket", fn({family}, sock(own(udp_socket))), make_socket(Kind::UdpSocket)}});
  auto t = borrow(tcp_socket);
  add("wasi:sockets/tcp",
      {
          {"[method]tcp-socket.start-bind", fn({t, borrow(network), ip_socket_address}, sock(nullptr)),
           sock_denied},
          {"[method]tcp-socket.finish-bind", fn({t}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.start-connect", fn({t, borrow(network), ip_socket_address}, sock(nullptr)),
           sock_denied},
          {"[method]tcp-socket.finish-connect", fn({t}, sock(tuple({own(input_stream), own(output_stream)}))),
           sock_denied},
          {"[method]tcp-socket.start-listen", fn({t}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.finish-listen", fn({t}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.accept",
           fn({t}, sock(tuple({own(tcp_socket), own(input_stream), own(output_stream)}))), sock_denied},
          {"[method]tcp-socket.local-address", fn({t}, sock(ip_socket_address)), sock_denied},
          {"[method]tcp-socket.remote-address", fn({t}, sock(ip_socket_address)), sock_denied},
          {"[method]tcp-socket.is-listening", fn({t}, boolean()), constant(Value::boolean(false))},
          {"[method]tcp-socket.address-family", fn({t}, family), socket_family(Kind::TcpSocket)},
          {"[method]tcp-socket.set-listen-backlog-size", fn({t, u64()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.keep-alive-enabled", fn({t}, sock(boolean())), sock_denied},
          {"[method]tcp-socket.set-keep-alive-enabled", fn({t, boolean()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.keep-alive-idle-time", fn({t}, sock(u64())), sock_denied},
          {"[method]tcp-socket.set-keep-alive-idle-time", fn({t, u64()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.keep-alive-interval", fn({t}, sock(u64())), sock_denied},
          {"[method]tcp-socket.set-keep-alive-interval", fn({t, u64()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.keep-alive-count", fn({t}, sock(u32())), sock_denied},
          {"[method]tcp-socket.set-keep-alive-count", fn({t, u32()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.hop-limit", fn({t}, sock(u8())), sock_denied},
          {"[method]tcp-socket.set-hop-limit", fn({t, u8()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.receive-buffer-size", fn({t}, sock(u64())), sock_denied},
          {"[method]tcp-socket.set-receive-buffer-size", fn({t, u64()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.send-buffer-size", fn({t}, sock(u64())), sock_denied},
          {"[method]tcp-socket.set-send-buffer-size", fn({t, u64()}, sock(nullptr)), sock_denied},
          {"[method]tcp-socket.subscribe", fn({t}, own(pollable)), ready()},
          {"[method]tcp-socket.shutdown", fn({t, shutdown_type}, sock(nullptr)), sock_denied},
      });
  auto u = borrow(udp_socket);
  add("wasi:sockets/udp",
      {
          {"[method]udp-socket.start-bind", fn({u, borrow(network), ip_socket_address}, sock(nullptr)),
           sock_denied},
          {"[method]udp-socket.finish-bind", fn({u}, sock(nullptr)), sock_denied},
          {"[method]udp-socket.stream",
           fn({u, option(ip_socket_address)}, sock(tuple({own(incoming), own(outgoing)}))), sock_denied},
          {"[method]udp-socket.local-address", fn({u}, sock(ip_socket_address)), sock_denied},
          {"[method]udp-socket.remote-address", fn({u}, sock(ip_socket_address)), sock_denied},
          {"[method]udp-socket.address-family", fn({u}, family), socket_family(Kind::UdpSocket)},
          {"[method]udp-socket.unicast-hop-limit", fn({u}, sock(u8())), sock_denied},
          {"[method]udp-socket.set-unicast-hop-limit", fn({u, u8()}, sock(nullptr)), sock_denied},
          {"[method]udp-socket.receive-buffer-size", fn({u}, sock(u64())), sock_denied},
          {"[method]udp-socket.set-receive-buffer-size", fn({u, u64()}, sock(nullptr)), sock_denied},
          {"[method]udp-socket.send-buffer-size", fn({u}, sock(u64())), sock_denied},
          {"[method]udp-socket.set-send-buffer-size", fn({u, u64()}, sock(nullptr)), sock_denied},
          {"[method]udp-socket.subscribe", fn({u}, own(pollable)), ready()},
          {"[method]incoming-datagram-stream.receive",
           fn({borrow(incoming), u64()}, sock(list(incoming_datagram))), sock_denied},
          {"[method]incoming-datagram-stream.subscribe", fn({borrow(incoming)}, own(pollable)), ready()},
          {"[method]outgoing-datagram-stream.check-send", fn({borrow(outgoing)}, sock(u64())), sock_denied},
          {"[method]outgoing-datagram-stream.send",
           fn({borrow(outgoing), list(outgoing_datagram)}, sock(u64())), sock_denied},
          {"[method]outgoing-datagram-stream.subscribe", fn({borrow(outgoing)}, own(pollable)), ready()},
      });
  return set;
}

}  // namespace

const std::vector<InterfaceDef>& host_set() {
  static const std::vector<InterfaceDef> set = build();
  return set;
}

bool linked_but_unavailable(std::string_view unversioned) { return unversioned.rfind("wasi:http/", 0) == 0; }

}  // namespace pexa::node_runtime::wasi
