/*
 * Builds a component's runtime graph inside one engine store and moves calls between
 * component-level values and core wasm values. Compilation produces engine modules keyed by their
 * definitions; instantiation then walks a component's items in declaration order, appending
 * results to index spaces that later items refer to by number, and recurses for nested components.
 * A call into the guest lowers its arguments, runs the core function and lifts the result; a call
 * out of the guest does the reverse through shared trampolines that find their own data in the
 * store's binding. Both directions share one state record per component instance, which holds its
 * handle table and the flags that decide whether it may be entered or left.
 */
#include "wasm/component/instance.hpp"

#include <exception>
#include <ostream>

namespace pexa::wasm::component {

std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.text; }

namespace {

wasm::ValType engine_type(CoreType t) {
  switch (t) {
    case CoreType::I32:
      return wasm::ValType::kI32;
    case CoreType::I64:
      return wasm::ValType::kI64;
    case CoreType::F32:
      return wasm::ValType::kF32;
    case CoreType::F64:
      return wasm::ValType::kF64;
  }
  // Each case above returns, so this line serves only a value outside the listed enumerators.
  return wasm::ValType::kI32;
}

wasm::FuncType engine_sig(const CoreSignature& s) {
  wasm::FuncType f;
  for (auto t : s.params) f.params.push_back(engine_type(t));
  for (auto t : s.results) f.results.push_back(engine_type(t));
  return f;
}

// `bits` carries the raw pattern in 64 bits, and the 32-bit types use its low half. For example,
// I32 with bits 0x00000000FFFFFFFF becomes -1, and F32 with bits 0x3F800000 becomes 1.0.
wasm::Value to_engine(const Flat& f) {
  switch (f.type) {
    case CoreType::I32:
      return static_cast<int32_t>(static_cast<uint32_t>(f.bits));
    case CoreType::I64:
      return static_cast<int64_t>(f.bits);
    case CoreType::F32:
      // A bit copy, not a numeric conversion: converting would turn the pattern 0x3F800000 into a
      // float near 1.07e9 instead of 1.0.
      return std::bit_cast<float>(static_cast<uint32_t>(f.bits));
    case CoreType::F64:
      return std::bit_cast<double>(f.bits);
  }
  return int32_t{0};
}

Flat from_engine(const wasm::Value& v) {
  // The cast through uint32_t zero-extends, so -1 is held as 0x00000000FFFFFFFF. Widening the
  // signed value directly would also set the upper 32 bits.
  if (auto* i = std::get_if<int32_t>(&v)) return {CoreType::I32, static_cast<uint32_t>(*i)};
  if (auto* l = std::get_if<int64_t>(&v)) return {CoreType::I64, static_cast<uint64_t>(*l)};
  if (auto* f = std::get_if<float>(&v)) return {CoreType::F32, std::bit_cast<uint32_t>(*f)};
  // The remaining case has to be a double: std::get throws std::bad_variant_access if the variant
  // holds anything else.
  return {CoreType::F64, std::bit_cast<uint64_t>(std::get<double>(v))};
}

std::vector<Flat> from_engine(std::span<const wasm::Value> vs) {
  std::vector<Flat> out;
  out.reserve(vs.size());
  for (const auto& v : vs) out.push_back(from_engine(v));
  return out;
}

std::vector<wasm::Value> to_engine(const std::vector<Flat>& fs) {
  std::vector<wasm::Value> out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.push_back(to_engine(f));
  return out;
}

// Guest memory and allocator as the lowering and lifting code sees them. One object is made for
// each call across the boundary, so an allocator failure remembered here belongs to that call
// alone.
class EngineMemory : public GuestMemory {
 public:
  EngineMemory(wasm::Store& store, std::optional<wasm::Memory> mem, std::optional<wasm::Func> realloc,
               InstanceState* state)
      : store_(store), mem_(mem), realloc_(realloc), state_(state) {}

  // The view is fetched from the store on each request instead of being kept, because running the
  // guest's allocator can grow the memory and move it. Take a new span after a realloc. Without a
  // memory option the span is empty.
  std::span<uint8_t> bytes() override {
    if (!mem_) return {};
    return store_.memory_view(*mem_).span();
  }

  Result<uint32_t> realloc(uint32_t old_ptr, uint32_t old_size, uint32_t align, uint32_t new_size) override {
    if (!realloc_) return err("canonical option `realloc` is missing");
    // Core wasm integers carry no sign, so addresses travel as int32_t with the same bits. An
    // address of 0x80000000 is passed as -2147483648, and the cast back to uint32_t on the
    // returned pointer restores such values.
    wasm::Value args[4] = {static_cast<int32_t>(old_ptr), static_cast<int32_t>(old_size),
                           static_cast<int32_t>(align), static_cast<int32_t>(new_size)};
    wasm::Value out[1] = {int32_t{0}};
    auto r = call_inside(*realloc_, args, out);
    if (!r) {
      // The error returned from here is text only, so the engine's kind is kept aside for
      // `failure`. Without it an interrupted allocator would be reported as a trap.
      engine_failure_ = r.error().kind;
      return err("realloc failed: " + wasm::to_string(r.error()));
    }
    auto* p = std::get_if<int32_t>(&out[0]);
    if (!p) return err("realloc returned a value that is not i32");
    return static_cast<uint32_t>(*p);
  }

