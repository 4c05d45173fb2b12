// A store: the objects of one node run, their exports, calls into them, memories, tables and globals.
#include "wasm/engine_v8/store.hpp"

#include <algorithm>
#include <cstring>

#include "wasm/engine_v8/values.hpp"

namespace pexa::wasm::engine_detail {

// `isolate_` is built from `iso_`, and `interrupt_` from `isolate_`. Members are initialised in
// the order of their declaration, so the class must declare them in this order.
V8Store::V8Store()
    : iso_(IsolateState::current()),
      isolate_(iso_->isolate()),
      interrupt_(std::make_shared<InterruptState>(isolate_)) {}

// Tears the store down in a fixed order: measure the memories, offer the pooled ones back, drop
// all handles, and only then let the isolate decide on a collection.
V8Store::~V8Store() {
  interrupt_->detach();
  size_t memory_bytes = 0;
  {
    v8::HandleScope scope(isolate_);
    // Must be measured while `instances_` still holds the export objects.
    memory_bytes = exported_memory_bytes();
    for (auto& [type, memory] : pooled_) {
      size_t kept = iso_->give_back(type, memory.Get(isolate_));
      // A memory kept by the pool will not be freed by a collection, so it does not count towards
      // one. A pooled memory need not be exported, so `kept` can exceed the sum: with 65536 bytes
      // counted and 131072 kept, the result is 0 instead of wrapping around.
      memory_bytes -= std::min(memory_bytes, kept);
    }
    pooled_.clear();
  }
  // These handles keep their objects alive. They go before `store_ended`, or a collection started
  // there would find everything still in use.
  instances_.clear();
  funcs_.clear();
  memories_.clear();
  tables_.clear();
  globals_.clear();
  hosts_.clear();
  iso_->store_ended(memory_bytes);
}

// Turns a named export into a handle. The first lookup registers the object in the list for its
// kind; later ones are answered from the slot's cache, so the same name gives the same id.
Res<Extern> V8Store::get_export(Instance instance, std::string_view name) {
  if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
  // Ids are positions plus one, which leaves 0 to mean no instance.
  if (instance.id == 0 || instance.id > instances_.size())
    return make_error(ErrorKind::kUsage, "unknown instance");
  InstanceSlot& slot = instances_[instance.id - 1];
  if (auto it = slot.cache.find(std::string(name)); it != slot.cache.end()) return it->second;
  // The type comes from the module's own description, since the JavaScript object does not tell a
  // function's signature or a global's type.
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
      // The type is kept with the object: `global_get` needs it to convert the value, `global_set`
      // to check it.
      globals_.push_back(
          GlobalSlot{v8::Global<v8::Object>(isolate_, value.As<v8::Object>()), type->type.global});
      out.id = static_cast<uint32_t>(globals_.size());
      break;
    case ExternKind::kTag:
      // Returns before the cache is filled, so each lookup of a tag fails the same way.
      return make_error(ErrorKind::kUsage, "tag exports are not supported");
  }
  slot.cache.emplace(std::string(name), out);
  return out;
}

// Looks the export up and checks its kind before wrapping the id in `T`. On a mismatch the export
// stays registered and cached, and a later request for the right kind uses the same id.
template <class T>
Res<T> V8Store::typed_export(Instance instance, std::string_view name, ExternKind kind) {
  auto e = get_export(instance, name);
  if (!e) return pexa::err(std::move(e).error());
  if (e->kind != kind) {
    return make_error(ErrorKind::kUsage, "export `" + std::string(name) + "` is a " +
                                             std::string(extern_kind_name(e->kind)) + ", not a " +
                                             std::string(extern_kind_name(kind)));
  }
  return T{e->id};
}
Res<Func> V8Store::get_func(Instance i, std::string_view n) {
  return typed_export<Func>(i, n, ExternKind::kFunc);
}
Res<Memory> V8Store::get_memory(Instance i, std::string_view n) {
  return typed_export<Memory>(i, n, ExternKind::kMemory);
}
Res<Table> V8Store::get_table(Instance i, std::string_view n) {
  return typed_export<Table>(i, n, ExternKind::kTable);
}
Res<Global> V8Store::get_global(Instance i, std::string_view n) {
  return typed_export<Global>(i, n, ExternKind::kGlobal);
}
const Module& V8Store::module_of(Instance instance) const {
  // An unknown handle gets a module without imports or exports.
  struct NoModule final : Module {
    const std::vector<ImportType>& imports() const override { return none_in; }
    const std::vector<ExportType>& exports() const override { return none_out; }
    const ExportType* find_export(std::string_view) const override { return nullptr; }
    std::span<const uint8_t> wire_bytes() const override { return {}; }
    std::vector<ImportType> none_in;
    std::vector<ExportType> none_out;
  };
  // Static, because the function returns a reference that must stay valid after the call.
  static const NoModule kNone;
  if (instance.id == 0 || instance.id > instances_.size()) return kNone;
  return *instances_[instance.id - 1].module;
}

