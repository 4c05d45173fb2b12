// Core WebAssembly engine: compile, instantiate, call, memory, tables, globals, traps as values.
//
// The engine behind this interface is V8; no V8 type appears here.
//
// Threads: a compiled `Module` is immutable and may be shared and instantiated on any thread. A `Store`
// (one node run) belongs to the thread that created it: every call on it, and its destruction, happen on
// that thread. Each thread that runs guest code gets its own engine isolate on first use; such a thread
// needs at least 1 MiB of stack. `InterruptHandle` is the only object meant for other threads.
//
// Handles (`Instance`, `Func`, `Memory`, `Table`, `Global`) are small values that name an object inside
// one store; they are valid only with the store that made them and only while it lives. An unknown
// handle, or a store used from another thread, gives `kUsage` errors.
//
// Typical use (errors elided):
//   ModuleRef main = *Engine::get().compile(bytes);              // once; keep it, share it
//   auto store = Store::create();                                // per run, on the running thread
//   Func log = store->import_host(kLogDef);                      // or store->host_func(type, callback)
//   Instance inst = *store->instantiate(main, {{"env", "log", log}});
//   Memory mem = *store->get_memory(inst, "memory");
//   Func realloc = *store->get_func(inst, "cabi_realloc");
//   auto ptr = store->call(realloc, {int32_t{0}, int32_t{0}, int32_t{1}, int32_t{5}});
//   store->write(mem, std::get<int32_t>((*ptr)[0]), bytes_of("hello"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace pexa::wasm {

// ---------------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  kCompile,      // bytes are not a valid module, or the engine refused them
  kLink,         // instantiation failed: missing or mistyped import, start function aside
  kTrap,         // the guest trapped (unreachable, out of bounds, divide by zero, stack overflow, ...)
  kHost,         // a host function failed (returned an error or threw); the call that reached it failed
  kInterrupted,  // stopped by an InterruptHandle or a deadline; the store refuses further calls
  kUsage,        // wrong handle, wrong kind, wrong value type or count, out-of-range memory access
  kCache,        // serialized code that cannot be loaded under this engine
};

struct Error {
  ErrorKind kind = ErrorKind::kUsage;
  std::string message;
};

// Short name of a kind ("compile", "link", "trap", "host", "interrupted", "usage", "cache").
std::string_view kind_name(ErrorKind kind);
// "<kind>: <message>", for logs and for texts handed on to users.
std::string to_string(const Error& error);

template <class T>
using Res = pexa::Result<T, Error>;
using Done = pexa::Result<void, Error>;

// ---------------------------------------------------------------------------------------------------
// Types and values

enum class ValType : uint8_t { kI32, kI64, kF32, kF64, kV128, kFuncRef, kExternRef };
std::string_view val_type_name(ValType type);  // "i32", "i64", ...

// A number crossing the boundary. Only the four number types can be passed to or from calls.
using Value = std::variant<int32_t, int64_t, float, double>;
ValType type_of(const Value& value);
Value zero_of(ValType type);  // the zero of a number type (i32 for the reference types)

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
std::string to_string(const FuncType& type);  // "(i32, i64) -> (f32)"

struct Limits {
  uint64_t min = 0;
  std::optional<uint64_t> max;
  bool operator==(const Limits&) const = default;
};
struct TableType {
  ValType element = ValType::kFuncRef;
  Limits limits;
  bool operator==(const TableType&) const = default;
};
struct MemoryType {
  Limits limits;  // in 64 KiB pages
  bool shared = false;
  bool memory64 = false;
  bool operator==(const MemoryType&) const = default;
};
struct GlobalType {
  ValType type = ValType::kI32;
  bool mutable_ = false;
  bool operator==(const GlobalType&) const = default;
};

enum class ExternKind : uint8_t { kFunc, kTable, kMemory, kGlobal, kTag };
std::string_view extern_kind_name(ExternKind kind);  // "func", "table", "memory", "global", "tag"

// Exactly one of the type members is meaningful, chosen by `kind` (a tag has no type here).
struct ExternType {
  ExternKind kind = ExternKind::kFunc;
  FuncType func;
  TableType table;
  MemoryType memory;
  GlobalType global;
};

struct ImportType {
  std::string module;
  std::string name;
  ExternType type;
};
struct ExportType {
  std::string name;
  ExternType type;
};

// ---------------------------------------------------------------------------------------------------
// Compiled modules

