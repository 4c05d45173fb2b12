// The engine interface on V8 (Debian's libnode): one isolate per thread, modules shared as
// CompiledWasmModule, instances made through the context's WebAssembly.Instance constructor.
#include <libplatform/libplatform.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/memory.hpp"
#include "wasm/engine.hpp"
#include "wasm/module_info.hpp"

namespace pexa::wasm {
namespace {

// The engine's flags, all of them in the cache tag: V8 refuses code serialized under other flags.
// Without Liftoff every function is compiled by the optimizing tier at once: the code runs at full
// speed from the first call and can be serialized right away (with tiering, serialization finds no
// optimized code and yields nothing). --expose-gc lets an isolate ask for a full collection of its own
// (`IsolateState::store_ended`); no script ever runs in the engine's contexts to see its `gc`.
constexpr const char* kFlags = "--no-liftoff --no-wasm-dynamic-tiering --expose-gc";

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// V8's own page allocator but for one thing: code memory, and the reservations of linear memories, are
// backed by transparent huge pages where whole ones fit, and code is faulted in at once when committed in
// bulk. A new process copies tens of megabytes of cached code into fresh memory, and a page fault per
// 4 KiB page costs more than the copy (far more on a virtual machine).
class PageAllocator final : public v8::PageAllocator {
 public:
  explicit PageAllocator(v8::PageAllocator* inner) : inner_(inner) {}

  size_t AllocatePageSize() override { return inner_->AllocatePageSize(); }
  size_t CommitPageSize() override { return inner_->CommitPageSize(); }
  void SetRandomMmapSeed(int64_t seed) override { inner_->SetRandomMmapSeed(seed); }
  void* GetRandomMmapAddr() override { return inner_->GetRandomMmapAddr(); }
  void* AllocatePages(void* address, size_t length, size_t alignment, Permission permissions) override {
    void* p = inner_->AllocatePages(address, length, alignment, permissions);
    // Only reservations: what is committed in them later inherits the advice.
    if (p &&
        (permissions == kNoAccessWillJitLater || (permissions == kNoAccess && length >= kMemoryReservation)))
      ::madvise(p, length, MADV_HUGEPAGE);  // advice only
    return p;
  }
  bool FreePages(void* address, size_t length) override { return inner_->FreePages(address, length); }
  bool ReleasePages(void* address, size_t length, size_t new_length) override {
    return inner_->ReleasePages(address, length, new_length);
  }
  bool SetPermissions(void* address, size_t length, Permission permissions) override {
    if (!inner_->SetPermissions(address, length, permissions)) return false;
    // A commit of code about to be written in bulk (deserialized or compiled); flips of a few pages
    // between writable and executable stay below the helper's threshold.
    if (permissions == kReadWriteExecute) memory::prefault(address, length);
    return true;
  }
  bool DiscardSystemPages(void* address, size_t size) override {
    return inner_->DiscardSystemPages(address, size);
  }
  bool DecommitPages(void* address, size_t size) override { return inner_->DecommitPages(address, size); }
  bool ReserveForSharedMemoryMapping(void* address, size_t size) override {
    return inner_->ReserveForSharedMemoryMapping(address, size);
  }
  std::unique_ptr<SharedMemory> AllocateSharedPages(size_t length, const void* original_address) override {
    return inner_->AllocateSharedPages(length, original_address);
  }
  bool CanAllocateSharedPages() override { return inner_->CanAllocateSharedPages(); }

 private:
  // A linear memory's reservation with its guard region (some 10 GiB) is far above this; V8's heap
  // reservations are far below.
  static constexpr size_t kMemoryReservation = size_t{4} << 30;
  v8::PageAllocator* inner_;
};

// The default platform, handing out the page allocator above. Everything else is the default
// platform's: its task runners are the ones `PumpMessageLoop` drives.
class Platform final : public v8::Platform {
 public:
  explicit Platform(v8::Platform* inner) : inner_(inner), pages_(inner->GetPageAllocator()) {}

  // Without a page allocator of the default platform's, V8 uses its own, unchanged.
  v8::PageAllocator* GetPageAllocator() override { return inner_->GetPageAllocator() ? &pages_ : nullptr; }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override { return inner_->GetZoneBackingAllocator(); }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(size_t length) override { return inner_->OnCriticalMemoryPressure(length); }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    return inner_->GetForegroundTaskRunner(isolate);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallOnWorkerThread(std::move(task));
  }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay_in_seconds);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority,
                                         std::unique_ptr<v8::JobTask> job) override {
    return inner_->PostJob(priority, std::move(job));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  v8::Platform* inner_;
  PageAllocator pages_;
};

struct Process {
  std::unique_ptr<v8::Platform> platform;  // the default one, which PumpMessageLoop takes
  std::unique_ptr<Platform> wrapper;       // the one V8 is given
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  std::string tag;
  std::atomic<size_t> heap_limit{0};
};

Process& process() {
  static Process* p = [] {
    auto* out = new Process();  // lives until the process ends: isolates of exiting threads use it
    out->platform = v8::platform::NewDefaultPlatform();
    out->wrapper = std::make_unique<Platform>(out->platform.get());
    v8::V8::InitializePlatform(out->wrapper.get());
    std::string flags = kFlags;
    v8::V8::SetFlagsFromString(flags.c_str(), flags.size());
    v8::V8::EnableWebAssemblyTrapHandler(true);
    v8::V8::Initialize();
    out->allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    // Modules are compiled with their own memory turned into an import and their start function into
    // an export: code made before those changes must never load, hence the last words.
    out->tag = std::string("v8 ") + v8::V8::GetVersion() + " " + kFlags + " pooled-memory start-export";
    return out;
  }();
  return *p;
}

pexa::Err<Error> make_error(ErrorKind kind, std::string message) {
  return pexa::err(Error{kind, std::move(message)});
}

// The lowest address V8 may use on this thread: leave room below it for host code (C++ called from
// guest code runs on the same stack) and for V8's own overflow handling.
uintptr_t stack_limit_for_this_thread() {
  char here;
  auto sp = reinterpret_cast<uintptr_t>(&here);
  uintptr_t limit = sp > 984 * kKiB ? sp - 984 * kKiB : 0;  // V8's own assumption
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return limit;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr || size == 0) return limit;
  auto low = reinterpret_cast<uintptr_t>(addr);
  if (sp <= low || sp > low + size) return limit;
  size_t margin = std::clamp<size_t>(size / 4, 64 * kKiB, 256 * kKiB);
  uintptr_t from_bottom = low + margin;
  // Main threads may report an unlimited stack: never reach further than 16 MiB below here.
  uintptr_t floor = sp > 16 * kMiB ? sp - 16 * kMiB : 0;
  return std::max(from_bottom, floor);
}

class ModuleImpl;

// Set while `deserialize` drives streaming compilation on this thread.
struct DeserializeRequest {
  std::span<const uint8_t> serialized;
  std::vector<std::span<const uint8_t>> wire;  // the module's bytes, in pieces
  bool accepted = false;
};
thread_local DeserializeRequest* t_request = nullptr;

void streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::shared_ptr<v8::WasmStreaming> streaming = v8::WasmStreaming::Unpack(isolate, info.Data());
  DeserializeRequest* req = t_request;
  if (req == nullptr) {
    streaming->Abort(v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "no request")));
    return;
  }
  req->accepted = streaming->SetCompiledModuleBytes(req->serialized.data(), req->serialized.size());
  if (!req->accepted) {
    // Never fall back to a fresh compile here: the caller decides that.
    streaming->Abort(v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "cache refused")));
    return;
  }
  for (auto piece : req->wire) streaming->OnBytesReceived(piece.data(), piece.size());
  streaming->Finish();
}

