// Host functions: made for one store or shared by every store, and guest code's calls into them.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "wasm/engine_v8/store.hpp"
#include "wasm/engine_v8/values.hpp"

namespace pexa::wasm::engine_detail {

// Makes a function for this store alone. The engine function carries a raw pointer to its
// HostData, which hosts_ owns, so the entry must stay there as long as guest code can call the
// function. Ids count from 1: id 1 is funcs_[0].
Func V8Store::host_func(FuncType type, HostCallback callback) {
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

// Takes the isolate's one function for the definition and notes the binding under the definition's
// address, where shared_trampoline looks it up at each call. A repeated import with the same
// binding comes this way too; try_emplace then leaves the noted one in place.
Func V8Store::import_host(const HostFuncRef& def, std::shared_ptr<void> binding) {
  if (std::this_thread::get_id() != owner_) return Func{};  // calls with it fail as unknown
  auto [it, fresh] = bindings_.try_emplace(def.get(), binding);
  if (!fresh && it->second != binding) {
    // The same definition twice in one store with different bindings (a nested component made
    // twice): the one engine function per definition cannot tell them apart, so this one is made
    // for the store alone.
    Func f = host_func(def->type, def->callback);
    // host_func has just appended its HostData, so back() belongs to this function. It holds the
    // binding as a raw pointer; owned_bindings_ keeps the object alive.
    hosts_.back()->binding = binding.get();
    owned_bindings_.push_back(std::move(binding));
    shared_defs_.push_back(def);
    return f;
  }
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Function> fn = iso_->shared_function(def, &V8Store::shared_trampoline);
  // The engine function and bindings_ both refer to the definition by raw address, and the isolate
  // holds it only weakly, so the store keeps a reference.
  shared_defs_.push_back(def);
  uint32_t id = add_func(fn, def->type);
  funcs_[id - 1].host = true;
  return Func{id};
}

void V8Store::trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* data = static_cast<HostData*>(info.Data().As<v8::External>()->Value());
  invoke_host(*data->store, data->type, data->callback, info, data->binding);
}

// A shared function may serve several stores of its isolate, so its data names the definition
// alone; the store comes from t_current_store and the binding from that store's bindings_.
void V8Store::shared_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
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

void V8Store::invoke_host(V8Store& store, const FuncType& type, const HostCallback& callback,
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
  // Sixteen values fit in the inline slots; a function with 17 parameters takes its arguments from
  // the heap, while its results may still be inline.
  if (n_args > kInline) {
    heap_args.resize(n_args);
    arg_ptr = heap_args.data();
  }
  if (n_results > kInline) {
    heap_results.resize(n_results);
    result_ptr = heap_results.data();
  }
  for (size_t i = 0; i < n_args; ++i) {
    // Inline slots are raw memory: each needs a constructed value before from_js gets a reference
    // to it.
    new (&arg_ptr[i]) Value(zero_of(type.params[i]));
    from_js(ctx, info[static_cast<int>(i)], type.params[i], arg_ptr[i]);
  }
  // A result the callback leaves unset reaches guest code as the zero of its type.
  for (size_t i = 0; i < n_results; ++i) new (&result_ptr[i]) Value(zero_of(type.results[i]));
  std::span<const Value> args(arg_ptr, n_args);
  std::span<Value> results(result_ptr, n_results);

  Done done;
  // Host calls can nest: a callback may run guest code that calls another host function. The
  // destructor puts the outer binding back on every way out, so the outer callback finds its own
  // again.
  struct Bound {
    V8Store& store;
    void* outer;
    ~Bound() { store.current_binding_ = outer; }
  } bound{store, std::exchange(store.current_binding_, binding)};
  // No C++ exception may unwind through the engine's frames, so each becomes a host error here.
  try {
    done = callback(store, args, results);
  } catch (const std::exception& e) {
    done = make_error(ErrorKind::kHost, std::string("host function threw: ") + e.what());
  } catch (...) {
    done = make_error(ErrorKind::kHost, "host function threw");
  }
  // A pending termination unwinds the guest code by itself, so the callback's results or error are
  // dropped.
  if (isolate->IsExecutionTerminating()) return;
  if (!done) {
    Error e = std::move(done).error();
    // An interruption keeps its kind; any other failure of a callback counts as a host error. The
    // store keeps the whole error, while the JavaScript exception carries just its text, copied
    // before the move.
    if (e.kind != ErrorKind::kInterrupted) e.kind = ErrorKind::kHost;
    std::string text = e.message;
    store.host_error_ = std::move(e);
    isolate->ThrowException(v8::Exception::Error(store.iso_->str(text)));
    return;
  }
  // A single result is returned bare and several as an array in result order; with none the return
  // value stays undefined.
  if (results.size() == 1) {
    info.GetReturnValue().Set(to_js(isolate, results[0]));
  } else if (results.size() > 1) {
    std::vector<v8::Local<v8::Value>> values;
    for (const Value& v : results) values.push_back(to_js(isolate, v));
    info.GetReturnValue().Set(v8::Array::New(isolate, values.data(), values.size()));
  }
}

}  // namespace pexa::wasm::engine_detail
