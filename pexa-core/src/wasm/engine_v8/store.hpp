// Private to the engine (V8 types): a store, the objects of one node run on its thread's isolate.
//
// The engine interface on V8 (Debian's libnode): one isolate per thread, modules shared as
// CompiledWasmModule, instances made through the context's WebAssembly.Instance constructor.
#pragma once

#include <v8.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wasm/engine.hpp"
#include "wasm/engine_v8/deadline.hpp"
#include "wasm/engine_v8/errors.hpp"
#include "wasm/engine_v8/isolate.hpp"

namespace pexa::wasm::engine_detail {

class V8Store;

// The store whose guest code runs on this thread (innermost when stores nest).
inline thread_local V8Store* t_current_store = nullptr;

struct HostData {
  V8Store* store;
  FuncType type;
  HostCallback callback;
  void* binding = nullptr;
};

class V8Store final : public Store {
 public:
  V8Store();
  ~V8Store() override;

  // Host functions (host.cpp).
  Func host_func(FuncType type, HostCallback callback) override;
  Func import_host(const HostFuncRef& def, std::shared_ptr<void> binding) override;
  void* host_binding() const override { return current_binding_; }

  void set_data(void* data) override { data_ = data; }
  void* data() const override { return data_; }

  // Instantiation (instantiate.cpp).
  Res<Instance> instantiate(const ModuleRef& module, std::span<const Import> imports) override;

  // Exports, calls, memory, tables and globals (store.cpp).
  Res<Extern> get_export(Instance instance, std::string_view name) override;
  template <class T>
  Res<T> typed_export(Instance instance, std::string_view name, ExternKind kind);
  Res<Func> get_func(Instance i, std::string_view n) override;
  Res<Memory> get_memory(Instance i, std::string_view n) override;
  Res<Table> get_table(Instance i, std::string_view n) override;
  Res<Global> get_global(Instance i, std::string_view n) override;
  const Module& module_of(Instance instance) const override;
  std::optional<FuncType> func_type(Func func) const override;
  Res<std::vector<Value>> call(Func func, std::span<const Value> args) override;
  Done call_into(Func func, std::span<const Value> args, std::span<Value> results) override;
  MemoryView memory_view(Memory memory) override {
    if (std::this_thread::get_id() != owner_) return {};
    if (memory.id == 0 || memory.id > memories_.size()) return {};
    v8::HandleScope scope(isolate_);
    auto obj = memories_[memory.id - 1].Get(isolate_);
    v8::Local<v8::ArrayBuffer> buffer = obj.As<v8::WasmMemoryObject>()->Buffer();
    return MemoryView{static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength()};
  }
  Done read(Memory memory, uint64_t offset, std::span<uint8_t> out) override;
  Done write(Memory memory, uint64_t offset, std::span<const uint8_t> in) override;
  Res<uint64_t> grow(Memory memory, uint64_t delta_pages) override;
  Res<uint32_t> table_size(Table table) override;
  Res<std::optional<Func>> table_get(Table table, uint32_t index) override;
  Done table_set(Table table, uint32_t index, std::optional<Func> func) override;
  Res<uint32_t> table_grow(Table table, uint32_t delta) override;
  Res<Value> global_get(Global global) override;
  Done global_set(Global global, Value value) override;

  std::shared_ptr<InterruptHandle> interrupt_handle() override { return interrupt_; }

  // Deadlines (deadline.cpp).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 private:
  struct FuncSlot {
    v8::Global<v8::Function> fn;
    std::optional<FuncType> type;
    bool host = false;
    v8::Global<v8::Function> in_wasm;  // a host function as a guest function, for tables
  };
  struct GlobalSlot {
    v8::Global<v8::Object> object;
    GlobalType type;
  };
  struct InstanceSlot {
    ModuleRef module;
    v8::Global<v8::Object> exports;
    std::unordered_map<std::string, Extern> cache;
  };

