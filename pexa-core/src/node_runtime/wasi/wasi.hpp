// The WASI 0.2 host set of a node run. It grants nothing: no arguments, no environment, no preopened
// folders, stdin at end of input, stdout and stderr discarded, no terminals; sockets can be made but every
// address is refused, and no name resolves. Clocks, waits and random numbers are real.
//
// Use: one `WasiCtx` per node run (its resources and clock base belong to that run), then
//   wasi::add_to_linker(linker, ctx);
// before instantiating. Interfaces are defined when a component imports them, for any `@0.2.x`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "component/linker.hpp"
#include "wasm/engine.hpp"

namespace pexa::node_runtime::wasi {

namespace cm = wasm::component;

// Kinds of host resources handed to the guest.
enum class Kind : uint8_t {
  Pollable,
  InputStream,
  OutputStream,
  Error,
  Network,
  Descriptor,
  DirectoryEntryStream,
  TerminalInput,
  TerminalOutput,
  TcpSocket,
  UdpSocket,
  IncomingDatagramStream,
  OutgoingDatagramStream,
  ResolveAddressStream,
};

// Per-run state: the host side of every resource the guest holds, the monotonic clock base, the
// insecure seed. Lives as long as the instance it serves; used on that instance's thread only.
class WasiCtx {
 public:
  using Clock = std::chrono::steady_clock;

  WasiCtx();
  WasiCtx(const WasiCtx&) = delete;
  WasiCtx& operator=(const WasiCtx&) = delete;

  // Waits inside the host (poll, block) end early once this handle is interrupted; the call then fails.
  void set_interrupt(std::shared_ptr<wasm::InterruptHandle> h) { interrupt_ = std::move(h); }

  // Nanoseconds of the monotonic clock since this context was made.
  uint64_t monotonic_now() const;
  Clock::time_point base() const { return base_; }

  struct Object {
    Kind kind = Kind::Pollable;
    std::optional<Clock::time_point> ready_at;  // pollable: none means ready now
    std::string text;                           // error: its debug text
    uint32_t family = 0;                        // socket: its address family (0 ipv4, 1 ipv6)
  };
  uint32_t add(Object o);
  // The object behind a representation the guest handed over; an error for an unknown one or another kind.
  Result<Object*> get(uint32_t rep, Kind kind);
  // Resource destructor: the guest dropped its own handle.
  void drop(uint32_t rep, Kind kind);
  size_t live() const { return objects_.size(); }

  uint32_t ready_pollable() { return add({Kind::Pollable, std::nullopt, {}}); }
  // Sleeps until `until` (or the interrupt). False when interrupted.
  bool wait_until(Clock::time_point until) const;

  std::pair<uint64_t, uint64_t> insecure_seed() const { return seed_; }

  // Bytes written to stdout and stderr (and dropped).
  uint64_t discarded_bytes = 0;
  // Set when the guest called exit: the status it gave (0 success).
  std::optional<uint32_t> exit_status;

 private:
  Clock::time_point base_;
  std::pair<uint64_t, uint64_t> seed_;
  std::unordered_map<uint32_t, Object> objects_;
  uint32_t next_rep_ = 1;
  std::shared_ptr<wasm::InterruptHandle> interrupt_;
};

// Lets `linker` define each WASI interface a component imports (`wasi:*@0.2.x`, any x) over `ctx`,
// which must outlive every instance made with it. Takes the linker's fallback hook (replacing one set
// before). For a node run: `ctx.set_interrupt(store.interrupt_handle())` as well, so that a stopped run
// does not stay asleep in a WASI wait.
void add_to_linker(cm::Linker& linker, WasiCtx& ctx);

// The host set as a table, for tests and documentation.
using Impl = std::function<Result<std::optional<cm::Value>>(WasiCtx&, std::vector<cm::Value>&)>;
struct FuncDef {
  std::string name;
  cm::FuncTypePtr type;
  Impl impl;
};
struct InterfaceDef {
  std::string name;  // without version, e.g. "wasi:io/streams"
  std::vector<std::pair<std::string, Kind>> resources;
  std::vector<FuncDef> funcs;
};
const std::vector<InterfaceDef>& host_set();

// Interfaces linked so that the component instantiates, though nodes get nothing from them: every call
// traps (nodes reach HTTP through quorvane:node/http-host).
bool linked_but_unavailable(std::string_view unversioned);

}  // namespace pexa::node_runtime::wasi
