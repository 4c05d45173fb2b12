// One isolate per thread that runs guest code: made on first use, with the stack it may use.
#include "wasm/engine_v8/isolate.hpp"

#include <pthread.h>

#include "wasm/engine_v8/module.hpp"

namespace pexa::wasm::engine_detail {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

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

}  // namespace

IsolateState::IsolateState() {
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

IsolateState::~IsolateState() {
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

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

size_t Engine::thread_heap_used() {
  std::shared_ptr<IsolateState> st = IsolateState::current();
  v8::Isolate* isolate = st->isolate();
  isolate->LowMemoryNotification();
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

}  // namespace pexa::wasm
