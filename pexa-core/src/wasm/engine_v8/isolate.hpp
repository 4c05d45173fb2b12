// Private to the engine (V8 types): the isolate of a thread, its context and what it keeps between runs.
#pragma once

#include <libplatform/libplatform.h>
#include <v8.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wasm/engine.hpp"
#include "wasm/engine_v8/process.hpp"

namespace pexa::wasm::engine_detail {

class ModuleImpl;

// The isolate of one thread with its context and the JavaScript objects the engine needs.
class IsolateState {
 public:
  IsolateState();
  ~IsolateState();

  static std::shared_ptr<IsolateState> current() {
    std::shared_ptr<IsolateState>& state = slot();
    if (!state) state = std::make_shared<IsolateState>();
    return state;
  }
  // The calling thread's isolate if it has one.
  static std::shared_ptr<IsolateState> existing() { return slot(); }

  v8::Isolate* isolate() const { return isolate_; }
  v8::Local<v8::Context> context() const { return context_.Get(isolate_); }
  v8::Local<v8::Function> instance_ctor() const { return instance_ctor_.Get(isolate_); }
  v8::Local<v8::Function> compile_streaming() const { return compile_streaming_.Get(isolate_); }

  v8::Local<v8::String> str(std::string_view s) const {
    return v8::String::NewFromUtf8(isolate_, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
        .ToLocalChecked();
  }
  // One of the names cached at start.
  v8::Local<v8::String> name(const char* n) const { return names_.at(n).Get(isolate_); }

  // This isolate's module object for a compiled module (made once per isolate and module).
  inline v8::MaybeLocal<v8::WasmModuleObject> module_object(const ModuleImpl& module);  // instantiate.cpp

  // A module's imports as the engine wants them: names as engine strings, grouped by namespace, and
  // the last namespace object made of functions alone, kept with its functions: host functions are
  // shared between stores, so the next instance usually gets the very same object, and building one
  // property by property is the costliest part of an instantiation with many imports.
  struct ImportShape {
    std::vector<v8::Global<v8::String>> spaces;  // namespace names
    std::vector<std::vector<uint32_t>> members;  // per namespace: its imports, in module order
    std::vector<v8::Global<v8::String>> names;   // per import
    std::vector<bool> functions_only;            // per namespace
    std::vector<v8::Global<v8::Object>> made;    // per namespace: the last object of functions
    std::vector<std::vector<v8::Global<v8::Value>>> made_of;
  };
  ImportShape& import_shape(const ModuleImpl& module);  // instantiate.cpp
  void remember(const ModuleImpl& module, v8::Local<v8::WasmModuleObject> object);  // module.cpp

  // This isolate's function for a process-wide host function (made once per isolate and definition).
  v8::Local<v8::Function> shared_function(const HostFuncRef& def, v8::FunctionCallback callback) {
    auto it = host_functions_.find(def.get());
    if (it != host_functions_.end() && !it->second.owner.expired()) return it->second.fn.Get(isolate_);
    v8::Local<v8::Context> ctx = context();
    auto data = v8::External::New(isolate_, const_cast<HostFuncDef*>(def.get()));
    v8::Local<v8::Function> fn =
        v8::FunctionTemplate::New(isolate_, callback, data, v8::Local<v8::Signature>(), 0,
                                  v8::ConstructorBehavior::kThrow)
            ->GetFunction(ctx)
            .ToLocalChecked();
    if (host_functions_.size() >= host_sweep_at_) {
      std::erase_if(host_functions_, [](const auto& e) { return e.second.owner.expired(); });
      host_sweep_at_ = std::max<size_t>(256, host_functions_.size() * 2);
    }
    HostEntry& e = host_functions_[def.get()];
    e.owner = def;
    e.fn.Reset(isolate_, fn);
    return fn;
  }

  // Drops module objects whose modules are gone, so their code can be freed.
  void sweep();  // module.cpp

  // The memory pool (memory_pool.cpp).
  v8::MaybeLocal<v8::Object> take_memory(const MemoryType& type);
  size_t give_back(const MemoryType& type, v8::Local<v8::Object> memory);
  std::pair<size_t, size_t> pool_size() const { return {pool_.size(), pool_bytes_}; }

  // Memory given back (release.cpp): after each store, and when the thread waits idle.
  inline void release();
  void store_ended(size_t memory_bytes);
  inline void after_collection();

  // Runs tasks V8 posted for this isolate without waiting.
  void pump() {
    Process& p = process();
    while (v8::platform::PumpMessageLoop(p.platform.get(), isolate_)) {
    }
  }

 private:
  struct ModuleEntry {
    std::weak_ptr<const Module> owner;
    v8::Global<v8::WasmModuleObject> object;
    std::unique_ptr<ImportShape> shape;
  };
  struct HostEntry {
    std::weak_ptr<const HostFuncDef> owner;
    v8::Global<v8::Function> fn;
  };
  std::unordered_map<const HostFuncDef*, HostEntry> host_functions_;
  size_t host_sweep_at_ = 256;

  static constexpr size_t kCheckEveryStores = 64;
  static constexpr size_t kGarbageBudget = size_t{2} << 20;
  static constexpr size_t kCollectAfterMemoryBytes = size_t{32} << 20;
  size_t stores_since_check_ = 0;
  size_t live_after_collection_ = 0;

  // Linear memories of finished runs, wiped, for the next instances of modules with the same memory
  // type: a new memory costs page faults on its first touches and a release by V8's background threads
  // afterwards. Bounded per thread in number and bytes; a memory larger than the per-memory bound is
  // never kept (wiping it would cost more than a new one).
  static constexpr size_t kWasmPage = 65536;
  static constexpr size_t kPoolMaxMemories = 8;
  static constexpr size_t kPoolMaxBytes = size_t{128} << 20;
  static constexpr size_t kPoolMaxMemoryBytes = size_t{32} << 20;
  struct PooledMemory {
    MemoryType type;
    v8::Global<v8::Object> memory;
    size_t bytes;
  };
  std::vector<PooledMemory> pool_;
  size_t pool_bytes_ = 0;
  v8::Global<v8::Function> memory_ctor_;

  static std::shared_ptr<IsolateState>& slot() {
    thread_local std::shared_ptr<IsolateState> state;
    return state;
  }

  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Function> instance_ctor_;
  v8::Global<v8::Function> compile_streaming_;
  std::unordered_map<std::string, v8::Global<v8::String>> names_;
  std::unordered_map<const ModuleImpl*, ModuleEntry> modules_;
  size_t sweep_at_ = 64;
};

}  // namespace pexa::wasm::engine_detail