// The isolate of one thread with its context and the JavaScript objects the engine needs.
class IsolateState {
 public:
  IsolateState() {
    Process& p = process();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = p.allocator.get();
    if (size_t limit = p.heap_limit.load()) params.constraints.ConfigureDefaultsFromHeapSize(0, limit);
    isolate_ = v8::Isolate::New(params);
    isolate_->SetStackLimit(stack_limit_for_this_thread());
    isolate_->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
    isolate_->SetWasmStreamingCallback(streaming_callback);
    isolate_->Enter();
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = v8::Context::New(isolate_);
    context_.Reset(isolate_, ctx);
    v8::Context::Scope cscope(ctx);
    auto wasm = ctx->Global()->Get(ctx, str("WebAssembly")).ToLocalChecked().As<v8::Object>();
    instance_ctor_.Reset(isolate_, wasm->Get(ctx, str("Instance")).ToLocalChecked().As<v8::Function>());
    compile_streaming_.Reset(isolate_,
                             wasm->Get(ctx, str("compileStreaming")).ToLocalChecked().As<v8::Function>());
    memory_ctor_.Reset(isolate_, wasm->Get(ctx, str("Memory")).ToLocalChecked().As<v8::Function>());
    for (const char* name : {"exports", "grow", "get", "set", "length", "value", "message", "name", "initial",
                             "maximum"}) {
      names_.emplace(name, v8::Global<v8::String>(isolate_, str(name)));
    }
  }

  ~IsolateState() {
    pool_.clear();
    memory_ctor_.Reset();
    modules_.clear();
    host_functions_.clear();
    names_.clear();
    instance_ctor_.Reset();
    compile_streaming_.Reset();
    context_.Reset();
    isolate_->Exit();
    isolate_->Dispose();
  }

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
  v8::MaybeLocal<v8::WasmModuleObject> module_object(const ModuleImpl& module);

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
  ImportShape& import_shape(const ModuleImpl& module);
  void remember(const ModuleImpl& module, v8::Local<v8::WasmModuleObject> object);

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
  void sweep();

  // A memory of type `type`, exactly as a new one: zeroed and of its initial size. It comes from this
  // thread's pool when one of that type is there.
  v8::MaybeLocal<v8::Object> take_memory(const MemoryType& type) {
    for (auto it = pool_.rbegin(); it != pool_.rend(); ++it) {
      if (it->type == type) {
        v8::Local<v8::Object> m = it->memory.Get(isolate_);
        pool_bytes_ -= it->bytes;
        pool_.erase(std::next(it).base());
        return m;
      }
    }
    v8::Local<v8::Context> ctx = context();
    v8::Local<v8::Object> desc = v8::Object::New(isolate_);
    desc->Set(ctx, name("initial"), v8::Number::New(isolate_, static_cast<double>(type.limits.min))).Check();
    if (type.limits.max)
      desc->Set(ctx, name("maximum"), v8::Number::New(isolate_, static_cast<double>(*type.limits.max))).Check();
    v8::Local<v8::Value> argv[] = {desc};
    v8::Local<v8::Object> m;
    if (!memory_ctor_.Get(isolate_)->NewInstance(ctx, 1, argv).ToLocal(&m)) return {};
    return m;
  }

  std::pair<size_t, size_t> pool_size() const { return {pool_.size(), pool_bytes_}; }

  // Drops the kept memories and has the heap collected and shrunk, its spare pages unmapped.
  void release() {
    pool_.clear();
    pool_bytes_ = 0;
    isolate_->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
    pump();
    after_collection();
  }

  // A memory whose run is over goes back to the pool when it is as small as it started and can be
  // wiped cheaply, and when the pool has room; otherwise it is left to the collector. Its bytes are
  // zeroed here, so no run ever sees what an earlier one wrote. Returns the bytes it kept.
  size_t give_back(const MemoryType& type, v8::Local<v8::Object> memory) {
    v8::Local<v8::ArrayBuffer> buffer = memory.As<v8::WasmMemoryObject>()->Buffer();
    const size_t bytes = buffer->ByteLength();
    if (bytes != type.limits.min * kWasmPage || bytes > kPoolMaxMemoryBytes) return 0;
    if (pool_.size() >= kPoolMaxMemories || pool_bytes_ + bytes > kPoolMaxBytes) return 0;
    if (bytes > 0) std::memset(buffer->Data(), 0, bytes);
    pool_.push_back(PooledMemory{type, v8::Global<v8::Object>(isolate_, memory), bytes});
    pool_bytes_ += bytes;
    return bytes;
  }

  // After each store: collects the garbage of finished runs before it is much. V8 allocates wasm
  // instances and their exported functions straight in its old generation, which it collects only once
  // that has grown several times over (by some 10 MiB here, and the new generation by as much again,
  // with the malloc'd parts of each instance kept until then). So a full collection runs once the heap
  // has grown by a small budget since the last one (checked every few stores): a plain one, which
  // keeps the heap's pages for the next runs (one that also shrinks the heap costs a page fault for
  // each page taken again). Linear memories go back to the system only through a collection too:
  // after a run whose memories were large, one that also shrinks the heap runs at once.
  void store_ended(size_t memory_bytes) {
    if (memory_bytes >= kCollectAfterMemoryBytes) {
      isolate_->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
      return after_collection();
    }
    if (++stores_since_check_ < kCheckEveryStores) return;
    stores_since_check_ = 0;
    v8::HeapStatistics heap;
    isolate_->GetHeapStatistics(&heap);
    if (heap.used_heap_size() < live_after_collection_ + kGarbageBudget) return;
    isolate_->RequestGarbageCollectionForTesting(v8::Isolate::kFullGarbageCollection);
    after_collection();
  }

  void after_collection() {
    v8::HeapStatistics heap;
    isolate_->GetHeapStatistics(&heap);
    live_after_collection_ = heap.used_heap_size();
    stores_since_check_ = 0;
  }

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

class ModuleImpl final : public Module, public std::enable_shared_from_this<ModuleImpl> {
 public:
  // `plan`: how the engine rewrote the module before compiling it (see `plan_module`), if it did.
  ModuleImpl(v8::CompiledWasmModule compiled, ModuleInfo info, std::span<const uint8_t> wire_bytes,
             const std::optional<ModulePlan>& plan)
      : compiled_(std::move(compiled)), info_(std::move(info)), start_import_(start_only_import(wire_bytes)) {
    if (plan) {
      pooled_ = plan->pooled_memory;
      start_ = plan->start_export;
    }
  }

