/*
 * Binds a node component to its host: the typed functions it may import, and its one export `run`.
 * A single table holds name, type and adapter for each import; `add_to_linker` feeds it to the
 * linker, and each adapter unpacks positional arguments, calls the `NodeHost` and packs the
 * answer. `NodeWorldPre::create` checks the exports by name, `instantiate` then checks the type of
 * `run`, and `NodeWorld::run` relies on that check when it reads the result. The order of fields
 * and parameters is the contract here, since values are matched by position and not by label.
 */
#include "node_runtime/node_world.hpp"

#include <array>

namespace pexa::node_runtime {

namespace cm = wasm::component;
using cm::Prim;
using cm::ValType;
using cm::ValTypePtr;
using cm::Value;

namespace {

ValTypePtr prim(Prim p) { return ValType::of(p); }

ValTypePtr make(ValType::Kind k, std::vector<ValTypePtr> types, std::vector<std::string> labels = {}) {
  return ValType::make(k, std::move(types), std::move(labels));
}

ValTypePtr string_t() { return prim(Prim::String); }
// Every fallible operation has text as its error case, which is what lets `ok_or_error` serve them
// all.
ValTypePtr result_of(ValTypePtr ok) { return make(ValType::Kind::Result, {std::move(ok), string_t()}); }

cm::FuncTypePtr func(std::vector<std::pair<std::string, ValTypePtr>> params, ValTypePtr result) {
  auto f = std::make_shared<cm::FuncType>();
  f->params = std::move(params);
  f->result = std::move(result);
  return f;
}

// A failed operation becomes an ordinary value that the guest can handle; it does not trap the
// call.
Value ok_or_error(Result<Value> r) {
  if (!r) return Value::error(Value::string(r.error()));
  return Value::ok(std::move(*r));
}

// Reads `str` of each item without looking at its kind, so `v` must be a list of strings; an empty
// list gives an empty vector.
std::vector<std::string> strings(const Value& v) {
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& s : v.items) out.push_back(s.str);
  return out;
}

Value string_list(const std::vector<std::string>& xs) {
  std::vector<Value> items;
  items.reserve(xs.size());
  for (const auto& s : xs) items.push_back(Value::string(s));
  return Value::list(std::move(items));
}

using Get = std::function<NodeHost&()>;
using Op = std::function<Value(NodeHost&, std::vector<Value>&)>;

// The imported functions of the world, in registration order.
struct HostOp {
  // Both names are plain pointers, so they must point at text that lives as long as the table,
  // such as literals or the interface constants.
  const char* interface_name;
  const char* name;
  cm::FuncTypePtr type;
  // Takes the arguments in the order of the parameters in `type`; a change to one must be made to
  // the other.
  Op op;
};

// Built once, on first use, and shared by every linker. The order of the `push_back` calls is the
// order of registration, so it also decides which linker error is met first.
const std::vector<HostOp>& host_ops() {
  static const std::vector<HostOp> ops = [] {
    auto headers = make(ValType::Kind::List, {make(ValType::Kind::Tuple, {string_t(), string_t()})});
    std::vector<HostOp> v;
    v.push_back({kHttpHostInterface, "request",
                 func({{"method", string_t()},
                       {"url", string_t()},
                       {"headers", headers},
                       {"body", make(ValType::Kind::Option, {string_t()})}},
                      result_of(make(ValType::Kind::Tuple, {prim(Prim::U32), string_t()}))),
                 [](NodeHost& h, std::vector<Value>& a) {
                   // Header pairs go into a vector, so their order and repeated names are kept.
                   Headers hs;
                   for (const auto& t : a[2].items) hs.emplace_back(t.items[0].str, t.items[1].str);
                   std::optional<std::string> body;
                   // An option has `bits` 1 when a value is present, and the value is then its
                   // first item. An absent body stays `nullopt`, distinct from an empty one.
                   if (a[3].bits == 1) body = a[3].items[0].str;
                   auto r = h.request(a[0].str, a[1].str, std::move(hs), std::move(body));
                   if (!r) return Value::error(Value::string(r.error()));
                   // The declared tuple is carried as a record value without labels: status 200
                   // with body "hi" becomes ok(record(200, "hi")).
                   return Value::ok(Value::record({Value::u(r->first), Value::string(std::move(r->second))}));
                 }});
    v.push_back({kFsHostInterface, "read", func({{"path", string_t()}}, result_of(string_t())),
                 [](NodeHost& h, std::vector<Value>& a) {
                   auto r = h.read(a[0].str);
                   return ok_or_error(r ? Result<Value>(Value::string(std::move(*r))) : err(r.error()));
                 }});
    v.push_back({kFsHostInterface, "write",
                 func({{"path", string_t()}, {"content", string_t()}}, result_of(string_t())),
                 [](NodeHost& h, std::vector<Value>& a) {
                   auto r = h.write(a[0].str, a[1].str);
                   return ok_or_error(r ? Result<Value>(Value::string(std::move(*r))) : err(r.error()));
                 }});
    v.push_back({kFsHostInterface, "list-dir",
                 func({{"path", string_t()}}, result_of(make(ValType::Kind::List, {string_t()}))),
                 [](NodeHost& h, std::vector<Value>& a) {
                   auto r = h.list_dir(a[0].str);
                   return ok_or_error(r ? Result<Value>(string_list(*r)) : err(r.error()));
                 }});
    // The one operation without an error case: its type is a plain bool, so it does not go through
    // `ok_or_error`.
    v.push_back({kFsHostInterface, "exists", func({{"path", string_t()}}, prim(Prim::Bool)),
                 [](NodeHost& h, std::vector<Value>& a) { return Value::boolean(h.exists(a[0].str)); }});
    v.push_back({kProcHostInterface, "exec-run",
                 func({{"argv", make(ValType::Kind::List, {string_t()})},
                       {"cwd", string_t()},
                       {"timeout-ms", prim(Prim::U32)},
                       {"stdout-limit", prim(Prim::U32)},
                       {"stderr-limit", prim(Prim::U32)}},
                      result_of(exec_result_type())),
                 [](NodeHost& h, std::vector<Value>& a) {
                   // The three numbers are declared as U32, so narrowing `bits` keeps their value.
                   // They follow the order timeout, stdout limit, stderr limit.
                   auto r = h.exec_run(strings(a[0]), a[1].str, static_cast<uint32_t>(a[2].bits),
                                       static_cast<uint32_t>(a[3].bits), static_cast<uint32_t>(a[4].bits));
                   return ok_or_error(r ? Result<Value>(to_value(*r)) : err(r.error()));
                 }});
    return v;
  }();
  return ops;
}

}  // namespace