  // A call of the instance's own code while the host is in the middle of writing into it (its
  // allocator, its post-return function): the code may not call out of the instance meanwhile.
  wasm::Done call_inside(wasm::Func f, std::span<const wasm::Value> args, std::span<wasm::Value> out);

  // How a failed lowering or lifting failed: as the engine said when the guest's allocator failed,
  // otherwise the guest broke the canonical ABI, which traps.
  Failure failure(std::string text) const {
    return {engine_failure_.value_or(wasm::ErrorKind::kTrap), std::move(text)};
  }

 private:
  wasm::Store& store_;
  std::optional<wasm::Memory> mem_;
  std::optional<wasm::Func> realloc_;
  InstanceState* state_;
  // Set only when the engine call of the allocator fails. An absent allocator or a result of the
  // wrong type leaves it empty, and `failure` then reports a trap.
  std::optional<wasm::ErrorKind> engine_failure_;
};

// Keeps the engine's kind and puts the prefix before its text, so a trap in post-return stays a
// trap but reads "post-return: ...".
Failure engine_failure(const wasm::Error& e, std::string prefix = {}) {
  return {e.kind, std::move(prefix) + wasm::to_string(e)};
}

}  // namespace

// Per component instance: its handle table and whether guest code of it is running.
struct InstanceState {
  HandleTable handles;
  // Set for the whole of `LiftedFunc::call`, including the time spent in host functions the guest
  // calls, so such a host function cannot enter the same instance again through a lifted function.
  bool in_call = false;
  bool poisoned = false;  // a call into it failed midway: its state can no longer be trusted
  // False while the host runs the instance's allocator or post-return function: a call to an import
  // then traps, as the component model requires (the host is writing into the instance's memory).
  bool may_leave = true;
};

namespace {

wasm::Done EngineMemory::call_inside(wasm::Func f, std::span<const wasm::Value> args,
                                     std::span<wasm::Value> out) {
  // The earlier value is restored rather than plain true, so a call made while leaving is already
  // forbidden does not lift the ban. Without a state there is no flag to keep, and the true here
  // is unused.
  bool before = state_ ? state_->may_leave : true;
  if (state_) state_->may_leave = false;
  // The result is held until the flag is back in place, so a failing guest call restores it too.
  auto r = store_.call_into(f, args, out);
  if (state_) state_->may_leave = before;
  return r;
}

}  // namespace

namespace {

using ResourceDrops = std::unordered_map<const ResourceType*, std::function<void(uint32_t)>>;

// A core function presented as a component function. It shares ownership of the instance state but
// only refers to the store, so the store has to outlive it.
class LiftedFunc : public ComponentFunc {
 public:
  LiftedFunc(FuncTypePtr t, wasm::Store& store, wasm::Func core, CanonOptions opts,
             std::optional<wasm::Memory> mem, std::optional<wasm::Func> realloc,
             std::optional<wasm::Func> post_return, std::shared_ptr<InstanceState> state)
      : ComponentFunc(std::move(t)),
        store_(store),
        core_(core),
        opts_(opts),
        mem_(mem),
        realloc_(realloc),
        post_return_(post_return),
        state_(std::move(state)) {}

  Outcome<std::optional<Value>> call(std::vector<Value>& args) override {
    // Both refusals come before the guard below exists. If a re-entrant attempt reached the guard,
    // its destructor would clear `in_call` and poison the instance while the outer call is still
    // running.
    if (state_->poisoned)
      return err(Failure{wasm::ErrorKind::kUsage,
                         "the component instance failed earlier and cannot be entered again"});
    if (state_->in_call)
      return err(
          Failure{wasm::ErrorKind::kUsage, "cannot enter a component instance that is already running"});
    state_->in_call = true;
    // Runs on every way out, exceptions included. `ok` becomes true only at the very end, so an
    // early return from any later step, even a failed lowering, poisons the instance: guest code
    // or memory may already have been left half changed.
    struct Leave {
      InstanceState* s;
      bool ok = false;
      ~Leave() {
        s->in_call = false;
        if (!ok) s->poisoned = true;
      }
    } leave{state_.get()};
    EngineMemory m(store_, mem_, realloc_, state_.get());
    CallContext cx{&m, opts_.encoding, &state_->handles, {}};
    // Lowering may run the guest's allocator through `m` and write into its memory, which is why
    // `in_call` is set and the guard is armed before it.
    auto flats = lower_args(cx, *type_, args);
    if (!flats) return err(m.failure(flats.error()));
    auto core_args = to_engine(*flats);
    auto res = store_.call(core_, core_args);
    if (!res) return err(engine_failure(res.error()));
    auto core_results = from_engine(*res);
    // Lifting has to come before post-return: the core results may be pointers into guest memory,
    // and post-return is where the guest frees what they point to.
    auto v = lift_result(cx, *type_, core_results);
    if (!v) return err(m.failure(v.error()));
    if (post_return_) {
      // Post-return takes the raw core results as its arguments and gives nothing back, hence the
      // empty output span. It goes through `call_inside` so that the guest cannot call an import
      // from it.
      auto pr = m.call_inside(*post_return_, *res, {});
      if (!pr) return err(engine_failure(pr.error(), "post-return: "));
    }
    // Handles lent for this call leave the table when it ends, so a borrow does not outlast the
    // call. The result is ignored: an entry the guest has dropped already must not fail a finished
    // call.
    for (uint32_t idx : cx.lent) (void)state_->handles.remove(idx, nullptr);
    leave.ok = true;
    return std::move(*v);
  }