  const std::vector<ImportType>& imports() const override { return info_.imports; }
  const std::vector<ExportType>& exports() const override { return info_.exports; }
  const ExportType* find_export(std::string_view name) const override {
    for (const auto& e : info_.exports) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  std::span<const uint8_t> wire_bytes() const override {
    auto ref = const_cast<v8::CompiledWasmModule&>(compiled_).GetWireBytesRef();
    return {ref.data(), ref.size()};
  }
  v8::CompiledWasmModule& compiled() const { return compiled_; }
  // The module's own memory, which the engine compiled as an import (kPoolModule, kPoolMemory) so that
  // each instance gets a memory from the thread's pool.
  const std::optional<MemoryType>& pooled_memory() const { return pooled_; }
  // The export under which the engine compiled the module's start function, run after instantiation.
  const std::optional<std::string>& start_export() const { return start_; }
  // For a module of nothing but an imported start function: that import's index (see
  // `start_only_import`).
  std::optional<uint32_t> start_import() const { return start_import_; }

 private:
  mutable v8::CompiledWasmModule compiled_;
  ModuleInfo info_;
  std::optional<MemoryType> pooled_;
  std::optional<std::string> start_;
  std::optional<uint32_t> start_import_;
};

v8::MaybeLocal<v8::WasmModuleObject> IsolateState::module_object(const ModuleImpl& module) {
  auto it = modules_.find(&module);
  if (it != modules_.end() && !it->second.owner.expired()) return it->second.object.Get(isolate_);
  auto object = v8::WasmModuleObject::FromCompiledModule(isolate_, module.compiled());
  v8::Local<v8::WasmModuleObject> local;
  if (object.ToLocal(&local)) remember(module, local);
  return object;
}

IsolateState::ImportShape& IsolateState::import_shape(const ModuleImpl& module) {
  ModuleEntry& e = modules_[&module];
  if (e.shape) return *e.shape;
  e.shape = std::make_unique<ImportShape>();
  ImportShape& shape = *e.shape;
  auto internalized = [&](std::string_view s) {
    return v8::Global<v8::String>(
        isolate_, v8::String::NewFromUtf8(isolate_, s.data(), v8::NewStringType::kInternalized,
                                          static_cast<int>(s.size()))
                      .ToLocalChecked());
  };
  std::vector<std::string_view> seen;
  const auto& imports = module.imports();
  for (uint32_t i = 0; i < imports.size(); ++i) {
    const ImportType& imp = imports[i];
    auto at = std::find(seen.begin(), seen.end(), imp.module);
    size_t k = static_cast<size_t>(at - seen.begin());
    if (at == seen.end()) {
      seen.push_back(imp.module);
      shape.spaces.push_back(internalized(imp.module));
      shape.members.emplace_back();
      shape.functions_only.push_back(true);
    }
    shape.members[k].push_back(i);
    shape.names.push_back(internalized(imp.name));
    if (imp.type.kind != ExternKind::kFunc) shape.functions_only[k] = false;
  }
  shape.made.resize(shape.spaces.size());
  shape.made_of.resize(shape.spaces.size());
  return shape;
}

void IsolateState::remember(const ModuleImpl& module, v8::Local<v8::WasmModuleObject> object) {
  ModuleEntry& e = modules_[&module];
  if (e.owner.lock().get() != &module) e.shape.reset();  // a module that lived at this address before
  e.owner = module.weak_from_this();
  e.object.Reset(isolate_, object);
  if (modules_.size() >= sweep_at_) sweep();
}

void IsolateState::sweep() {
  for (auto it = modules_.begin(); it != modules_.end();) {
    it = it->second.owner.expired() ? modules_.erase(it) : std::next(it);
  }
  sweep_at_ = std::max<size_t>(64, modules_.size() * 2);
}

// Name and message of a thrown JavaScript value.
std::pair<std::string, std::string> describe(IsolateState& st, v8::Local<v8::Value> exception) {
  v8::Isolate* isolate = st.isolate();
  v8::Local<v8::Context> ctx = st.context();
  auto text = [&](v8::Local<v8::Value> v) {
    v8::String::Utf8Value utf8(isolate, v);
    return *utf8 ? std::string(*utf8, utf8.length()) : std::string();
  };
  if (exception.IsEmpty()) return {"", "unknown failure"};
  if (exception->IsObject()) {
    auto obj = exception.As<v8::Object>();
    v8::Local<v8::Value> name, message;
    if (obj->Get(ctx, st.name("name")).ToLocal(&name) &&
        obj->Get(ctx, st.name("message")).ToLocal(&message) && message->IsString()) {
      return {name->IsString() ? text(name) : "", text(message)};
    }
  }
  return {"", text(exception)};
}

// V8 puts the API entry in front of its messages ("WebAssembly.Instance(): Import #0 ..."): drop it.
std::string strip_api_prefix(std::string message) {
  for (const char* prefix : {"WebAssembly.Module(): ", "WebAssembly.Instance(): ",
                             "WebAssembly.compileStreaming(): ", "WebAssembly.compile(): "}) {
    std::string_view p(prefix);
    if (message.compare(0, p.size(), p) == 0) return message.substr(p.size());
  }
  return message;
}

// Deadlines of all stores, served by one thread.
class InterruptState;
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // its thread runs until the process ends
    return *w;
  }
  void add(std::chrono::steady_clock::time_point at, std::weak_ptr<InterruptState> target,
           uint64_t generation) {
    std::lock_guard lock(mu_);
    // Deadlines lie far ahead (minutes) while runs end in microseconds: drop the entries of finished
    // stores and replaced deadlines whenever the queue has doubled, or it would hold every run of the
    // last minutes.
    if (queue_.size() >= 2 * kept_after_sweep_ + 64) sweep();
    const auto added = queue_.emplace(at, Entry{std::move(target), generation});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The thread sleeps until the earliest entry; a later one (the usual case: every run has the same
    // ceiling) need not wake it, which spares each store a wake-up of another thread.
    if (added == queue_.begin()) cv_.notify_one();
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<InterruptState> target;
    uint64_t generation;
  };
  void run();
  void sweep();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> queue_;
  size_t kept_after_sweep_ = 0;
  bool started_ = false;
};

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& flag_;
};

// Shared between a store (its thread) and whoever holds the handle (any thread).
class InterruptState final : public InterruptHandle {
 public:
  explicit InterruptState(v8::Isolate* isolate) : isolate_(isolate) {}
  ~InterruptState() override {
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  void interrupt() override {
    SpinGuard lock(lock_);
    stopped_ = true;
    if (running_ && !terminate_sent_ && isolate_ != nullptr) {
      isolate_->TerminateExecution();
      terminate_sent_ = true;
    }
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(event_fd_, &one, sizeof one);
      (void)ignored;
    }
  }
  bool interrupted() const override { return stopped_.load(); }

  int wait_fd() override {
    SpinGuard lock(lock_);
    if (event_fd_ < 0) event_fd_ = ::eventfd(stopped_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event_fd_;
  }

  // Around the outermost guest call of the store.
  bool begin() {
    SpinGuard lock(lock_);
    if (stopped_) return false;
    running_ = true;
    return true;
  }
  void end() {
    SpinGuard lock(lock_);
    running_ = false;
    if (terminate_sent_) {
      // The stack is back in C++: make the isolate usable for other stores.
      isolate_->CancelTerminateExecution();
      terminate_sent_ = false;
    }
  }
  void detach() {
    SpinGuard lock(lock_);
    isolate_ = nullptr;
  }
  uint64_t next_generation() { return ++generation_; }
  uint64_t generation() const { return generation_.load(); }

 private:
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;  // held for a few instructions; taken twice per call
  v8::Isolate* isolate_;
  bool running_ = false;
  bool terminate_sent_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> generation_{0};
  int event_fd_ = -1;
};

void Watchdog::sweep() {
  std::erase_if(queue_, [](const auto& item) {
    auto target = item.second.target.lock();
    return !target || target->generation() != item.second.generation;
  });
  kept_after_sweep_ = queue_.size();
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    Entry e = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    if (auto target = e.target.lock(); target && target->generation() == e.generation) target->interrupt();
    lock.lock();
  }
}

class V8Store;

// The store whose guest code runs on this thread (innermost when stores nest).
thread_local V8Store* t_current_store = nullptr;

struct HostData {
  V8Store* store;
  FuncType type;
  HostCallback callback;
  void* binding = nullptr;
};

v8::Local<v8::Value> to_js(v8::Isolate* isolate, const Value& v) {
  switch (v.index()) {
    case 0:
      return v8::Integer::New(isolate, std::get<int32_t>(v));
    case 1:
      return v8::BigInt::New(isolate, std::get<int64_t>(v));
    case 2:
      return v8::Number::New(isolate, std::get<float>(v));
    default:
      return v8::Number::New(isolate, std::get<double>(v));
  }
}