  inline Done wrap_host(FuncSlot& slot);
  inline size_t exported_memory_bytes();
  uint32_t add_func(v8::Local<v8::Function> fn, std::optional<FuncType> type);
  inline bool extern_to_js(const Extern& e, v8::Local<v8::Value>& out);  // instantiate.cpp

  // Runs guest code: tracks nesting for interrupts, collects host failures, turns exceptions into
  // errors. `body` returns false when V8 threw.
  template <class Body>
  Done guarded(Body&& body, ErrorKind thrown_kind) {
    bool outermost = depth_ == 0;
    if (interrupt_->interrupted() || (outermost && !interrupt_->begin())) {
      return make_error(ErrorKind::kInterrupted, "guest code was stopped");
    }
    ++depth_;
    std::optional<Error> outer_host_error = std::move(host_error_);
    host_error_.reset();
    bool ok;
    bool terminated;
    v8::Local<v8::Value> exception;
    V8Store* outer_store = t_current_store;
    t_current_store = this;
    {
      v8::TryCatch tc(isolate_);
      ok = body(tc);
      terminated = tc.HasTerminated() || isolate_->IsExecutionTerminating();
      if (!ok && !terminated) exception = tc.Exception();
    }
    t_current_store = outer_store;
    --depth_;
    std::optional<Error> host_error = std::move(host_error_);
    host_error_ = std::move(outer_host_error);
    if (outermost) interrupt_->end();
    if (terminated) return make_error(ErrorKind::kInterrupted, "guest code was stopped");
    // A host failure fails the call even when guest code caught the exception it became.
    if (host_error) return pexa::err(std::move(*host_error));
    if (ok) return {};
    auto [name, message] = describe(*iso_, exception);
    message = strip_api_prefix(std::move(message));
    ErrorKind kind = ErrorKind::kTrap;
    if (thrown_kind == ErrorKind::kLink && (name == "LinkError" || name == "TypeError"))
      kind = ErrorKind::kLink;
    if (name == "CompileError") kind = ErrorKind::kCompile;
    return make_error(kind, std::move(message));
  }

  Done call_impl(Func func, std::span<const Value> args, std::span<Value> results,
                 std::vector<Value>* untyped);
  inline Done convert_results(v8::Local<v8::Context> ctx, v8::Local<v8::Value> r,
                              const std::optional<FuncType>& type, std::span<Value> results,
                              std::vector<Value>* untyped);
  Done check_handle(uint32_t id, size_t count, const char* unknown) const;
  Done js_method(v8::Local<v8::Object> obj, const char* method,
                 std::initializer_list<v8::Local<v8::Value>> args, v8::Local<v8::Value>& out);

  // Host functions (host.cpp).
  static void trampoline(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void shared_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void invoke_host(V8Store& store, const FuncType& type, const HostCallback& callback,
                          const v8::FunctionCallbackInfo<v8::Value>& info, void* binding);

  static constexpr const char* kOtherThread = "a store is used only on the thread that created it";

  std::thread::id owner_ = std::this_thread::get_id();
  std::shared_ptr<IsolateState> iso_;
  v8::Isolate* isolate_;
  std::shared_ptr<InterruptState> interrupt_;
  int depth_ = 0;
  std::optional<Error> host_error_;
  std::vector<std::unique_ptr<HostData>> hosts_;
  std::vector<HostFuncRef> shared_defs_;
  std::unordered_map<const HostFuncDef*, std::shared_ptr<void>> bindings_;
  std::vector<std::shared_ptr<void>> owned_bindings_;  // of the functions made for this store alone
  void* current_binding_ = nullptr;
  void* data_ = nullptr;
  std::deque<FuncSlot> funcs_;  // stable addresses: host code may add functions during a call
  std::vector<v8::Global<v8::Object>> memories_;
  std::vector<v8::Global<v8::Object>> tables_;
  std::vector<GlobalSlot> globals_;
  std::vector<InstanceSlot> instances_;
  std::vector<std::pair<MemoryType, v8::Global<v8::Object>>> pooled_;  // go back to the pool at the end
};

}  // namespace pexa::wasm::engine_detail