 private:
  wasm::Store& store_;
  wasm::Func core_;
  CanonOptions opts_;
  std::optional<wasm::Memory> mem_;
  std::optional<wasm::Func> realloc_, post_return_;
  std::shared_ptr<InstanceState> state_;
};

// Wraps a host callback as a component function. Errors it returns and exceptions it throws both
// become kHost failures, so a C++ exception from the callback does not unwind through the engine
// and guest frames below.
class HostFunc : public ComponentFunc {
 public:
  HostFunc(FuncTypePtr t, HostFunction fn, std::string name)
      : ComponentFunc(std::move(t)), fn_(std::move(fn)), name_(std::move(name)) {}

  Outcome<std::optional<Value>> call(std::vector<Value>& args) override {
    // `detail` brings its own separator. An error "no route" in `f` gives "host function `f`
    // failed: no route", while an exception of unknown type has no text and the message stops at
    // "failed".
    auto failed = [&](std::string detail) {
      return err(Failure{wasm::ErrorKind::kHost, "host function `" + name_ + "` failed" + detail});
    };
    try {
      auto r = fn_(args);
      if (!r) return failed(": " + r.error());
      return std::move(*r);
    } catch (const std::exception& e) {
      return failed(std::string(": ") + e.what());
    } catch (...) {
      return failed("");
    }
  }

 private:
  HostFunction fn_;
  std::string name_;
};

wasm::Done host_failure(std::string m) { return wasm::Done(err(wasm::Error{wasm::ErrorKind::kHost, std::move(m)})); }

// A lowered import in one store: what the component's shared trampoline for the `canon lower` calls.
struct LoweredCall {
  ComponentFuncRef callee;
  CanonOptions opts;
  std::optional<wasm::Memory> mem;
  std::optional<wasm::Func> realloc;
  std::shared_ptr<InstanceState> state;

  // The guest is the caller here, so the directions are swapped: arguments are lifted out of its
  // memory, the callee runs on component values, and the result is lowered back into its memory.
  static wasm::Done call(wasm::Store& st, std::span<const wasm::Value> args, std::span<wasm::Value> results) {
    // This function is static and shared by every store that uses the trampoline. What differs per
    // store comes from the binding handed to `import_host` together with the trampoline.
    auto& b = *static_cast<LoweredCall*>(st.host_binding());
    // Checked before the arguments are read, so a call made from the allocator or post-return has
    // no effect beyond its failure.
    if (!b.state->may_leave) return host_failure("a component called out of itself while the host was writing into it");
    auto flats = from_engine(args);
    EngineMemory m(st, b.mem, b.realloc, b.state.get());
    CallContext cx{&m, b.opts.encoding, &b.state->handles, {}};
    auto vals = lift_args(cx, b.callee->type(), flats);
    if (!vals) return host_failure(vals.error());
    auto r = b.callee->call(*vals);
    // Braced initialisers are evaluated left to right, so the kind is read before the text is
    // moved out. The callee's kind is kept: a trap in another component's function stays a trap
    // here.
    if (!r) return wasm::Done(err(wasm::Error{r.error().kind, std::move(r).error().text}));
    // The original core arguments are passed again because a result too large for the core results
    // goes to an address the guest gave as an extra last parameter. A function returning a string
    // has the core form (i32) -> (), and that i32 says where to write the pointer and length.
    auto out = lower_result(cx, b.callee->type(), *r, flats);
    // A stopped allocator stops the call; other failures are the host call's.
    if (!out && m.failure("").kind == wasm::ErrorKind::kInterrupted)
      return wasm::Done(err(wasm::Error{wasm::ErrorKind::kInterrupted, std::move(out).error()}));
    if (!out) return host_failure(out.error());
    // The loop below writes through `results` by position, so the sizes must agree first or it
    // would run past the engine's buffer.
    if (out->size() != results.size()) return host_failure("result count mismatch");
    for (size_t i = 0; i < out->size(); ++i) results[i] = to_engine((*out)[i]);
    return {};
  }
};

// `resource.new`, `resource.rep` or `resource.drop` of one resource type in one store.
struct ResourceCall {
  std::shared_ptr<InstanceState> state;
  const ResourceType* type = nullptr;
  CanonDef::Kind kind = CanonDef::Kind::ResourceDrop;
  std::optional<wasm::Func> dtor;
  std::function<void(uint32_t)> host_drop;