// A validated and compiled core module. Immutable; share it freely across threads.
class Module {
 public:
  virtual ~Module() = default;
  // In declaration order.
  virtual const std::vector<ImportType>& imports() const = 0;
  virtual const std::vector<ExportType>& exports() const = 0;
  virtual const ExportType* find_export(std::string_view name) const = 0;
  // The bytes the engine compiled: those given, or as the engine rewrote them (a start function made
  // an export, an own memory made an import).
  virtual std::span<const uint8_t> wire_bytes() const = 0;
};
using ModuleRef = std::shared_ptr<const Module>;

// Process-wide engine. The first call of `get` sets the engine up (once, thread-safe).
class Engine {
 public:
  static Engine& get();

  // Validates and compiles a core module (custom sections, name sections included, are never a reason
  // to refuse). Runs on the calling thread's isolate; the result may be used on any thread.
  Res<ModuleRef> compile(std::span<const uint8_t> wire_bytes);

  // Compiled code as bytes for the disk cache; the wire bytes are not part of them.
  Res<std::vector<uint8_t>> serialize(const ModuleRef& module);
  // Loads code made by `serialize` under the same `cache_tag`. The caller must have verified the bytes
  // (a hash): the engine itself does not survive damaged code. A refusal is `kCache`; the caller then
  // compiles afresh.
  Res<ModuleRef> deserialize(std::span<const uint8_t> serialized, std::span<const uint8_t> wire_bytes);

  // Bytes in use on the calling thread's isolate heap after a full collection (tests, benchmarks).
  size_t thread_heap_used();
  // Gives back what the calling thread's isolate keeps for the next runs: the linear memories kept for
  // reuse, the garbage and spare pages of its heap, then the allocator's free pages of every thread.
  // For a thread that waits idle; a thread that never used the engine gets no isolate from it.
  void release_thread_memory();
  // Deadlines the engine watches: those of live stores, and of finished ones not yet dropped (tests).
  size_t pending_deadlines();
  // The linear memories kept for reuse on the calling thread: how many and their bytes.
  std::pair<size_t, size_t> thread_memory_pool();
  // A heap limit for the isolates of threads that start using the engine from now on (0: the engine's
  // default). An isolate that reaches it ends the process, as V8 does.
  void set_isolate_heap_limit(size_t bytes);

  // Engine version, its flags and the rewrites of modules it compiles, e.g. "v8 10.2.154.26 --no-liftoff
  // ...". Part of every cache key: code only loads under the tag it was made with.
  const std::string& cache_tag() const;

 private:
  Engine();
};

// ---------------------------------------------------------------------------------------------------
// Stores and instances

struct Instance {
  uint32_t id = 0;
};
struct Func {
  uint32_t id = 0;
};
struct Memory {
  uint32_t id = 0;
};
struct Table {
  uint32_t id = 0;
};
struct Global {
  uint32_t id = 0;
};

// Any export of an instance, usable as an import of another instance.
struct Extern {
  ExternKind kind = ExternKind::kFunc;
  uint32_t id = 0;
  Extern() = default;
  Extern(Func f) : kind(ExternKind::kFunc), id(f.id) {}      // NOLINT: implicit by design
  Extern(Memory m) : kind(ExternKind::kMemory), id(m.id) {}  // NOLINT
  Extern(Table t) : kind(ExternKind::kTable), id(t.id) {}    // NOLINT
  Extern(Global g) : kind(ExternKind::kGlobal), id(g.id) {}  // NOLINT
  std::optional<Func> func() const;
  std::optional<Memory> memory() const;
  std::optional<Table> table() const;
  std::optional<Global> global() const;
};

struct Import {
  std::string module;
  std::string name;
  Extern value;
};

// Raw view of a linear memory. Valid only until the next guest call, host function call, grow or
// realloc on the same store: the engine may move or detach the buffer. Fetch it again after each.
struct MemoryView {
  uint8_t* data = nullptr;
  size_t size = 0;  // bytes
  std::span<uint8_t> span() const { return {data, size}; }
};

class Store;

// A host function. `args` match the declared parameter types; `results` arrives sized and filled with
// zeros of the declared result types, to be overwritten. An error (or any C++ exception that escapes)
// fails the guest call that reached the host function with `kHost`, and only that call.
// Inside, the host may use the store: read and write memory, call guest functions (e.g. a realloc).
using HostCallback = std::function<Done(Store& store, std::span<const Value> args, std::span<Value> results)>;