// Converts a JavaScript value that V8 produced for (or will check against) a wasm number type.
bool from_js(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type, Value& out) {
  switch (type) {
    case ValType::kI32: {
      if (v->IsInt32()) {
        out = v.As<v8::Int32>()->Value();
        return true;
      }
      int32_t i;
      if (!v->Int32Value(ctx).To(&i)) return false;
      out = i;
      return true;
    }
    case ValType::kI64: {
      if (!v->IsBigInt()) return false;
      out = v.As<v8::BigInt>()->Int64Value();
      return true;
    }
    case ValType::kF32:
    case ValType::kF64: {
      double d;
      if (v->IsNumber()) {
        d = v.As<v8::Number>()->Value();
      } else if (!v->NumberValue(ctx).To(&d)) {
        return false;
      }
      if (type == ValType::kF32) {
        out = static_cast<float>(d);
      } else {
        out = d;
      }
      return true;
    }
    default:
      return false;
  }
}

// Result conversion when the function's type is unknown (an entry taken from a table).
Value from_js_untyped(v8::Local<v8::Value> v) {
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Int64Value();
  if (v->IsInt32()) return v.As<v8::Int32>()->Value();
  if (v->IsNumber()) return v.As<v8::Number>()->Value();
  return int32_t{0};
}

class V8Store final : public Store {
 public:
  V8Store()
      : iso_(IsolateState::current()),
        isolate_(iso_->isolate()),
        interrupt_(std::make_shared<InterruptState>(isolate_)) {}

  ~V8Store() override {
    interrupt_->detach();
    size_t memory_bytes = 0;
    {
      v8::HandleScope scope(isolate_);
      memory_bytes = exported_memory_bytes();
      for (auto& [type, memory] : pooled_) {
        size_t kept = iso_->give_back(type, memory.Get(isolate_));
        memory_bytes -= std::min(memory_bytes, kept);
      }
      pooled_.clear();
    }
    instances_.clear();
    funcs_.clear();
    memories_.clear();
    tables_.clear();
    globals_.clear();
    hosts_.clear();
    iso_->store_ended(memory_bytes);
  }

  Func host_func(FuncType type, HostCallback callback) override {
    if (std::this_thread::get_id() != owner_) return Func{};  // calls with it fail as unknown
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    auto data = std::make_unique<HostData>(HostData{this, type, std::move(callback)});
    auto tmpl =
        v8::FunctionTemplate::New(isolate_, &V8Store::trampoline, v8::External::New(isolate_, data.get()),
                                  v8::Local<v8::Signature>(), 0, v8::ConstructorBehavior::kThrow);
    v8::Local<v8::Function> fn = tmpl->GetFunction(ctx).ToLocalChecked();
    hosts_.push_back(std::move(data));
    uint32_t id = add_func(fn, std::move(type));
    funcs_[id - 1].host = true;
    return Func{id};
  }

  Func import_host(const HostFuncRef& def, std::shared_ptr<void> binding) override {
    if (std::this_thread::get_id() != owner_) return Func{};  // calls with it fail as unknown
    auto [it, fresh] = bindings_.try_emplace(def.get(), binding);
    if (!fresh && it->second != binding) {
      // The same definition twice in one store with different bindings (a nested component made
      // twice): the one engine function per definition cannot tell them apart, so this one is made
      // for the store alone.
      Func f = host_func(def->type, def->callback);
      hosts_.back()->binding = binding.get();
      owned_bindings_.push_back(std::move(binding));
      shared_defs_.push_back(def);
      return f;
    }
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Function> fn = iso_->shared_function(def, &V8Store::shared_trampoline);
    shared_defs_.push_back(def);
    uint32_t id = add_func(fn, def->type);
    funcs_[id - 1].host = true;
    return Func{id};
  }

  void* host_binding() const override { return current_binding_; }

  void set_data(void* data) override { data_ = data; }
  void* data() const override { return data_; }

  Res<Instance> instantiate(const ModuleRef& module, std::span<const Import> imports) override {
    if (!module) return make_error(ErrorKind::kUsage, "no module");
    if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
    const auto& impl = static_cast<const ModuleImpl&>(*module);
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Context::Scope cscope(ctx);

    v8::Local<v8::WasmModuleObject> module_object;
    if (!iso_->module_object(impl).ToLocal(&module_object)) {
      return make_error(ErrorKind::kLink, "the module cannot be used on this thread");
    }

    // The values, in the module's import order. The imports usually come in that order already (the
    // component layer gives them so); otherwise they are found by name.
    const auto& wants = module->imports();
    std::unordered_map<std::string, const Import*> by_name;
    auto find = [&](size_t i, const ImportType& want) -> const Import* {
      if (i < imports.size() && imports[i].module == want.module && imports[i].name == want.name)
        return &imports[i];
      if (by_name.empty())
        for (const Import& imp : imports) by_name.emplace(imp.module + '\0' + imp.name, &imp);
      auto it = by_name.find(want.module + '\0' + want.name);
      return it == by_name.end() ? nullptr : it->second;
    };
    constexpr size_t kInline = 64;
    v8::Local<v8::Value> inline_values[kInline];
    std::vector<v8::Local<v8::Value>> heap_values;
    v8::Local<v8::Value>* values = inline_values;
    if (wants.size() > kInline) {
      heap_values.resize(wants.size());
      values = heap_values.data();
    }
    for (size_t i = 0; i < wants.size(); ++i) {
      const ImportType& want = wants[i];
      const Import* given = find(i, want);
      auto what = [&want] { return "import `" + want.module + "`.`" + want.name + "`"; };
      if (!given) return make_error(ErrorKind::kLink, what() + " is not provided");
      const Extern& value = given->value;
      if (value.kind != want.type.kind) {
        return make_error(ErrorKind::kLink, what() + ": expected a " +
                                                std::string(extern_kind_name(want.type.kind)) + ", got a " +
                                                std::string(extern_kind_name(value.kind)));
      }
      if (!extern_to_js(value, values[i])) return make_error(ErrorKind::kUsage, what() + ": unknown handle");
      if (value.kind == ExternKind::kFunc) {
        const auto& have = funcs_[value.id - 1].type;
        if (have && *have != want.type.func) {
          return make_error(ErrorKind::kLink,
                            what() + ": expected " + to_string(want.type.func) + ", got " + to_string(*have));
        }
      }
    }

    // A module of nothing but an imported start function: its instance would hold nothing, so it is
    // that function's call alone (a typed guest or host function; V8 would check an untyped one).
    if (auto start = impl.start_import()) {
      const Extern& value = find(*start, wants[*start])->value;
      if (funcs_[value.id - 1].type == FuncType{}) {
        Done ran = call_impl(Func{value.id}, {}, {}, nullptr);
        if (!ran) return pexa::err(std::move(ran).error());
        instances_.push_back(InstanceSlot{module, v8::Global<v8::Object>(isolate_, v8::Object::New(isolate_)), {}});
        return Instance{static_cast<uint32_t>(instances_.size())};
      }
    }

    // Own data properties throughout: a name such as "__proto__" must not reach a setter.
    IsolateState::ImportShape& shape = iso_->import_shape(impl);
    v8::Local<v8::Object> import_object = v8::Object::New(isolate_);
    std::unordered_map<std::string_view, v8::Local<v8::Object>> namespaces;
    for (size_t k = 0; k < shape.spaces.size(); ++k) {
      const auto& members = shape.members[k];
      bool same = shape.functions_only[k] && !shape.made[k].IsEmpty();
      for (size_t m = 0; same && m < members.size(); ++m) same = shape.made_of[k][m] == values[members[m]];
      v8::Local<v8::Object> ns;
      if (same) {
        ns = shape.made[k].Get(isolate_);
      } else {
        ns = v8::Object::New(isolate_);
        for (uint32_t i : members) ns->CreateDataProperty(ctx, shape.names[i].Get(isolate_), values[i]).Check();
        if (shape.functions_only[k]) {
          shape.made[k].Reset(isolate_, ns);
          shape.made_of[k].clear();
          for (uint32_t i : members) shape.made_of[k].emplace_back(isolate_, values[i]);
        }
      }
      import_object->CreateDataProperty(ctx, shape.spaces[k].Get(isolate_), ns).Check();
      namespaces.emplace(wants[members.front()].module, ns);
    }

    if (const auto& type = impl.pooled_memory()) {
      v8::Local<v8::Object> memory;
      if (!iso_->take_memory(*type).ToLocal(&memory))
        return make_error(ErrorKind::kLink, "no memory for the module");
      pooled_.emplace_back(*type, v8::Global<v8::Object>(isolate_, memory));
      auto ns = namespaces.find(kPoolModule);
      if (ns == namespaces.end()) {
        ns = namespaces.emplace(kPoolModule, v8::Object::New(isolate_)).first;
        import_object->CreateDataProperty(ctx, iso_->str(kPoolModule), ns->second).Check();
      }
      ns->second->CreateDataProperty(ctx, iso_->str(kPoolMemory), memory).Check();
    }

    v8::Local<v8::Object> instance;
    v8::Local<v8::Value> exports;
    // A trapping start function leaves an exception behind even when V8 hands back an object. The
    // engine's own start export runs here too, so that instantiation still includes the start function.
    Done ran = guarded(
        [&](v8::TryCatch& tc) {
          v8::Local<v8::Value> argv[] = {module_object, import_object};
          if (!iso_->instance_ctor()->NewInstance(ctx, 2, argv).ToLocal(&instance) || tc.HasCaught())
            return false;
          if (!instance->Get(ctx, iso_->name("exports")).ToLocal(&exports) || tc.HasCaught()) return false;
          const auto& start = impl.start_export();
          if (!start || !exports->IsObject()) return true;
          v8::Local<v8::Value> fn, ignored;
          if (!exports.As<v8::Object>()->Get(ctx, iso_->str(*start)).ToLocal(&fn) || !fn->IsFunction())
            return false;
          return fn.As<v8::Function>()->Call(ctx, v8::Undefined(isolate_), 0, nullptr).ToLocal(&ignored) &&
                 !tc.HasCaught();
        },
        ErrorKind::kLink);
    if (!ran) return pexa::err(std::move(ran).error());
    if (!exports->IsObject()) return make_error(ErrorKind::kLink, "instance without exports");
    instances_.push_back(
        InstanceSlot{module, v8::Global<v8::Object>(isolate_, exports.As<v8::Object>()), {}});
    return Instance{static_cast<uint32_t>(instances_.size())};
  }

