// The one-time setup of V8 for the process: its flags, platform and page allocator.
#include "wasm/engine_v8/process.hpp"

#include <libplatform/libplatform.h>
#include <sys/mman.h>

#include "common/memory.hpp"
#include "wasm/engine.hpp"

namespace pexa::wasm::engine_detail {
namespace {

// The engine's flags, all of them in the cache tag: V8 refuses code serialized under other flags.
// Without Liftoff every function is compiled by the optimizing tier at once: the code runs at full
// speed from the first call and can be serialized right away (with tiering, serialization finds no
// optimized code and yields nothing). --expose-gc lets an isolate ask for a full collection of its own
// (`IsolateState::store_ended`); no script ever runs in the engine's contexts to see its `gc`.
constexpr const char* kFlags = "--no-liftoff --no-wasm-dynamic-tiering --expose-gc";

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

}  // namespace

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

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

Engine::Engine() { process(); }

Engine& Engine::get() {
  static Engine engine;
  return engine;
}

const std::string& Engine::cache_tag() const { return process().tag; }

void Engine::set_isolate_heap_limit(size_t bytes) { process().heap_limit = bytes; }

}  // namespace pexa::wasm