// A host function defined once (for the process, or for a compiled component). A store imports it with
// `Store::import_host`, which is much cheaper than `host_func`: the engine object is made once per
// thread, not per store, and the engine keeps nothing per store. The callback gets the store whose
// guest code called it and finds its per-run state with `Store::host_binding` (or `Store::data`).
struct HostFuncDef {
  FuncType type;
  HostCallback callback;
};
using HostFuncRef = std::shared_ptr<const HostFuncDef>;

// Stops guest code of one store from another thread. Once interrupted the store is finished: the
// running call ends with `kInterrupted` and every later call fails the same way.
class InterruptHandle {
 public:
  virtual ~InterruptHandle() = default;
  virtual void interrupt() = 0;
  virtual bool interrupted() const = 0;
  // A descriptor that becomes readable once the handle is interrupted, for host code that waits in
  // poll(2) while guest code is not running (made on first use, owned by the handle); -1 when the
  // handle has none, and waiters check `interrupted` instead.
  virtual int wait_fd() { return -1; }
};

// The objects of one node run: instances, host functions and the memories and tables they share.
class Store {
 public:
  // A new store on the calling thread's isolate (created on first use).
  static std::unique_ptr<Store> create();
  virtual ~Store() = default;

  // Host functions. `host_func` makes an engine object for this store alone, and the engine keeps such
  // objects for the life of the thread: for functions made per run, use `import_host`.
  virtual Func host_func(FuncType type, HostCallback callback) = 0;

  // A shared host function in this store, with `binding` as its per-store state (the store keeps `def`
  // and `binding` alive).
  virtual Func import_host(const HostFuncRef& def, std::shared_ptr<void> binding = nullptr) = 0;
  // While a host function runs: the binding it was imported with (null for `host_func` functions).
  virtual void* host_binding() const = 0;

  // Per-run state for host functions, owned by the caller; null until set.
  virtual void set_data(void* data) = 0;
  virtual void* data() const = 0;

  // Instantiates with imports matched by (module, name). Every import of the module must be given;
  // extra entries are ignored. The start function runs here; its trap is returned as `kTrap`.
  virtual Res<Instance> instantiate(const ModuleRef& module, std::span<const Import> imports) = 0;

  // Exports of an instance (kind checked; `kUsage` when missing or of another kind).
  virtual Res<Extern> get_export(Instance instance, std::string_view name) = 0;
  virtual Res<Func> get_func(Instance instance, std::string_view name) = 0;
  virtual Res<Memory> get_memory(Instance instance, std::string_view name) = 0;
  virtual Res<Table> get_table(Instance instance, std::string_view name) = 0;
  virtual Res<Global> get_global(Instance instance, std::string_view name) = 0;
  // The module an instance was made from (an empty one for an unknown handle).
  virtual const Module& module_of(Instance instance) const = 0;

  // Calls. Argument types are checked against the function's type. A function taken from a table has
  // no known type (`func_type` gives nothing): its arguments go as given and `call` returns its results
  // by their engine kind (i64 as i64, i32 as i32, any other number as f64).
  // Guest code runs on the calling thread; host functions may call back in (nested calls).
  virtual std::optional<FuncType> func_type(Func func) const = 0;
  virtual Res<std::vector<Value>> call(Func func, std::span<const Value> args) = 0;
  // Same without allocating: `results` must have the function's result count.
  virtual Done call_into(Func func, std::span<const Value> args, std::span<Value> results) = 0;

  // Linear memory.
  virtual MemoryView memory_view(Memory memory) = 0;
  virtual Done read(Memory memory, uint64_t offset, std::span<uint8_t> out) = 0;
  virtual Done write(Memory memory, uint64_t offset, std::span<const uint8_t> in) = 0;
  // Grows by `delta_pages` 64 KiB pages; returns the previous size in pages.
  virtual Res<uint64_t> grow(Memory memory, uint64_t delta_pages) = 0;

  // Tables of function references; an empty optional is a null entry.
  virtual Res<uint32_t> table_size(Table table) = 0;
  virtual Res<std::optional<Func>> table_get(Table table, uint32_t index) = 0;
  virtual Done table_set(Table table, uint32_t index, std::optional<Func> func) = 0;
  // Grows by `delta` null entries; returns the previous size.
  virtual Res<uint32_t> table_grow(Table table, uint32_t delta) = 0;

  // Globals.
  virtual Res<Value> global_get(Global global) = 0;
  virtual Done global_set(Global global, Value value) = 0;

  // Stopping runaway guest code. A deadline applies to every call from now on (a call that is running
  // when it passes is stopped, like `interrupt`); `std::nullopt` clears it.
  virtual std::shared_ptr<InterruptHandle> interrupt_handle() = 0;
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

}  // namespace pexa::wasm