  Res<Extern> get_export(Instance instance, std::string_view name) override {
    if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
    if (instance.id == 0 || instance.id > instances_.size())
      return make_error(ErrorKind::kUsage, "unknown instance");
    InstanceSlot& slot = instances_[instance.id - 1];
    if (auto it = slot.cache.find(std::string(name)); it != slot.cache.end()) return it->second;
    const ExportType* type = slot.module->find_export(name);
    if (type == nullptr) return make_error(ErrorKind::kUsage, "no export named `" + std::string(name) + "`");
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Local<v8::Value> value;
    if (!slot.exports.Get(isolate_)->Get(ctx, iso_->str(name)).ToLocal(&value) || !value->IsObject()) {
      return make_error(ErrorKind::kUsage, "export `" + std::string(name) + "` cannot be read");
    }
    Extern out;
    out.kind = type->type.kind;
    switch (type->type.kind) {
      case ExternKind::kFunc:
        out.id = add_func(value.As<v8::Function>(), type->type.func);
        break;
      case ExternKind::kMemory:
        memories_.emplace_back(isolate_, value.As<v8::Object>());
        out.id = static_cast<uint32_t>(memories_.size());
        break;
      case ExternKind::kTable:
        tables_.emplace_back(isolate_, value.As<v8::Object>());
        out.id = static_cast<uint32_t>(tables_.size());
        break;
      case ExternKind::kGlobal:
        globals_.push_back(
            GlobalSlot{v8::Global<v8::Object>(isolate_, value.As<v8::Object>()), type->type.global});
        out.id = static_cast<uint32_t>(globals_.size());
        break;
      case ExternKind::kTag:
        return make_error(ErrorKind::kUsage, "tag exports are not supported");
    }
    slot.cache.emplace(std::string(name), out);
    return out;
  }

  template <class T>
  Res<T> typed_export(Instance instance, std::string_view name, ExternKind kind) {
    auto e = get_export(instance, name);
    if (!e) return pexa::err(std::move(e).error());
    if (e->kind != kind) {
      return make_error(ErrorKind::kUsage, "export `" + std::string(name) + "` is a " +
                                               std::string(extern_kind_name(e->kind)) + ", not a " +
                                               std::string(extern_kind_name(kind)));
    }
    return T{e->id};
  }
  Res<Func> get_func(Instance i, std::string_view n) override {
    return typed_export<Func>(i, n, ExternKind::kFunc);
  }
  Res<Memory> get_memory(Instance i, std::string_view n) override {
    return typed_export<Memory>(i, n, ExternKind::kMemory);
  }
  Res<Table> get_table(Instance i, std::string_view n) override {
    return typed_export<Table>(i, n, ExternKind::kTable);
  }
  Res<Global> get_global(Instance i, std::string_view n) override {
    return typed_export<Global>(i, n, ExternKind::kGlobal);
  }
  const Module& module_of(Instance instance) const override {
    // An unknown handle gets a module without imports or exports.
    struct NoModule final : Module {
      const std::vector<ImportType>& imports() const override { return none_in; }
      const std::vector<ExportType>& exports() const override { return none_out; }
      const ExportType* find_export(std::string_view) const override { return nullptr; }
      std::span<const uint8_t> wire_bytes() const override { return {}; }
      std::vector<ImportType> none_in;
      std::vector<ExportType> none_out;
    };
    static const NoModule kNone;
    if (instance.id == 0 || instance.id > instances_.size()) return kNone;
    return *instances_[instance.id - 1].module;
  }

  std::optional<FuncType> func_type(Func func) const override {
    if (func.id == 0 || func.id > funcs_.size()) return std::nullopt;
    return funcs_[func.id - 1].type;
  }