// Types and labels run in parallel, seven of each. `to_value` and `exec_result_from` use the same
// positions, so a field added or moved here must change in all three places.
const ValTypePtr& exec_result_type() {
  static const ValTypePtr t = make(ValType::Kind::Record,
                                   {prim(Prim::S32), string_t(), string_t(), prim(Prim::Bool),
                                    prim(Prim::Bool), prim(Prim::U32), prim(Prim::Bool)},
                                   {"exit-code", "stdout", "stderr", "stdout-truncated", "stderr-truncated",
                                    "duration-ms", "killed-on-timeout"});
  return t;
}

// The linker never sees this type; `instantiate` compares the component's own `run` with it.
const cm::FuncTypePtr& run_type() {
  static const cm::FuncTypePtr t = func({{"input", string_t()}}, string_t());
  return t;
}

Value to_value(const ExecResult& r) {
  // Signed and unsigned fields are packed differently: an exit code of -1 has to come back as -1,
  // while the duration is unsigned.
  return Value::record({Value::s(r.exit_code), Value::string(r.stdout), Value::string(r.stderr),
                        Value::boolean(r.stdout_truncated), Value::boolean(r.stderr_truncated),
                        Value::u(r.duration_ms), Value::boolean(r.killed_on_timeout)});
}

// Only the number of fields is checked; their kinds are taken as given, so the value must be of
// `exec_result_type`.
Result<ExecResult> exec_result_from(const Value& v) {
  if (v.items.size() != 7) return err("exec-result has 7 fields");
  ExecResult r;
  r.exit_code = static_cast<int32_t>(v.items[0].as_s64());
  r.stdout = v.items[1].str;
  r.stderr = v.items[2].str;
  r.stdout_truncated = v.items[3].bits != 0;
  r.stderr_truncated = v.items[4].bits != 0;
  r.duration_ms = static_cast<uint32_t>(v.items[5].bits);
  r.killed_on_timeout = v.items[6].bits != 0;
  return r;
}