// An empty result has two meanings: an unknown handle, or a function taken from a table, whose
// type the store does not know.
std::optional<FuncType> V8Store::func_type(Func func) const {
  if (func.id == 0 || func.id > funcs_.size()) return std::nullopt;
  return funcs_[func.id - 1].type;
}

// Calls a function and returns its results in a new vector. With a known type the vector is sized
// beforehand and filled in place; without one, `convert_results` appends whatever comes back.
Res<std::vector<Value>> V8Store::call(Func func, std::span<const Value> args) {
  if (func.id == 0 || func.id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
  std::vector<Value> results;
  const auto& type = funcs_[func.id - 1].type;
  if (type) {
    // One slot for each result, already of the right type: a function returning two values gets
    // two slots, which satisfies the count check in `call_impl`.
    for (ValType t : type->results) results.push_back(zero_of(t));
  }
  Done done = call_impl(func, args, results, type ? nullptr : &results);
  if (!done) return pexa::err(std::move(done).error());
  return results;
}

// Writes the results to the caller's span, with no vector made for them. For a function of known
// type the span must have exactly as many places as there are results; otherwise its size decides
// how many are read.
Done V8Store::call_into(Func func, std::span<const Value> args, std::span<Value> results) {
  return call_impl(func, args, results, nullptr);
}

Done V8Store::read(Memory memory, uint64_t offset, std::span<uint8_t> out) {
  if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
    return pexa::err(std::move(usable).error());
  // The view is taken anew for each access, since a `grow` in between changes the size.
  MemoryView view = memory_view(memory);
  // Written as a subtraction so that a huge offset cannot overflow a sum; the first test keeps the
  // subtraction from wrapping. With a size of 65536 and an offset of 65530, 6 bytes fit and 8 are
  // refused.
  if (offset > view.size || out.size() > view.size - offset) {
    return make_error(ErrorKind::kUsage, "memory read out of bounds");
  }
  // An empty span may have a null pointer, which `memcpy` must not get even for a length of 0.
  if (!out.empty()) std::memcpy(out.data(), view.data + offset, out.size());
  return {};
}

Done V8Store::write(Memory memory, uint64_t offset, std::span<const uint8_t> in) {
  if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
    return pexa::err(std::move(usable).error());
  MemoryView view = memory_view(memory);
  // The same test as in `read`. It comes before the copy, so a write that does not fit changes
  // nothing.
  if (offset > view.size || in.size() > view.size - offset) {
    return make_error(ErrorKind::kUsage, "memory write out of bounds");
  }
  if (!in.empty()) std::memcpy(view.data + offset, in.data(), in.size());
  return {};
}

// Grows by whole pages and returns the size before, also in pages: a memory of 2 pages grown by 3
// returns 2 and then has 5. A growth V8 refuses throws, which `js_method` turns into an error.
Res<uint64_t> V8Store::grow(Memory memory, uint64_t delta_pages) {
  if (Done usable = check_handle(memory.id, memories_.size(), "unknown memory"); !usable)
    return pexa::err(std::move(usable).error());
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Value> r;
  Done done = js_method(memories_[memory.id - 1].Get(isolate_), "grow",
                        {v8::Number::New(isolate_, static_cast<double>(delta_pages))}, r);
  if (!done) return pexa::err(std::move(done).error());
  return static_cast<uint64_t>(r.As<v8::Number>()->Value());
}

Res<uint32_t> V8Store::table_size(Table table) {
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

// Reads one entry. An index past the end makes V8 throw and so gives an error, while an empty
// entry is a success without a function.
Res<std::optional<Func>> V8Store::table_get(Table table, uint32_t index) {
  if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
    return pexa::err(std::move(usable).error());
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Value> r;
  Done done = js_method(tables_[table.id - 1].Get(isolate_), "get",
                        {v8::Integer::NewFromUnsigned(isolate_, index)}, r);
  if (!done) return pexa::err(std::move(done).error());
  if (!r->IsFunction()) return std::optional<Func>();
  // The signature is not known here, so calls through this handle skip the argument checks and
  // take the untyped path. Each read registers a new handle, even for the same entry.
  return std::optional<Func>(Func{add_func(r.As<v8::Function>(), std::nullopt)});
}

// Writes one entry; no function means null, which empties it.
Done V8Store::table_set(Table table, uint32_t index, std::optional<Func> func) {
  if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
    return pexa::err(std::move(usable).error());
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Value> value = v8::Null(isolate_);
  if (func) {
    if (func->id == 0 || func->id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
    FuncSlot& slot = funcs_[func->id - 1];
    // A host function is a plain JavaScript function, which a table rejects, so its wrapped form
    // is stored instead.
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

// Returns the length before growing, as `grow` does for memories: a table of 10 entries grown by 5
// returns 10.
Res<uint32_t> V8Store::table_grow(Table table, uint32_t delta) {
  if (Done usable = check_handle(table.id, tables_.size(), "unknown table"); !usable)
    return pexa::err(std::move(usable).error());
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Value> r;
  Done done = js_method(tables_[table.id - 1].Get(isolate_), "grow",
                        {v8::Integer::NewFromUnsigned(isolate_, delta)}, r);
  if (!done) return pexa::err(std::move(done).error());
  return static_cast<uint32_t>(r.As<v8::Number>()->Value());
}

Res<Value> V8Store::global_get(Global global) {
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

Done V8Store::global_set(Global global, Value value) {
  if (Done usable = check_handle(global.id, globals_.size(), "unknown global"); !usable)
    return pexa::err(std::move(usable).error());
  GlobalSlot& slot = globals_[global.id - 1];
  if (!slot.type.mutable_) return make_error(ErrorKind::kUsage, "global is immutable");
  // Checked here because the JavaScript setter would convert silently: 1.5 written to an i32
  // global would become 1.
  if (type_of(value) != slot.type.type) return make_error(ErrorKind::kUsage, "global has another type");
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Context> ctx = iso_->context();
  v8::TryCatch tc(isolate_);
  // An exception leaves the result empty, which counts as false; `tc` keeps it from reaching the
  // code around this call.
  if (!slot.object.Get(isolate_)->Set(ctx, iso_->name("value"), to_js(isolate_, value)).FromMaybe(false)) {
    return make_error(ErrorKind::kUsage, "global cannot be written");
  }
  return {};
}

// Tables take only guest functions: pass a host function through a module that imports and
// re-exports it.
Done V8Store::wrap_host(FuncSlot& slot) {
  // The wrapper is made once for each slot and reused, so setting the same host function in
  // several entries compiles one module.
  if (!slot.in_wasm.IsEmpty()) return {};
  auto code = [](ValType t) -> uint8_t {
    // Indexed by the value of the `ValType`, so the order here must follow that enum, and a type
    // added there needs an entry here.
    static constexpr uint8_t kCodes[] = {0x7f, 0x7e, 0x7d, 0x7c, 0x7b, 0x70, 0x6f};
    return kCodes[static_cast<size_t>(t)];
  };
  // The body of the type section, holding one signature. Two parameters and one result make 3 + 2
  // + 1 + 1 = 7 bytes.
  std::vector<uint8_t> type{0x01, 0x60, static_cast<uint8_t>(slot.type->params.size())};
  for (ValType t : slot.type->params) type.push_back(code(t));
  type.push_back(static_cast<uint8_t>(slot.type->results.size()));
  for (ValType t : slot.type->results) type.push_back(code(t));
  // The section's length is written below as a single byte, and in the LEB128 encoding one byte
  // holds at most 127. That leaves room for 123 parameters and results together, and also refuses
  // any signature whose counts would not fit their own single bytes.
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
  // An import is looked up first by module name, then by field name, hence one object inside the
  // other.
  v8::Local<v8::Object> ns = v8::Object::New(isolate_);
  ns->Set(ctx, iso_->str("f"), slot.fn.Get(isolate_)).Check();
  v8::Local<v8::Object> imports = v8::Object::New(isolate_);
  imports->Set(ctx, iso_->str(""), ns).Check();
  v8::Local<v8::Value> argv[] = {module, imports};
  v8::Local<v8::Object> instance;
  v8::Local<v8::Value> exports, fn;
  // Instantiates the small module and takes the function back from its exports. It now counts as a
  // WebAssembly function, though calls still end in the host function.
  if (!iso_->instance_ctor()->NewInstance(ctx, 2, argv).ToLocal(&instance) ||
      !instance->Get(ctx, iso_->name("exports")).ToLocal(&exports) || !exports->IsObject() ||
      !exports.As<v8::Object>()->Get(ctx, iso_->str("f")).ToLocal(&fn) || !fn->IsFunction()) {
    return make_error(ErrorKind::kUsage, "host function cannot enter a table");
  }
  slot.in_wasm.Reset(isolate_, fn.As<v8::Function>());
  return {};
}

// Bytes of all memories that the store's instances export.
size_t V8Store::exported_memory_bytes() {
  size_t total = 0;
  v8::Local<v8::Context> ctx = iso_->context();
  for (const InstanceSlot& slot : instances_) {
    for (const ExportType& e : slot.module->exports()) {
      if (e.type.kind != ExternKind::kMemory) continue;
      v8::Local<v8::Value> value;
      // An export that cannot be read is left out of the sum: the total only guides the choice of
      // collection, and a destructor has nobody to report to.
      if (slot.exports.Get(isolate_)->Get(ctx, iso_->str(e.name)).ToLocal(&value) &&
          value->IsWasmMemoryObject()) {
        total += value.As<v8::WasmMemoryObject>()->Buffer()->ByteLength();
      }
    }
  }
  return total;
}

// Registers a function and returns its id, the new slot's position plus one: the first function
// gets 1.
uint32_t V8Store::add_func(v8::Local<v8::Function> fn, std::optional<FuncType> type) {
  funcs_.push_back(FuncSlot{v8::Global<v8::Function>(isolate_, fn), std::move(type), false, {}});
  return static_cast<uint32_t>(funcs_.size());
}

// The common path of `call` and `call_into`: check the arguments, convert them, run the function
// under `guarded`, convert the results. A non-null `untyped` asks for the results to be appended
// there instead of written to `results`.
Done V8Store::call_impl(Func func, std::span<const Value> args, std::span<Value> results,
                        std::vector<Value>* untyped) {
  if (func.id == 0 || func.id > funcs_.size()) return make_error(ErrorKind::kUsage, "unknown function");
  if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
  const FuncSlot& slot = funcs_[func.id - 1];
  if (slot.type) {
    const FuncType& t = *slot.type;
    // JavaScript would accept a wrong count, dropping extra arguments and filling missing ones
    // with undefined, and would convert wrong types. Both are therefore refused before the call.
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
  // Up to 16 arguments stay on the stack, which spares the usual call an allocation; a call with
  // 17 uses the vector.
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
  // The call runs inside `guarded`, and a failure is reported as a trap. An empty result and a
  // caught exception both count as failure.
  Done done = guarded(
      [&](v8::TryCatch& tc) {
        return fn->Call(ctx, v8::Undefined(isolate_), static_cast<int>(args.size()), argv).ToLocal(&r) &&
               !tc.HasCaught();
      },
      ErrorKind::kTrap);
  if (!done) return done;
  return convert_results(ctx, r, type, results, untyped);
}

// Undoes the way V8 returns results: undefined for none, the bare value for one, an array for
// several.
Done V8Store::convert_results(v8::Local<v8::Context> ctx, v8::Local<v8::Value> r,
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
  // Without a type the caller's span says how many results to expect.
  size_t n = type ? type->results.size() : results.size();
  if (n == 0) return {};
  auto get = [&](size_t i, v8::Local<v8::Value>& v) -> bool {
    // A single result is not wrapped in an array, so it is used as it is.
    if (n == 1) {
      v = r;
      return true;
    }
    if (!r->IsArray()) return false;
    return r.As<v8::Array>()->Get(ctx, static_cast<uint32_t>(i)).ToLocal(&v);
  };
  for (size_t i = 0; i < n; ++i) {
    v8::Local<v8::Value> v;
    // Results before the failing one have already been written, so after an error the caller must
    // not use the span.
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
Done V8Store::check_handle(uint32_t id, size_t count, const char* unknown) const {
  // An isolate and its handles belong to one thread at a time, so a call from another thread is
  // turned away before anything touches V8.
  if (std::this_thread::get_id() != owner_) return make_error(ErrorKind::kUsage, kOtherThread);
  if (id == 0 || id > count) return make_error(ErrorKind::kUsage, unknown);
  return {};
}

// Finds the method by name and calls it with `obj` as its receiver. `out` is a local handle, so
// the caller must have a handle scope open and use the value within it.
Done V8Store::js_method(v8::Local<v8::Object> obj, const char* method,
                        std::initializer_list<v8::Local<v8::Value>> args, v8::Local<v8::Value>& out) {
  v8::Local<v8::Context> ctx = iso_->context();
  v8::Context::Scope cscope(ctx);
  v8::TryCatch tc(isolate_);
  v8::Local<v8::Value> fn;
  if (!obj->Get(ctx, iso_->name(method)).ToLocal(&fn) || !fn->IsFunction()) {
    return make_error(ErrorKind::kUsage, std::string("no method ") + method);
  }
  // The elements of an initializer list are const, while `Call` takes a mutable array, hence the
  // copy.
  std::vector<v8::Local<v8::Value>> argv(args);
  if (!fn.As<v8::Function>()->Call(ctx, obj, static_cast<int>(argv.size()), argv.data()).ToLocal(&out)) {
    // The exception's text gets the method's name in front, so a refused growth reads as `grow: `
    // and the engine's reason.
    auto [name, message] = describe(*iso_, tc.Exception());
    return make_error(ErrorKind::kUsage, std::string(method) + ": " + message);
  }
  return {};
}

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

std::unique_ptr<Store> Store::create() {
  // V8 must be set up for the process before the constructor asks for this thread's isolate.
  Engine::get();
  return std::make_unique<V8Store>();
}

}  // namespace pexa::wasm