  Res<std::vector<Value>> call(Func func, std::span<const Value> args) override {
    if (func.id == 0 || func.id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
    std::vector<Value> results;
    const auto& type = funcs_[func.id - 1].type;
    if (type) {
      for (ValType t : type->results) results.push_back(zero_of(t));
    }
    Done done = call_impl(func, args, results, type ? nullptr : &results);
    if (!done) return pexa::err(std::move(done).error());
    return results;
  }

  Done call_into(Func func, std::span<const Value> args, std::span<Value> results) override {
    return call_impl(func, args, results, nullptr);
  }

  MemoryView memory_view(Memory memory) override {
    if (std::this_thread::get_id() != owner_) return {};
    if (memory.id == 0 || memory.id > memories_.size()) return {};
    v8::HandleScope scope(isolate_);
    auto obj = memories_[memory.id - 1].Get(isolate_);
    v8::Local<v8::ArrayBuffer> buffer = obj.As<v8::WasmMemoryObject>()->Buffer();
    return MemoryView{static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength()};
  }

  Done read(Memory memory, uint64_t offset, std::span<uint8_t> out) override {
    if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
      return pexa::err(std::move(usable).error());
    MemoryView view = memory_view(memory);
    if (offset > view.size || out.size() > view.size - offset) {
      return make_error(ErrorKind::kUsage, "memory read out of bounds");
    }
    if (!out.empty()) std::memcpy(out.data(), view.data + offset, out.size());
    return {};
  }

  Done write(Memory memory, uint64_t offset, std::span<const uint8_t> in) override {
    if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
      return pexa::err(std::move(usable).error());
    MemoryView view = memory_view(memory);
    if (offset > view.size || in.size() > view.size - offset) {
      return make_error(ErrorKind::kUsage, "memory write out of bounds");
    }
    if (!in.empty()) std::memcpy(view.data + offset, in.data(), in.size());
    return {};
  }

  Res<uint64_t> grow(Memory memory, uint64_t delta_pages) override {
    if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
      return pexa::err(std::move(usable).error());
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> r;
    Done done = js_method(memories_[memory.id - 1].Get(isolate_), "grow",
                          {v8::Number::New(isolate_, static_cast<double>(delta_pages))}, r);
    if (!done) return pexa::err(std::move(done).error());
    return static_cast<uint64_t>(r.As<v8::Number>()->Value());
  }

  Res<uint32_t> table_size(Table table) override {
    if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
      return pexa::err(std::move(usable).error());
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Local<v8::Value> len;
    if (!tables_[table.id - 1].Get(isolate_)->Get(ctx, iso_->name("length")).ToLocal(&len) ||
        !len->IsNumber()) {
      return make_error(ErrorKind::kUsage, "table length cannot be read");
    }
    return static_cast<uint32_t>(len.As<v8::Number>()->Value());
  }

  Res<std::optional<Func>> table_get(Table table, uint32_t index) override {
    if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
      return pexa::err(std::move(usable).error());
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> r;
    Done done = js_method(tables_[table.id - 1].Get(isolate_), "get",
                          {v8::Integer::NewFromUnsigned(isolate_, index)}, r);
    if (!done) return pexa::err(std::move(done).error());
    if (!r->IsFunction()) return std::optional<Func>();
    return std::optional<Func>(Func{add_func(r.As<v8::Function>(), std::nullopt)});
  }

  Done table_set(Table table, uint32_t index, std::optional<Func> func) override {
    if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
      return pexa::err(std::move(usable).error());
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> value = v8::Null(isolate_);
    if (func) {
      if (func->id == 0 || func->id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
      FuncSlot& slot = funcs_[func->id - 1];
      if (slot.host) {
        Done wrapped = wrap_host(slot);
        if (!wrapped) return wrapped;
        value = slot.in_wasm.Get(isolate_);
      } else {
        value = slot.fn.Get(isolate_);
      }
    }
    v8::Local<v8::Value> r;
    return js_method(tables_[table.id - 1].Get(isolate_), "set",
                     {v8::Integer::NewFromUnsigned(isolate_, index), value}, r);
  }

  Res<uint32_t> table_grow(Table table, uint32_t delta) override {
    if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
      return pexa::err(std::move(usable).error());
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> r;
    Done done = js_method(tables_[table.id - 1].Get(isolate_), "grow",
                          {v8::Integer::NewFromUnsigned(isolate_, delta)}, r);
    if (!done) return pexa::err(std::move(done).error());
    return static_cast<uint32_t>(r.As<v8::Number>()->Value());
  }

  Res<Value> global_get(Global global) override {
    if (Done usable = check_handle(global.id, globals_.size(), "unknown global"); !usable)
      return pexa::err(std::move(usable).error());
    GlobalSlot& slot = globals_[global.id - 1];
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Local<v8::Value> v;
    Value out;
    if (!slot.object.Get(isolate_)->Get(ctx, iso_->name("value")).ToLocal(&v) ||
        !from_js(ctx, v, slot.type.type, out)) {
      return make_error(ErrorKind::kUsage, "global cannot be read");
    }
    return out;
  }

  Done global_set(Global global, Value value) override {
    if (Done usable = check_handle(global.id, globals_.size(), "unknown global"); !usable)
      return pexa::err(std::move(usable).error());
    GlobalSlot& slot = globals_[global.id - 1];
    if (!slot.type.mutable_) return make_error(ErrorKind::kUsage, "global is immutable");
    if (type_of(value) != slot.type.type) return make_error(ErrorKind::kUsage, "global has another type");
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::TryCatch tc(isolate_);
    if (!slot.object.Get(isolate_)->Set(ctx, iso_->name("value"), to_js(isolate_, value)).FromMaybe(false)) {
      return make_error(ErrorKind::kUsage, "global cannot be written");
    }
    return {};
  }

  std::shared_ptr<InterruptHandle> interrupt_handle() override { return interrupt_; }

  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    uint64_t generation = interrupt_->next_generation();
    if (deadline) Watchdog::get().add(*deadline, interrupt_, generation);
  }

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

  // Tables take only guest functions: pass a host function through a module that imports and
  // re-exports it.
  Done wrap_host(FuncSlot& slot) {
    if (!slot.in_wasm.IsEmpty()) return {};
    auto code = [](ValType t) -> uint8_t {
      static constexpr uint8_t kCodes[] = {0x7f, 0x7e, 0x7d, 0x7c, 0x7b, 0x70, 0x6f};
      return kCodes[static_cast<size_t>(t)];
    };
    std::vector<uint8_t> type{0x01, 0x60, static_cast<uint8_t>(slot.type->params.size())};
    for (ValType t : slot.type->params) type.push_back(code(t));
    type.push_back(static_cast<uint8_t>(slot.type->results.size()));
    for (ValType t : slot.type->results) type.push_back(code(t));
    if (type.size() > 127)
      return make_error(ErrorKind::kUsage, "host function signature too long for a table");
    std::vector<uint8_t> wasm{0x00, 0x61, 0x73, 0x6d, 0x01,
                              0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(type.size())};
    wasm.insert(wasm.end(), type.begin(), type.end());
    const uint8_t rest[] = {0x02, 0x06, 0x01, 0x00, 0x01, 'f',  0x00, 0x00,  // import "" "f" (func 0)
                            0x07, 0x05, 0x01, 0x01, 'f',  0x00, 0x00};       // export "f" (func 0)
    wasm.insert(wasm.end(), std::begin(rest), std::end(rest));
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Context::Scope cscope(ctx);
    v8::TryCatch tc(isolate_);
    v8::Local<v8::WasmModuleObject> module;
    if (!v8::WasmModuleObject::Compile(isolate_, v8::MemorySpan<const uint8_t>(wasm.data(), wasm.size()))
             .ToLocal(&module)) {
      return make_error(ErrorKind::kUsage, "host function cannot enter a table");
    }
    v8::Local<v8::Object> ns = v8::Object::New(isolate_);
    ns->Set(ctx, iso_->str("f"), slot.fn.Get(isolate_)).Check();
    v8::Local<v8::Object> imports = v8::Object::New(isolate_);
    imports->Set(ctx, iso_->str(""), ns).Check();
    v8::Local<v8::Value> argv[] = {module, imports};
    v8::Local<v8::Object> instance;
    v8::Local<v8::Value> exports, fn;
    if (!iso_->instance_ctor()->NewInstance(ctx, 2, argv).ToLocal(&instance) ||
        !instance->Get(ctx, iso_->name("exports")).ToLocal(&exports) || !exports->IsObject() ||
        !exports.As<v8::Object>()->Get(ctx, iso_->str("f")).ToLocal(&fn) || !fn->IsFunction()) {
      return make_error(ErrorKind::kUsage, "host function cannot enter a table");
    }
    slot.in_wasm.Reset(isolate_, fn.As<v8::Function>());
    return {};
  }

  // Bytes of all memories that the store's instances export.
  size_t exported_memory_bytes() {
    size_t total = 0;
    v8::Local<v8::Context> ctx = iso_->context();
    for (const InstanceSlot& slot : instances_) {
      for (const ExportType& e : slot.module->exports()) {
        if (e.type.kind != ExternKind::kMemory) continue;
        v8::Local<v8::Value> value;
        if (slot.exports.Get(isolate_)->Get(ctx, iso_->str(e.name)).ToLocal(&value) &&
            value->IsWasmMemoryObject()) {
          total += value.As<v8::WasmMemoryObject>()->Buffer()->ByteLength();
        }
      }
    }
    return total;
  }

  uint32_t add_func(v8::Local<v8::Function> fn, std::optional<FuncType> type) {
    funcs_.push_back(FuncSlot{v8::Global<v8::Function>(isolate_, fn), std::move(type), false, {}});
    return static_cast<uint32_t>(funcs_.size());
  }

  bool extern_to_js(const Extern& e, v8::Local<v8::Value>& out) {
    auto pick = [&](auto& slots) {
      if (e.id == 0 || e.id > slots.size()) return false;
      out = slots[e.id - 1].Get(isolate_);
      return true;
    };
    switch (e.kind) {
      case ExternKind::kFunc:
        if (e.id == 0 || e.id > funcs_.size()) return false;
        out = funcs_[e.id - 1].fn.Get(isolate_);
        return true;
      case ExternKind::kMemory:
        return pick(memories_);
      case ExternKind::kTable:
        return pick(tables_);
      case ExternKind::kGlobal:
        if (e.id == 0 || e.id > globals_.size()) return false;
        out = globals_[e.id - 1].object.Get(isolate_);
        return true;
      default:
        return false;
    }
  }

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
                 std::vector<Value>* untyped) {
    if (func.id == 0 || func.id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
    if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
    const FuncSlot& slot = funcs_[func.id - 1];
    if (slot.type) {
      const FuncType& t = *slot.type;
      if (args.size() != t.params.size()) {
        return make_error(ErrorKind::kUsage, "expected " + std::to_string(t.params.size()) +
                                                 " arguments, got " + std::to_string(args.size()));
      }
      for (size_t i = 0; i < args.size(); ++i) {
        if (type_of(args[i]) != t.params[i]) {
          return make_error(ErrorKind::kUsage, "argument " + std::to_string(i) + " should be " +
                                                   std::string(val_type_name(t.params[i])));
        }
      }
      if (results.size() != t.results.size()) return make_error(ErrorKind::kUsage, "wrong result count");
    }
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Context::Scope cscope(ctx);
    v8::Local<v8::Function> fn = slot.fn.Get(isolate_);
    const std::optional<FuncType>& type = slot.type;
    constexpr size_t kInline = 16;
    v8::Local<v8::Value> inline_argv[kInline];
    std::vector<v8::Local<v8::Value>> heap_argv;
    v8::Local<v8::Value>* argv = inline_argv;
    if (args.size() > kInline) {
      heap_argv.resize(args.size());
      argv = heap_argv.data();
    }
    for (size_t i = 0; i < args.size(); ++i) argv[i] = to_js(isolate_, args[i]);
    v8::Local<v8::Value> r;
    Done done = guarded(
        [&](v8::TryCatch& tc) {
          return fn->Call(ctx, v8::Undefined(isolate_), static_cast<int>(args.size()), argv).ToLocal(&r) &&
                 !tc.HasCaught();
        },
        ErrorKind::kTrap);
    if (!done) return done;
    return convert_results(ctx, r, type, results, untyped);
  }

  Done convert_results(v8::Local<v8::Context> ctx, v8::Local<v8::Value> r,
                       const std::optional<FuncType>& type, std::span<Value> results,
                       std::vector<Value>* untyped) {
    if (untyped) {
      // Type unknown (an entry taken from a table): numbers by their engine kind.
      if (r->IsArray()) {
        auto array = r.As<v8::Array>();
        for (uint32_t i = 0; i < array->Length(); ++i) {
          v8::Local<v8::Value> v;
          if (!array->Get(ctx, i).ToLocal(&v)) return make_error(ErrorKind::kTrap, "results cannot be read");
          untyped->push_back(from_js_untyped(v));
        }
      } else if (!r->IsUndefined()) {
        untyped->push_back(from_js_untyped(r));
      }
      return {};
    }
    size_t n = type ? type->results.size() : results.size();
    if (n == 0) return {};
    auto get = [&](size_t i, v8::Local<v8::Value>& v) -> bool {
      if (n == 1) {
        v = r;
        return true;
      }
      if (!r->IsArray()) return false;
      return r.As<v8::Array>()->Get(ctx, static_cast<uint32_t>(i)).ToLocal(&v);
    };
    for (size_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> v;
      if (!get(i, v)) return make_error(ErrorKind::kTrap, "results cannot be read");
      if (type) {
        if (!from_js(ctx, v, type->results[i], results[i])) return make_error(ErrorKind::kTrap, "bad result");
      } else {
        results[i] = from_js_untyped(v);
      }
    }
    return {};
  }

  // Calls a method of a WebAssembly.Memory/Table object.
  // Calls come from the owning thread with a handle this store gave out (ids count from 1).
  Done check_handle(uint32_t id, size_t count, const char* unknown) const {
    if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
    if (id == 0 || id > count) return make_error(ErrorKind::kUsage, unknown);
    return {};
  }

  Done js_method(v8::Local<v8::Object> obj, const char* method,
                 std::initializer_list<v8::Local<v8::Value>> args, v8::Local<v8::Value>& out) {
    v8::Local<v8::Context> ctx = iso_->context();
    v8::Context::Scope cscope(ctx);
    v8::TryCatch tc(isolate_);
    v8::Local<v8::Value> fn;
    if (!obj->Get(ctx, iso_->name(method)).ToLocal(&fn) || !fn->IsFunction()) {
      return make_error(ErrorKind::kUsage, std::string("no method ") + method);
    }
    std::vector<v8::Local<v8::Value>> argv(args);
    if (!fn.As<v8::Function>()->Call(ctx, obj, static_cast<int>(argv.size()), argv.data()).ToLocal(&out)) {
      auto [name, message] = describe(*iso_, tc.Exception());
      return make_error(ErrorKind::kUsage, std::string(method) + ": " + message);
    }
    return {};
  }

  static void trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto* data = static_cast<HostData*>(info.Data().As<v8::External>()->Value());
    invoke_host(*data->store, data->type, data->callback, info, data->binding);
  }