  // One entry point for the three built-ins, told apart by `kind`. They work on the handle table
  // of the instance that declared them, and `new` and `rep` are inverses: if `resource.new` of
  // 1000 returns index i, `resource.rep` of i gives 1000.
  static wasm::Done call(wasm::Store& st, std::span<const wasm::Value> args, std::span<wasm::Value> results) {
    auto& b = *static_cast<ResourceCall*>(st.host_binding());
    // The one argument is the representation for `resource.new`, but a handle index for
    // `resource.rep` and `resource.drop`.
    uint32_t a = static_cast<uint32_t>(std::get<int32_t>(args[0]));
    if (b.kind == CanonDef::Kind::ResourceNew) {
      auto idx = b.state->handles.add({b.type, a, true, 0});
      if (!idx) return host_failure(idx.error());
      results[0] = static_cast<int32_t>(*idx);
      return {};
    }
    if (b.kind == CanonDef::Kind::ResourceRep) {
      auto e = b.state->handles.get(a, b.type);
      if (!e) return host_failure(e.error());
      results[0] = static_cast<int32_t>(e->rep);
      return {};
    }
    // The entry is taken out before any destructor runs, so a destructor that uses the same index
    // no longer finds this handle.
    auto e = b.state->handles.remove(a, b.type);
    if (!e) return host_failure(e.error());
    // Dropping a borrowed handle only frees its table entry. The resource itself is destroyed only
    // through a handle that owns it.
    if (e->own) {
      // A destructor in guest code takes precedence. The host's callback is used for a resource
      // without one, and with neither the drop ends with the table entry.
      if (b.dtor) {
        wasm::Value arg[1] = {static_cast<int32_t>(e->rep)};
        auto r = st.call(*b.dtor, arg);
        if (!r) return host_failure("resource destructor: " + wasm::to_string(r.error()));
      } else if (b.host_drop) {
        b.host_drop(e->rep);
      }
    }
    return {};
  }
};

// Either a real engine instance or a plain bundle of named items. `core_export` tests `instance`
// first and reads `exports` only when it is empty.
struct CoreInst {
  std::optional<wasm::Instance> instance;
  NamedList<wasm::Extern> exports;  // inline instances
};

// Runtime index spaces of one component instance.
struct Spaces {
  // Position is identity: definitions refer to entries by number, so entries may only be appended,
  // in declaration order. Inserting or removing one would shift every later reference.
  std::vector<wasm::Extern> core_funcs, core_tables, core_memories, core_globals;
  std::vector<ModuleRef> modules;
  std::vector<CoreInst> core_instances;
  std::vector<ComponentFuncRef> funcs;
  // Borrowed from the decoded component tree, which the compiled component owns through its root.
  std::vector<const Component*> components;
  std::vector<InstanceValueRef> instances;
};

// The space of core functions, tables, memories or globals; nullptr for the other core sorts.
template <typename S>  // Spaces, const or not
auto core_externs(S& sp, CoreSort sort) -> decltype(&sp.core_funcs) {
  // The return type follows the constness of `S`, so `get` receives a read-only space while `push`
  // receives one it can append to.
  switch (sort) {
    case CoreSort::Func:
      return &sp.core_funcs;
    case CoreSort::Table:
      return &sp.core_tables;
    case CoreSort::Memory:
      return &sp.core_memories;
    case CoreSort::Global:
      return &sp.core_globals;
    default:
      return nullptr;
  }
}

// One builder serves a whole instantiation, nested components included, because `instance` calls
// `run` again on the same object. The failure kind and the host's drop callbacks are therefore
// shared across all levels, while each `run` has its own `Spaces` and state.
class Builder {
 public:
  Builder(wasm::Store& store, const CompiledComponent& cc, Linker& linker,
          std::vector<std::shared_ptr<InstanceState>>& states)
      : store_(store), cc_(cc), linker_(linker), states_(states) {}

  // Instantiates `c`; `args` is null for the root, whose imports come from the linker.
  // The kind of the failure `run` returned: kLink unless guest code or the engine failed.
  wasm::ErrorKind failure_kind() const { return failure_kind_; }

  Result<InstanceValueRef> run(const Component& c, const NamedList<RuntimeItem>* args, size_t depth) {
    // The root runs at depth 0, so depth 64 is still accepted and 65 is refused. This bounds the
    // recursion that `instance` adds for nested components.
    if (depth > 64) return err("components nested too deeply");
    Spaces sp;
    auto state = std::make_shared<InstanceState>();
    // Registered before any item runs; the caller's list then shares ownership with the functions
    // and bindings made below.
    states_.push_back(state);
    auto exports = std::make_shared<InstanceValue>();
    for (const Item& item : c.items) {
      // Cases that call a helper leave its outcome here for the single check after the switch. The
      // other cases return their errors directly and leave the default, which counts as success.
      Status st;
      switch (item.kind) {
        case Item::Kind::CoreModule: {
          auto m = cc_.module(c.modules[item.index].get());
          if (!m) return err("core module was not compiled");
          sp.modules.push_back(m);
          break;
        }
        case Item::Kind::CoreInstance:
          st = core_instance(sp, c.core_instances[item.index]);
          break;
        case Item::Kind::Component:
          sp.components.push_back(c.components[item.index].get());
          break;
        case Item::Kind::Instance:
          st = instance(sp, c.instances[item.index], depth);
          break;
        case Item::Kind::Alias:
          st = alias(sp, c.aliases[item.index]);
          break;
        case Item::Kind::Canon:
          st = canon(sp, c.canons[item.index], state);
          break;
        case Item::Kind::Import:
          st = import(sp, c.imports[item.index], args);
          break;
        case Item::Kind::Start: {
          const StartDef& d = c.starts[item.index];
          if (!d.args.empty() || d.results)
            return err("component start functions that take or give values are not supported");
          if (d.func >= sp.funcs.size()) return err("start function index out of range");
          std::vector<Value> none;
          auto r = sp.funcs[d.func]->call(none);
          if (!r) {
            // Guest or host code ran and failed, so the kind comes from that call. Otherwise a
            // trap in a start function would be reported as a linking problem.
            failure_kind_ = r.error().kind;
            return err("component start function failed: " + r.error().text);
          }
          break;
        }
        case Item::Kind::Export: {
          const auto& e = c.exports[item.index];
          auto it = get(sp, e.item);
          if (!it) return err(it.error());
          // An export also creates a new index in the space of its sort. With three functions
          // present, exporting function 1 makes it function 3 as well, and later items count on
          // that number.
          push(sp, *it);
          (void)exports->exports.emplace_back(e.name, *it);
          break;
        }
      }
      if (!st) return err(st.error());
    }
    return exports;
  }

