// Compiled components and their instances: the whole graph of core modules, core instances, nested
// components, lifted and lowered functions and resources, instantiated inside one engine store.
#pragma once

#include <iosfwd>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "component/binary.hpp"
#include "component/canonical.hpp"
#include "component/linker.hpp"
#include "wasm/engine.hpp"

namespace pexa::wasm::component {

// Why a component call or instantiation failed, as the engine's kinds name it, beside the text users
// read: kTrap (the guest trapped or broke the canonical ABI), kHost (a host function failed),
// kInterrupted (stopped by a deadline or an interrupt), kLink (an import missing or of another type, or a
// component this host cannot instantiate), kUsage (an instance that cannot be entered).
struct Failure {
  wasm::ErrorKind kind = wasm::ErrorKind::kTrap;
  std::string text;
};
std::ostream& operator<<(std::ostream& out, const Failure& f);  // the text, for test messages
template <class T>
using Outcome = pexa::Result<T, Failure>;

// A decoded component with every core module compiled. Immutable; shared across threads.
class CompiledComponent {
 public:
  static Result<std::shared_ptr<const CompiledComponent>> compile(std::span<const uint8_t> bytes);
  // The same, taking each core module's code from `serialized` (as `serialize` made it for the same
  // bytes) where the engine accepts it; a module whose code is missing or refused is compiled afresh.
  // The caller vouches for the integrity of `serialized` (the engine does not survive damaged code).
  static Result<std::shared_ptr<const CompiledComponent>> compile(
      std::span<const uint8_t> bytes, std::span<const std::span<const uint8_t>> serialized);

  // Compiled code of every core module, in a fixed order (depth first, declaration order); empty for
  // a module whose code the engine cannot give.
  std::vector<std::vector<uint8_t>> serialize() const;

  const Component& root() const { return *root_; }
  const ComponentType& type() const { return *root_->type; }
  ModuleRef module(const CoreModuleDef* def) const;

  // The host function behind a `canon` definition (a lowered import, a resource built-in): one for the
  // component, made on first use, so that instances in any number of stores share one engine function
  // and find their own state through the store's binding.
  wasm::HostFuncRef trampoline(const CanonDef* def, const std::function<wasm::FuncType()>& type,
                               wasm::HostCallback callback) const;

 private:
  ComponentPtr root_;
  std::unordered_map<const CoreModuleDef*, ModuleRef> modules_;
  std::vector<const CoreModuleDef*> order_;
  mutable std::mutex trampolines_mu_;
  mutable std::unordered_map<const CanonDef*, wasm::HostFuncRef> trampolines_;
};
using CompiledComponentRef = std::shared_ptr<const CompiledComponent>;

struct InstanceState;

// A component-level function: lifted from guest code or provided by the host.
class ComponentFunc {
 public:
  virtual ~ComponentFunc() = default;
  const FuncType& type() const { return *type_; }
  const FuncTypePtr& type_ptr() const { return type_; }
  virtual Outcome<std::optional<Value>> call(std::vector<Value>& args) = 0;

 protected:
  explicit ComponentFunc(FuncTypePtr t) : type_(std::move(t)) {}
  FuncTypePtr type_;
};
using ComponentFuncRef = std::shared_ptr<ComponentFunc>;

struct InstanceValue;
using InstanceValueRef = std::shared_ptr<InstanceValue>;

// One item of a component's runtime index spaces.
struct RuntimeItem {
  Sort sort = Sort::Func;
  CoreSort core = CoreSort::Func;
  ComponentFuncRef func;
  InstanceValueRef instance;
  const Component* component = nullptr;
  ModuleRef module;
  wasm::Extern core_extern;
};

struct InstanceValue {
  NamedList<RuntimeItem> exports;
  const RuntimeItem* find(std::string_view name) const { return exports.find(name); }
};

class ComponentInstance {
 public:
  // Instantiates the whole graph in `store`, which must outlive the instance and its functions. Imports
  // resolve through `linker` by interface and function name and are checked by type. Start functions of core
  // modules run here.
  static Outcome<std::unique_ptr<ComponentInstance>> instantiate(wasm::Store& store,
                                                                 CompiledComponentRef component,
                                                                 Linker& linker);
  ~ComponentInstance();

  // An exported function inside an exported instance, e.g. ("quorvane:node/node", "run"); null if absent.
  ComponentFuncRef export_func(std::string_view instance, std::string_view func) const;
  const InstanceValue* export_instance(std::string_view name) const;
  // A function exported directly by the component.
  ComponentFuncRef export_func(std::string_view name) const;

 private:
  ComponentInstance() = default;
  CompiledComponentRef component_;
  std::vector<std::shared_ptr<InstanceState>> states_;
  InstanceValueRef exports_;
};

}  // namespace pexa::wasm::component