// `get` is copied into each registered function and asked at call time, not here, so one linker
// can serve a different host for each call. Whatever `get` refers to must therefore outlive the
// linker's use.
Status NodeWorld::add_to_linker(cm::Linker& linker, std::function<NodeHost&()> get) {
  for (const HostOp& op : host_ops()) {
    auto fn = op.op;
    auto st = linker.define(op.interface_name, op.name, op.type,
                            [get, fn](std::vector<Value>& args) -> Result<std::optional<Value>> {
                              return std::optional<Value>(fn(get(), args));
                            });
    if (!st) return st;
  }
  return {};
}

cm::Outcome<std::string> NodeWorld::run(const std::string& input) {
  std::vector<Value> args;
  args.push_back(Value::string(input));  // an initializer list would copy the text once more
  auto r = run_->call(args);
  if (!r) return err(std::move(r).error());
  // `instantiate` has matched the type of `run`, so a successful call carries a string and both
  // dereferences hold.
  return std::move((*r)->str);
}

// Fails early, before any store exists, when the component lacks the instance or its `run`.
Result<NodeWorldPre> NodeWorldPre::create(cm::CompiledComponentRef component) {
  const cm::ExternType* node = nullptr;
  for (const auto& [name, t] : component->type().exports)
    if (name == kNodeInterface && t.kind == cm::ExternType::Kind::Instance) node = &t;
  if (!node) return err(std::string("no exported instance named `") + kNodeInterface + "`");
  const cm::ExternType* run = node->instance->find("run");
  if (!run || run->kind != cm::ExternType::Kind::Func)
    return err(std::string("instance export `") + kNodeInterface + "` does not have export `run`");
  NodeWorldPre pre;
  // `node` and `run` point into the component's type, so the component is moved only after their
  // last use.
  pre.component_ = std::move(component);
  return pre;
}

// The instance is made first, since `run` can be looked up and its type compared only on a live
// instance.
cm::Outcome<NodeWorld> NodeWorldPre::instantiate(wasm::Store& store, cm::Linker& linker) const {
  auto inst = cm::ComponentInstance::instantiate(store, component_, linker);
  if (!inst) return err(std::move(inst).error());
  // A missing `run` and one of another type are both reported as `kLink`, so a caller can tell
  // them from a trap.
  auto link_failure = [](std::string text) {
    return err(cm::Failure{wasm::ErrorKind::kLink, std::move(text)});
  };
  NodeWorld w;
  w.run_ = (*inst)->export_func(kNodeInterface, "run");
  if (!w.run_)
    return link_failure(std::string("instance export `") + kNodeInterface + "` does not have export `run`");
  if (!cm::same_type(w.run_->type(), *run_type()))
    return link_failure("type mismatch: `run` is " + cm::to_string(w.run_->type()) + ", expected " +
                        cm::to_string(*run_type()));
  // The world keeps the instance beside `run_`, so the function is not left without the instance
  // it belongs to.
  w.instance_ = std::move(*inst);
  return w;
}

}  // namespace pexa::node_runtime