  static void shared_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto* def = static_cast<const HostFuncDef*>(info.Data().As<v8::External>()->Value());
    if (t_current_store == nullptr) {
      info.GetIsolate()->ThrowException(v8::Exception::Error(
          v8::String::NewFromUtf8Literal(info.GetIsolate(), "host function called outside a store")));
      return;
    }
    V8Store& store = *t_current_store;
    auto it = store.bindings_.find(def);
    invoke_host(store, def->type, def->callback, info, it == store.bindings_.end() ? nullptr : it->second.get());
  }

  static void invoke_host(V8Store& store, const FuncType& type, const HostCallback& callback,
                          const v8::FunctionCallbackInfo<v8::Value>& info, void* binding) {
    v8::Isolate* isolate = info.GetIsolate();
    v8::Local<v8::Context> ctx = isolate->GetCurrentContext();
    // Left unconstructed: only the slots in use are filled (this path runs for every host call).
    constexpr size_t kInline = 16;
    union Slots {
      Slots() {}
      Value v[kInline];
    };
    static_assert(std::is_trivially_destructible_v<Value>);
    Slots arg_slots, result_slots;
    std::vector<Value> heap_args, heap_results;
    size_t n_args = type.params.size(), n_results = type.results.size();
    Value* arg_ptr = arg_slots.v;
    Value* result_ptr = result_slots.v;
    if (n_args > kInline) {
      heap_args.resize(n_args);
      arg_ptr = heap_args.data();
    }
    if (n_results > kInline) {
      heap_results.resize(n_results);
      result_ptr = heap_results.data();
    }
    for (size_t i = 0; i < n_args; ++i) {
      new (&arg_ptr[i]) Value(zero_of(type.params[i]));
      from_js(ctx, info[static_cast<int>(i)], type.params[i], arg_ptr[i]);
    }
    for (size_t i = 0; i < n_results; ++i) new (&result_ptr[i]) Value(zero_of(type.results[i]));
    std::span<const Value> args(arg_ptr, n_args);
    std::span<Value> results(result_ptr, n_results);

    Done done;
    struct Bound {
      V8Store& store;
      void* outer;
      ~Bound() { store.current_binding_ = outer; }
    } bound{store, std::exchange(store.current_binding_, binding)};
    try {
      done = callback(store, args, results);
    } catch (const std::exception& e) {
      done = make_error(ErrorKind::kHost, std::string("host function threw: ") + e.what());
    } catch (...) {
      done = make_error(ErrorKind::kHost, "host function threw");
    }
    if (isolate->IsExecutionTerminating()) return;
    if (!done) {
      Error e = std::move(done).error();
      if (e.kind != ErrorKind::kInterrupted) e.kind = ErrorKind::kHost;
      std::string text = e.message;
      store.host_error_ = std::move(e);
      isolate->ThrowException(v8::Exception::Error(store.iso_->str(text)));
      return;
    }
    if (results.size() == 1) {
      info.GetReturnValue().Set(to_js(isolate, results[0]));
    } else if (results.size() > 1) {
      std::vector<v8::Local<v8::Value>> values;
      for (const Value& v : results) values.push_back(to_js(isolate, v));
      info.GetReturnValue().Set(v8::Array::New(isolate, values.data(), values.size()));
    }
  }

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

}  // namespace