 private:
  // Appends an item to the space of its sort; `get` is its counterpart. Sorts without a runtime
  // space are dropped silently, so passing them here is harmless.
  static void push(Spaces& sp, const RuntimeItem& it) {
    switch (it.sort) {
      case Sort::Core:
        if (it.core == CoreSort::Module) {
          sp.modules.push_back(it.module);
        } else if (auto* space = core_externs(sp, it.core)) {
          space->push_back(it.core_extern);
        }
        break;
      case Sort::Func:
        sp.funcs.push_back(it.func);
        break;
      case Sort::Component:
        sp.components.push_back(it.component);
        break;
      case Sort::Instance:
        sp.instances.push_back(it.instance);
        break;
      default:
        break;  // types and values live only in the static index spaces
    }
  }

  // Copies an entry out of its index space into a self-describing item that can be exported,
  // passed as an argument or pushed elsewhere. An index equal to the size of the space is already
  // out of range.
  static Result<RuntimeItem> get(const Spaces& sp, const SortIdx& si) {
    RuntimeItem it;
    it.sort = si.sort;
    it.core = si.core;
    auto bad = [&] { return err("index " + std::to_string(si.idx) + " out of range at run time"); };
    // Copies entry `si.idx` of an index space into `dst`; false past its end.
    auto pick = [&](const auto& space, auto& dst) {
      if (si.idx >= space.size()) return false;
      dst = space[si.idx];
      return true;
    };
    switch (si.sort) {
      case Sort::Core:
        if (si.core == CoreSort::Module) {
          if (!pick(sp.modules, it.module)) return bad();
        } else if (auto* space = core_externs(sp, si.core)) {
          if (!pick(*space, it.core_extern)) return bad();
        } else {
          return err("core items of this sort cannot be passed at run time");
        }
        break;
      case Sort::Func:
        if (!pick(sp.funcs, it.func)) return bad();
        break;
      case Sort::Component:
        if (!pick(sp.components, it.component)) return bad();
        break;
      case Sort::Instance:
        if (!pick(sp.instances, it.instance)) return bad();
        break;
      case Sort::Type:
      case Sort::Value:
        // Types and values have no runtime space to check the index against, so the item carries
        // only its sort.
        break;
    }
    return it;
  }

  Result<wasm::Extern> core_export(const Spaces& sp, uint32_t instance, const std::string& name) {
    if (instance >= sp.core_instances.size()) return err("core instance index out of range");
    const CoreInst& ci = sp.core_instances[instance];
    // The exports of a real instance are looked up in the store, those of an inline bundle in its
    // own list. Callers see no difference.
    if (ci.instance) {
      auto e = store_.get_export(*ci.instance, name);
      if (!e) return err("core instance has no export `" + name + "`");
      return *e;
    }
    if (const wasm::Extern* e = ci.exports.find(name)) return *e;
    return err("core instance has no export `" + name + "`");
  }

  Status core_instance(Spaces& sp, const CoreInstanceDef& d) {
    CoreInst ci;
    // The inline form instantiates nothing: it groups existing items under names, so that a later
    // module can import from the group as if it were an instance.
    if (!d.instantiate) {
      for (const auto& [name, si] : d.exports) {
        auto it = get(sp, si);
        if (!it) return err(it.error());
        (void)ci.exports.emplace_back(name, it->core_extern);
      }
      sp.core_instances.push_back(std::move(ci));
      return {};
    }
    // The null test matters as well as the range: an outer alias can push a null module when its
    // definition has no compiled module.
    if (d.module >= sp.modules.size() || !sp.modules[d.module]) return err("core module index out of range");
    const ModuleRef& m = sp.modules[d.module];
    std::unordered_map<std::string_view, uint32_t> args;
    for (const auto& [n, idx] : d.args) args[n] = idx;
    std::vector<wasm::Import> imports;
    // Core imports have two-part names. For an import `env`.`memory`, `env` picks the argument,
    // which is a core instance index, and `memory` is then looked up among that instance's
    // exports.
    for (const auto& imp : m->imports()) {
      auto a = args.find(imp.module);
      if (a == args.end()) return err("core module import `" + imp.module + "` is not supplied");
      const uint32_t* arg = &a->second;
      auto e = core_export(sp, *arg, imp.name);
      if (!e) return err("core module import `" + imp.module + "`.`" + imp.name + "`: " + e.error());
      imports.push_back({imp.module, imp.name, *e});
    }
    auto inst = store_.instantiate(m, imports);
    if (!inst) {
      failure_kind_ = inst.error().kind;  // a start function may trap or be stopped
      return err(wasm::to_string(inst.error()));
    }
    ci.instance = *inst;
    sp.core_instances.push_back(std::move(ci));
    return {};
  }

