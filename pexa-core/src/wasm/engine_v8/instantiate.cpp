// Instantiation: a module's object on this isolate, its imports in the shape the engine wants, the
// instance and its start function.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "wasm/engine_v8/module.hpp"
#include "wasm/engine_v8/store.hpp"

namespace pexa::wasm::engine_detail {

// The cache is keyed by the module's address, which a new module may reuse after the old one is
// gone; an expired owner therefore counts as a miss. On failure the result is empty and nothing is
// remembered.
v8::MaybeLocal<v8::WasmModuleObject> IsolateState::module_object(const ModuleImpl& module) {
  auto it = modules_.find(&module);
  if (it != modules_.end() && !it->second.owner.expired()) return it->second.object.Get(isolate_);
  auto object = v8::WasmModuleObject::FromCompiledModule(isolate_, module.compiled());
  v8::Local<v8::WasmModuleObject> local;
  if (object.ToLocal(&local)) remember(module, local);
  return object;
}

// Built at the first instantiation and then reused. Imports a.f, b.g, a.h give spaces {a, b},
// members {{0, 2}, {1}} and names {f, g, h}: members holds positions in the import list, and names
// is indexed by them.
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
  // The views point into the module's own import list and are needed only while grouping.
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
    // One memory, table or global is enough to bar the whole namespace from being kept for the
    // next instance.
    if (imp.type.kind != ExternKind::kFunc) shape.functions_only[k] = false;
  }
  // Empty handles mark namespaces for which no object has been kept yet.
  shape.made.resize(shape.spaces.size());
  shape.made_of.resize(shape.spaces.size());
  return shape;
}

// Checks and converts all imports first, then builds the import object, adds a pooled memory if
// the module wants one, and runs the constructor and start export under guarded. An instance is
// recorded only once all of this has succeeded.
Res<Instance> V8Store::instantiate(const ModuleRef& module, std::span<const Import> imports) {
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
    // The position counts only if both names match, so a list in another order falls through to
    // the map, which is built at the first such miss. Of duplicate names the map keeps the first.
    if (i < imports.size() && imports[i].module == want.module && imports[i].name == want.name)
      return &imports[i];
    if (by_name.empty())
      for (const Import& imp : imports) by_name.emplace(imp.module + '\0' + imp.name, &imp);
    // The zero byte separates the two names: without it "ab" with "c" and "a" with "bc" would
    // share a key.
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
    // This also proves the id in range, which the funcs_ lookups below rely on.
    if (!extern_to_js(value, values[i])) return make_error(ErrorKind::kUsage, what() + ": unknown handle");
    if (value.kind == ExternKind::kFunc) {
      // A function without a recorded type passes here and is left to V8's own check at
      // instantiation.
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
    // The loop above has found every import, so the pointer is not null. An untyped function
    // compares unequal to the empty type and takes the full path.
    const Extern& value = find(*start, wants[*start])->value;
    if (funcs_[value.id - 1].type == FuncType{}) {
      Done ran = call_impl(Func{value.id}, {}, {}, nullptr);
      if (!ran) return pexa::err(std::move(ran).error());
      // An empty object stands in for the exports, so this instance has a slot and an id like the
      // others.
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
    // The kept object serves again only if every function in it is the very same one. For members
    // {0, 2}, made_of[k][1] is compared with values[2]; a single difference means a new object.
    bool same = shape.functions_only[k] && !shape.made[k].IsEmpty();
    for (size_t m = 0; same && m < members.size(); ++m) same = shape.made_of[k][m] == values[members[m]];
    v8::Local<v8::Object> ns;
    if (same) {
      ns = shape.made[k].Get(isolate_);
    } else {
      ns = v8::Object::New(isolate_);
      for (uint32_t i : members) ns->CreateDataProperty(ctx, shape.names[i].Get(isolate_), values[i]).Check();
      // The object and the functions it was made of are replaced together, since the comparison
      // above trusts them to match.
      if (shape.functions_only[k]) {
        shape.made[k].Reset(isolate_, ns);
        shape.made_of[k].clear();
        for (uint32_t i : members) shape.made_of[k].emplace_back(isolate_, values[i]);
      }
    }
    import_object->CreateDataProperty(ctx, shape.spaces[k].Get(isolate_), ns).Check();
    // Each namespace was created for an import, so members is never empty here.
    namespaces.emplace(wants[members.front()].module, ns);
  }

  if (const auto& type = impl.pooled_memory()) {
    v8::Local<v8::Object> memory;
    if (!iso_->take_memory(*type).ToLocal(&memory))
      return make_error(ErrorKind::kLink, "no memory for the module");
    // Recorded before the instance is made, so the store still knows the memory if a later step
    // fails.
    pooled_.emplace_back(*type, v8::Global<v8::Object>(isolate_, memory));
    auto ns = namespaces.find(kPoolModule);
    // The module's other imports may already use this namespace; then the memory joins that
    // object.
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
        // Exports that are not an object also leave here as success; the check after guarded turns
        // them into a link error.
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
  // The slot keeps the module and the exports object. The id is the size after the push, so the
  // first instance is 1.
  instances_.push_back(
      InstanceSlot{module, v8::Global<v8::Object>(isolate_, exports.As<v8::Object>()), {}});
  return Instance{static_cast<uint32_t>(instances_.size())};
}

// Looks up the engine value for a handle. Ids count from 1: with three slots, id 3 reads index 2,
// while 0 and 4 fail. On failure out is left untouched.
bool V8Store::extern_to_js(const Extern& e, v8::Local<v8::Value>& out) {
  // Serves the tables whose slots are bare handles; functions and globals keep theirs inside a
  // larger record and are checked separately.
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

}  // namespace pexa::wasm::engine_detail