// ---------------------------------------------------------------------------------------------------

Engine::Engine() { process(); }

Engine& Engine::get() {
  static Engine engine;
  return engine;
}

const std::string& Engine::cache_tag() const { return process().tag; }

size_t Engine::thread_heap_used() {
  std::shared_ptr<IsolateState> st = IsolateState::current();
  v8::Isolate* isolate = st->isolate();
  isolate->LowMemoryNotification();
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

void Engine::release_thread_memory() {
  if (std::shared_ptr<IsolateState> st = IsolateState::existing()) st->release();
  ::malloc_trim(0);
}

void Engine::set_isolate_heap_limit(size_t bytes) { process().heap_limit = bytes; }

size_t Engine::pending_deadlines() { return Watchdog::get().pending(); }

std::pair<size_t, size_t> Engine::thread_memory_pool() { return IsolateState::current()->pool_size(); }

Res<ModuleRef> Engine::compile(std::span<const uint8_t> wire_bytes) {
  std::shared_ptr<IsolateState> st = IsolateState::current();
  st->sweep();
  v8::Isolate* isolate = st->isolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> ctx = st->context();
  v8::Context::Scope cscope(ctx);
  v8::TryCatch tc(isolate);
  v8::Local<v8::WasmModuleObject> object;
  auto plan = plan_module(wire_bytes);
  std::vector<uint8_t> rewritten = plan ? plan->joined() : std::vector<uint8_t>();
  std::span<const uint8_t> code = plan ? std::span<const uint8_t>(rewritten) : wire_bytes;
  bool ok = v8::WasmModuleObject::Compile(isolate, v8::MemorySpan<const uint8_t>(code.data(), code.size()))
                .ToLocal(&object);
  st->pump();
  if (!ok) {
    auto [name, message] = describe(*st, tc.Exception());
    return make_error(ErrorKind::kCompile, strip_api_prefix(std::move(message)));
  }
  auto info = read_module_info(wire_bytes);
  if (!info) return make_error(ErrorKind::kCompile, info.error());
  auto module = std::make_shared<ModuleImpl>(object->GetCompiledModule(), std::move(*info), wire_bytes, plan);
  st->remember(*module, object);
  return ModuleRef(module);
}

Res<std::vector<uint8_t>> Engine::serialize(const ModuleRef& module) {
  if (!module) return make_error(ErrorKind::kUsage, "no module");
  const auto& impl = static_cast<const ModuleImpl&>(*module);
  v8::OwnedBuffer buffer = impl.compiled().Serialize();
  if (buffer.size == 0) return make_error(ErrorKind::kCache, "the engine produced no code to keep");
  return std::vector<uint8_t>(buffer.buffer.get(), buffer.buffer.get() + buffer.size);
}

Res<ModuleRef> Engine::deserialize(std::span<const uint8_t> serialized, std::span<const uint8_t> wire_bytes) {
  std::shared_ptr<IsolateState> st = IsolateState::current();
  st->sweep();
  v8::Isolate* isolate = st->isolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> ctx = st->context();
  v8::Context::Scope cscope(ctx);
  v8::TryCatch tc(isolate);

  auto plan = plan_module(wire_bytes);
  DeserializeRequest req{serialized, plan ? plan->pieces : std::vector<std::span<const uint8_t>>{wire_bytes}};
  t_request = &req;
  struct Reset {
    ~Reset() { t_request = nullptr; }
  } reset;
  v8::Local<v8::Value> arg = v8::Undefined(isolate);
  v8::Local<v8::Value> result;
  v8::Local<v8::Value> wasm;
  if (!st->compile_streaming()->Call(ctx, ctx->Global(), 1, &arg).ToLocal(&result) || !result->IsPromise()) {
    return make_error(ErrorKind::kCache, "streaming compilation could not start");
  }
  auto promise = result.As<v8::Promise>();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (promise->State() == v8::Promise::kPending) {
    isolate->PerformMicrotaskCheckpoint();
    if (promise->State() != v8::Promise::kPending) break;
    if (!v8::platform::PumpMessageLoop(process().platform.get(), isolate)) {
      if (std::chrono::steady_clock::now() > give_up)
        return make_error(ErrorKind::kCache, "loading timed out");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  if (promise->State() == v8::Promise::kRejected || !req.accepted) {
    auto [name, message] = describe(*st, promise->Result());
    return make_error(ErrorKind::kCache,
                      req.accepted ? strip_api_prefix(message) : "the engine refused the code");
  }
  auto value = promise->Result();
  if (!value->IsWasmModuleObject()) return make_error(ErrorKind::kCache, "loading gave no module");
  auto object = value.As<v8::WasmModuleObject>();
  auto info = read_module_info(wire_bytes);
  if (!info) return make_error(ErrorKind::kCompile, info.error());
  auto module = std::make_shared<ModuleImpl>(object->GetCompiledModule(), std::move(*info), wire_bytes, plan);
  st->remember(*module, object);
  return ModuleRef(module);
}

std::unique_ptr<Store> Store::create() {
  Engine::get();
  return std::make_unique<V8Store>();
}

}  // namespace pexa::wasm