  Status instance(Spaces& sp, const InstanceDef& d, size_t depth) {
    // The inline form only gathers existing items under names; no component runs and no new state
    // is made.
    if (!d.instantiate) {
      auto v = std::make_shared<InstanceValue>();
      for (const auto& [name, si] : d.exports) {
        auto it = get(sp, si);
        if (!it) return err(it.error());
        (void)v->exports.emplace_back(name, *it);
      }
      sp.instances.push_back(v);
      return {};
    }
    if (d.component >= sp.components.size() || !sp.components[d.component])
      return err("component index out of range");
    NamedList<RuntimeItem> args;
    for (const auto& [name, si] : d.args) {
      auto it = get(sp, si);
      if (!it) return err(it.error());
      if (!args.emplace_back(name, *it)) return err("argument `" + name + "` given twice");
    }
    // The nested component resolves its imports from `args` alone, since a non-null list keeps
    // `import` away from the linker. If it fails, `failure_kind_` was already set at the level
    // where that happened, so only the text is passed up.
    auto v = run(*sp.components[d.component], &args, depth + 1);
    if (!v) return err(v.error());
    sp.instances.push_back(*v);
    return {};
  }

  Status alias(Spaces& sp, const AliasDef& a) {
    RuntimeItem it;
    it.sort = a.sort;
    it.core = a.core;
    switch (a.target) {
      case AliasDef::Target::InstanceExport: {
        if (a.instance >= sp.instances.size()) return err("instance index out of range");
        const RuntimeItem* e = sp.instances[a.instance]->find(a.name);
        if (!e) return err("instance has no export `" + a.name + "`");
        // The copy brings the export's payload and core sort along. The sort is then set again
        // from the alias, since it decides which space `push` appends to.
        it = *e;
        it.sort = a.sort;
        break;
      }
      case AliasDef::Target::CoreInstanceExport: {
        auto e = core_export(sp, a.instance, a.name);
        if (!e) return err(e.error());
        // Indexed by the numeric value of `CoreSort`, so the order here must follow that
        // enumeration.
        static constexpr wasm::ExternKind kinds[] = {wasm::ExternKind::kFunc, wasm::ExternKind::kTable,
                                                     wasm::ExternKind::kMemory, wasm::ExternKind::kGlobal,
                                                     wasm::ExternKind::kTag};
        // The bound is tested first because the same number then indexes the table of five
        // entries.
        if (static_cast<uint8_t>(a.core) > 4 || e->kind != kinds[static_cast<uint8_t>(a.core)])
          return err("core export `" + a.name + "` is of another kind");
        it.core_extern = *e;
        break;
      }
      case AliasDef::Target::Outer:
        // The alias holds the outer definition itself rather than an index, so the enclosing
        // component's spaces are not needed. An alias of an outer type sets neither pointer, and
        // `push` adds nothing for it.
        if (a.outer_module) it.module = cc_.module(a.outer_module.get());
        if (a.outer_component) it.component = a.outer_component.get();
        break;
    }
    push(sp, it);
    return {};
  }

  // Keeps two cases apart: an option that was not given is a success holding an empty optional,
  // while an index that is out of range or names a non-function is an error.
  Result<std::optional<wasm::Func>> opt_func(const Spaces& sp, std::optional<uint32_t> idx) {
    if (!idx) return std::optional<wasm::Func>();
    if (*idx >= sp.core_funcs.size()) return err("core function index out of range");
    auto f = sp.core_funcs[*idx].func();
    if (!f) return err("canonical option names something that is not a function");
    return f;
  }

  Status canon(Spaces& sp, const CanonDef& d, const std::shared_ptr<InstanceState>& state) {
    std::optional<wasm::Memory> mem;
    if (d.options.memory) {
      if (*d.options.memory >= sp.core_memories.size()) return err("memory index out of range");
      mem = sp.core_memories[*d.options.memory].memory();
    }
    auto realloc = opt_func(sp, d.options.realloc);
    if (!realloc) return err(realloc.error());
    switch (d.kind) {
      case CanonDef::Kind::Lift: {
        if (d.func >= sp.core_funcs.size()) return err("core function index out of range");
        auto core = sp.core_funcs[d.func].func();
        if (!core) return err("canon lift of something that is not a function");
        auto post = opt_func(sp, d.options.post_return);
        if (!post) return err(post.error());
        // Checking the type here lets calls pass flattened values to the core function without a
        // check of their own. For example, a function taking a string and returning a u32 needs
        // (i32, i32) -> i32, the string being a pointer and a length.
        auto want = engine_sig(lift_signature(*d.type));
        auto have = store_.func_type(*core);
        if (have && *have != want)
          return err("canon lift: core function has type " + wasm::to_string(*have) + " but " +
                     to_string(*d.type) + " needs " + wasm::to_string(want));
        // The state captured is that of the component containing this definition, so calls to this
        // function enter that instance and use its handles, whoever makes the call.
        sp.funcs.push_back(
            std::make_shared<LiftedFunc>(d.type, store_, *core, d.options, mem, *realloc, *post, state));
        return {};
      }
      case CanonDef::Kind::Lower: {
        if (d.func >= sp.funcs.size()) return err("function index out of range");
        // The binding belongs to this instantiation, while the trampoline it is paired with is
        // shared by all instances of the compiled component. Anything specific to a store or
        // instance must go in the binding.
        auto binding = std::make_shared<LoweredCall>(LoweredCall{sp.funcs[d.func], d.options, mem, *realloc, state});
        sp.core_funcs.push_back(store_.import_host(
            cc_.trampoline(&d, [&] { return engine_sig(lower_signature(*d.type)); }, &LoweredCall::call), binding));
        return {};
      }
      case CanonDef::Kind::ResourceNew:
      case CanonDef::Kind::ResourceRep:
      case CanonDef::Kind::ResourceDrop: {
        auto binding = std::make_shared<ResourceCall>();
        binding->state = state;
        // The address of the resource definition serves as its identity, here and as the key of
        // `drops_`.
        binding->type = d.resource.get();
        binding->kind = d.kind;
        if (d.resource->dtor && *d.resource->dtor < sp.core_funcs.size())
          binding->dtor = sp.core_funcs[*d.resource->dtor].func();
        // Finds a callback only if `host_instance` has recorded it already, which holds because an
        // import precedes the items that use its types.
        if (auto it = drops_.find(binding->type); it != drops_.end()) binding->host_drop = it->second;
        // `resource.new` and `resource.rep` are (i32) -> i32, while `resource.drop` is (i32) ->
        // ().
        auto sig = [&] {
          wasm::FuncType t;
          t.params = {wasm::ValType::kI32};
          if (d.kind != CanonDef::Kind::ResourceDrop) t.results = {wasm::ValType::kI32};
          return t;
        };
        sp.core_funcs.push_back(store_.import_host(cc_.trampoline(&d, sig, &ResourceCall::call), binding));
        return {};
      }
    }
    return {};
  }

