// The memory pool: linear memories of finished runs, wiped, for the next instances on the same thread.
#include <cstring>
#include <iterator>

#include "wasm/engine_v8/isolate.hpp"

namespace pexa::wasm::engine_detail {

// A memory of type `type`, exactly as a new one: zeroed and of its initial size. It comes from this
// thread's pool when one of that type is there.
v8::MaybeLocal<v8::Object> IsolateState::take_memory(const MemoryType& type) {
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

// A memory whose run is over goes back to the pool when it is as small as it started and can be
// wiped cheaply, and when the pool has room; otherwise it is left to the collector. Its bytes are
// zeroed here, so no run ever sees what an earlier one wrote. Returns the bytes it kept.
size_t IsolateState::give_back(const MemoryType& type, v8::Local<v8::Object> memory) {
  v8::Local<v8::ArrayBuffer> buffer = memory.As<v8::WasmMemoryObject>()->Buffer();
  const size_t bytes = buffer->ByteLength();
  if (bytes != type.limits.min * kWasmPage || bytes > kPoolMaxMemoryBytes) return 0;
  if (pool_.size() >= kPoolMaxMemories || pool_bytes_ + bytes > kPoolMaxBytes) return 0;
  if (bytes > 0) std::memset(buffer->Data(), 0, bytes);
  pool_.push_back(PooledMemory{type, v8::Global<v8::Object>(isolate_, memory), bytes});
  pool_bytes_ += bytes;
  return bytes;
}

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

std::pair<size_t, size_t> Engine::thread_memory_pool() { return IsolateState::current()->pool_size(); }

}  // namespace pexa::wasm
