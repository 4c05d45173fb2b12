// Compiled modules: compile, serialize for the disk cache, load from it; each isolate's module objects.
#include "wasm/engine_v8/module.hpp"

#include <libplatform/libplatform.h>

#include <chrono>
#include <thread>

#include "wasm/engine_v8/errors.hpp"
#include "wasm/engine_v8/isolate.hpp"
#include "wasm/engine_v8/process.hpp"

namespace pexa::wasm::engine_detail {
namespace {

// Set while `deserialize` drives streaming compilation on this thread.
struct DeserializeRequest {
  // Both fields are views that copy nothing: the caller's bytes, and the plan the pieces come
  // from, must stay alive until `deserialize` returns.
  std::span<const uint8_t> serialized;
  std::vector<std::span<const uint8_t>> wire;  // the module's bytes, in pieces
  // Set by the callback. It lets `deserialize` tell code that V8 refused from a load that failed
  // later.
  bool accepted = false;
};
// The callback gets no parameter that leads to the request, so it finds it here. Being
// thread-local, the pointer keeps loads on different threads apart.
thread_local DeserializeRequest* t_request = nullptr;

}  // namespace

void streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::shared_ptr<v8::WasmStreaming> streaming = v8::WasmStreaming::Unpack(isolate, info.Data());
  DeserializeRequest* req = t_request;
  if (req == nullptr) {
    streaming->Abort(v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "no request")));
    return;
  }
  // The cached code must be offered before any wire bytes: V8 has to know it can skip compilation
  // when the bytes arrive.
  req->accepted = streaming->SetCompiledModuleBytes(req->serialized.data(), req->serialized.size());
  if (!req->accepted) {
    // Never fall back to a fresh compile here: the caller decides that.
    streaming->Abort(v8::Exception::Error(v8::String::NewFromUtf8Literal(isolate, "cache refused")));
    return;
  }
  // The pieces go in order and together form the module as the plan rewrote it, so they need not
  // be joined into one buffer first.
  for (auto piece : req->wire) streaming->OnBytesReceived(piece.data(), piece.size());
  streaming->Finish();
}

// Entries are keyed by the module's address but do not keep the module alive: `owner` is weak, and
// an expired one marks the entry for `sweep`.
void IsolateState::remember(const ModuleImpl& module, v8::Local<v8::WasmModuleObject> object) {
  ModuleEntry& e = modules_[&module];
  if (e.owner.lock().get() != &module) e.shape.reset();  // a module that lived at this address before
  e.owner = module.weak_from_this();
  e.object.Reset(isolate_, object);
  // The entry just added survives this sweep, since the caller still holds its module.
  if (modules_.size() >= sweep_at_) sweep();
}

void IsolateState::sweep() {
  for (auto it = modules_.begin(); it != modules_.end();) {
    it = it->second.owner.expired() ? modules_.erase(it) : std::next(it);
  }
  // The next automatic sweep waits until the map has doubled, so its cost is spread over many
  // additions: 10 live entries give a limit of 64, 100 give 200.
  sweep_at_ = std::max<size_t>(64, modules_.size() * 2);
}

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

// Compiles the planned form of the module where there is a plan, the given bytes otherwise, and
// remembers the resulting object for this isolate.
Res<ModuleRef> Engine::compile(std::span<const uint8_t> wire_bytes) {
  std::shared_ptr<IsolateState> st = IsolateState::current();
  // An entry whose module is gone still holds its V8 object; sweeping first lets those go before a
  // new one is made.
  st->sweep();
  v8::Isolate* isolate = st->isolate();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> ctx = st->context();
  v8::Context::Scope cscope(ctx);
  v8::TryCatch tc(isolate);
  v8::Local<v8::WasmModuleObject> object;
  auto plan = plan_module(wire_bytes);
  // `code` below is only a view, so this vector must live until compilation is over.
  std::vector<uint8_t> rewritten = plan ? plan->joined() : std::vector<uint8_t>();
  std::span<const uint8_t> code = plan ? std::span<const uint8_t>(rewritten) : wire_bytes;
  bool ok = v8::WasmModuleObject::Compile(isolate, v8::MemorySpan<const uint8_t>(code.data(), code.size()))
                .ToLocal(&object);
  st->pump();
  if (!ok) {
    auto [name, message] = describe(*st, tc.Exception());
    return make_error(ErrorKind::kCompile, strip_api_prefix(std::move(message)));
  }
  // Read from the original bytes, not the rewritten ones, so callers see the imports and exports
  // the module was written with.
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
  // An empty buffer is reported as an error, so that it is not stored as a cache entry.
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
  // Clears the pointer on every way out. It is declared after `req` and so destroyed before it,
  // and the pointer never outlives the request.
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
  // The limit is looked at only when no task is waiting, so a load that keeps producing tasks is
  // not cut off.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (promise->State() == v8::Promise::kPending) {
    // Promise reactions run here, foreground tasks in the pump below; the load may need both to
    // move on.
    isolate->PerformMicrotaskCheckpoint();
    if (promise->State() != v8::Promise::kPending) break;
    if (!v8::platform::PumpMessageLoop(process().platform.get(), isolate)) {
      if (std::chrono::steady_clock::now() > give_up)
        return make_error(ErrorKind::kCache, "loading timed out");
      // Nothing to do on this thread for now: worker threads may still be busy, so wait briefly
      // instead of spinning.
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
  // This failure concerns the wire bytes and not the cached code, hence `kCompile` where the
  // others give `kCache`.
  if (!info) return make_error(ErrorKind::kCompile, info.error());
  auto module = std::make_shared<ModuleImpl>(object->GetCompiledModule(), std::move(*info), wire_bytes, plan);
  st->remember(*module, object);
  return ModuleRef(module);
}

}  // namespace pexa::wasm