  Status import(Spaces& sp, const ImportDef& imp, const NamedList<RuntimeItem>* args) {
    if (args) {
      const RuntimeItem* found = args->find(imp.name);
      // An exact name wins. Otherwise names are compared by their interface key, and as the loop
      // does not stop at a match, the last matching argument is taken.
      if (!found)
        for (const auto& [n, it] : *args)
          if (interface_key(n) == interface_key(imp.name)) found = &it;
      if (!found) return err("nested component import `" + imp.name + "` is not supplied");
      push(sp, *found);
      return {};
    }
    RuntimeItem it;
    switch (imp.type.kind) {
      case ExternType::Kind::Instance: {
        it.sort = Sort::Instance;
        auto r = host_instance(imp.name, *imp.type.instance);
        if (!r) return err(r.error());
        it.instance = *r;
        break;
      }
      case ExternType::Kind::Func: {
        it.sort = Sort::Func;
        // A function imported directly belongs to no interface, so it is looked up under the empty
        // interface name.
        auto f = host_func("", imp.name, imp.type.func);
        if (!f) return err(f.error());
        it.func = *f;
        break;
      }
      case ExternType::Kind::Type:
        if (imp.type.resource) return err("component imports a bare resource type `" + imp.name + "`");
        // A type needs nothing at run time: `push` ignores this sort, and the import just
        // succeeds.
        it.sort = Sort::Type;
        break;
      default:
        return err("component import `" + imp.name + "` is of a kind the host cannot provide");
    }
    push(sp, it);
    return {};
  }

  Result<ComponentFuncRef> host_func(const std::string& iface, const std::string& name,
                                     const FuncTypePtr& type) {
    const Linker::Interface* hi = linker_.resolve(iface, nullptr);
    // For messages only: interface `a:b/c` and function `run` give `a:b/c#run`, while a directly
    // imported function shows its bare name.
    std::string full = iface.empty() ? name : iface + "#" + name;
    if (!hi) return err("component imports `" + iface + "`, which the host does not provide");
    auto f = hi->funcs.find(name);
    if (f == hi->funcs.end()) return err("component imports `" + full + "`, which the host does not provide");
    // Calls convert values by the declared type, so a mismatch is refused at instantiation instead
    // of surfacing as misread memory during a call.
    if (!same_type(*type, *f->second.type))
      return err("component imports `" + full + "` as " + to_string(*type) + ", but the host provides " +
                 to_string(*f->second.type));
    return ComponentFuncRef(std::make_shared<HostFunc>(f->second.type, f->second.fn, full));
  }

  Result<InstanceValueRef> host_instance(const std::string& iface, const InstanceType& type) {
    auto v = std::make_shared<InstanceValue>();
    const Linker::Interface* hi = linker_.resolve(iface, &type);
    if (!hi) return err("component imports `" + iface + "`, which the host does not provide");
    // Walks what the component asks for, not what the host offers, so extra host functions are
    // ignored and an absent one is an error.
    for (const auto& [name, et] : type.exports) {
      RuntimeItem it;
      switch (et.kind) {
        case ExternType::Kind::Func: {
          auto f = host_func(iface, name, et.func);
          if (!f) return err(f.error());
          it.sort = Sort::Func;
          it.func = *f;
          break;
        }
        case ExternType::Kind::Type:
          it.sort = Sort::Type;
          // Only a resource has to exist on the host side. Any other type export is accepted as it
          // is.
          if (et.resource) {
            auto r = hi->resources.find(name);
            if (r == hi->resources.end())
              return err("component imports resource `" + iface + "#" + name +
                         "`, which the host does not provide");
            // Remembered for the `resource.drop` definitions that come later, which look it up by
            // the same pointer in `canon`.
            if (r->second.drop) drops_[et.resource.get()] = r->second.drop;
          }
          break;
        default:
          return err("import `" + iface + "` exports `" + name + "` of a kind the host cannot provide");
      }
      (void)v->exports.emplace_back(name, it);
    }
    return v;
  }

  wasm::Store& store_;
  const CompiledComponent& cc_;
  Linker& linker_;
  std::vector<std::shared_ptr<InstanceState>>& states_;
  wasm::ErrorKind failure_kind_ = wasm::ErrorKind::kLink;
  // Written by `host_instance` and read by `canon`. Each binding copies its callback, so the map
  // is needed only while building.
  ResourceDrops drops_;
};

// Lists a component's own modules before those of its nested components: a root with A and B and a
// child with C gives A, B, C. `serialize` and `compile` match code to modules by this position, so
// changing the order would pair stored code with the wrong modules.
void collect_modules(const Component& c, std::vector<const CoreModuleDef*>& out) {
  for (const auto& m : c.modules) out.push_back(m.get());
  for (const auto& n : c.components) collect_modules(*n, out);
}

}  // namespace

Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::compile(std::span<const uint8_t> bytes) {
  return compile(bytes, {});
}

Result<std::shared_ptr<const CompiledComponent>> CompiledComponent::compile(
    std::span<const uint8_t> bytes, std::span<const std::span<const uint8_t>> serialized) {
  auto root = decode_component(bytes);
  if (!root) return err("invalid component: " + root.error());
  auto cc = std::shared_ptr<CompiledComponent>(new CompiledComponent());
  // The root is stored first because `order_` and the keys of `modules_` are raw pointers into its
  // tree and are valid only while it is held.
  cc->root_ = *root;
  collect_modules(**root, cc->order_);
  // Code for another module list (other bytes under the same key) is not used at all.
  const bool use_cached = serialized.size() == cc->order_.size();
  for (size_t i = 0; i < cc->order_.size(); ++i) {
    const CoreModuleDef* d = cc->order_[i];
    if (use_cached && !serialized[i].empty()) {
      // A refusal by the engine is not an error: control falls through to the fresh compilation
      // below.
      if (auto m = wasm::Engine::get().deserialize(serialized[i], d->bytes)) {
        cc->modules_.emplace(d, *m);
        continue;
      }
    }
    auto m = wasm::Engine::get().compile(d->bytes);
    if (!m) return err("invalid core module: " + wasm::to_string(m.error()));
    cc->modules_.emplace(d, *m);
  }
  return std::shared_ptr<const CompiledComponent>(cc);
}

// Gives exactly one entry per module, empty ones included, because `compile` pairs entries with
// modules by position. The lookup with `at` finds each module, since `compile` returns a component
// only after filling the map for all of `order_`.
std::vector<std::vector<uint8_t>> CompiledComponent::serialize() const {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(order_.size());
  for (const CoreModuleDef* d : order_) {
    // A module without functions (a shim holding only a table) has no code to keep: left empty, it is
    // compiled afresh at load, which costs next to nothing.
    auto code = wasm::Engine::get().serialize(modules_.at(d));
    out.push_back(code ? std::move(*code) : std::vector<uint8_t>());
  }
  return out;
}

wasm::HostFuncRef CompiledComponent::trampoline(const CanonDef* def, const std::function<wasm::FuncType()>& type,
                                                wasm::HostCallback callback) const {
  // The compiled component is const and shared across threads, so this cache needs its own lock.
  // The lock is still held while `type` runs, so that callback must not ask for a trampoline
  // itself.
  std::lock_guard lock(trampolines_mu_);
  wasm::HostFuncRef& slot = trampolines_[def];
  // Only the first request for a definition uses `type` and `callback`; later ones get the stored
  // function whatever they pass. One definition must therefore be requested with the same callback
  // each time.
  if (!slot) slot = std::make_shared<wasm::HostFuncDef>(wasm::HostFuncDef{type(), std::move(callback)});
  return slot;
}

// Returns null for a definition that has no compiled module; `run` turns that into an error.
ModuleRef CompiledComponent::module(const CoreModuleDef* def) const {
  auto it = modules_.find(def);
  return it == modules_.end() ? nullptr : it->second;
}

Outcome<std::unique_ptr<ComponentInstance>> ComponentInstance::instantiate(wasm::Store& store,
                                                                           CompiledComponentRef component,
                                                                           Linker& linker) {
  std::unique_ptr<ComponentInstance> ci(new ComponentInstance());
  // Held for the life of the instance, which keeps the decoded tree and its compiled modules
  // alive.
  ci->component_ = component;
  Builder b(store, *component, linker, ci->states_);
  auto ex = b.run(component->root(), nullptr, 0);
  // The kind is meaningful only after `run` has failed, and it stays kLink unless a start function
  // or the engine's instantiation set it.
  if (!ex) return err(Failure{b.failure_kind(), std::move(ex).error()});
  ci->exports_ = *ex;
  return ci;
}

ComponentInstance::~ComponentInstance() = default;

// The pointer is borrowed from the export list, so it must not be used after the instance is gone.
// An export of another sort counts as absent.
const InstanceValue* ComponentInstance::export_instance(std::string_view name) const {
  const RuntimeItem* it = exports_->find(name);
  if (!it || it->sort != Sort::Instance) return nullptr;
  return it->instance.get();
}

// Two lookups, first the instance and then the function in it. Failing either, or finding another
// sort under the name, gives null.
ComponentFuncRef ComponentInstance::export_func(std::string_view instance, std::string_view func) const {
  const InstanceValue* iv = export_instance(instance);
  if (!iv) return nullptr;
  const RuntimeItem* it = iv->find(func);
  if (!it || it->sort != Sort::Func) return nullptr;
  return it->func;
}

// Searches only the component's top-level exports; a function inside an exported interface needs
// the two-name form.
ComponentFuncRef ComponentInstance::export_func(std::string_view name) const {
  const RuntimeItem* it = exports_->find(name);
  if (!it || it->sort != Sort::Func) return nullptr;
  return it->func;
}

}  // namespace pexa::wasm::component
