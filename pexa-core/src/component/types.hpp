// Component-model types as the decoder resolves them: value types, function types, resources and the
// types of instances and components. Resource types have identity (compared by address).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pexa::wasm::component {

// Named entries in declaration order with lookup by name; a second entry of the same name is refused
// (`emplace_back` returns false), so lookups stay O(1) however many names a component declares.
template <class T>
class NamedList {
 public:
  using value_type = std::pair<std::string, T>;
  bool emplace_back(std::string name, T value) {
    if (index_.count(name)) return false;
    index_.emplace(name, items_.size());
    items_.emplace_back(std::move(name), std::move(value));
    return true;
  }
  const T* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const value_type& operator[](size_t i) const { return items_[i]; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<std::string, size_t> index_;
};

enum class Prim : uint8_t {
  Bool,
  S8,
  U8,
  S16,
  U16,
  S32,
  U32,
  S64,
  U64,
  F32,
  F64,
  Char,
  String,
  ErrorContext
};

// A resource type. Imported ones are abstract (`sub resource`); defined ones carry a destructor.
struct ResourceType {
  std::string name;              // export or import name it was declared under, for messages
  bool defined = false;          // (resource (rep i32)) inside this component
  std::optional<uint32_t> dtor;  // core function index of the destructor, when defined
};
using ResourcePtr = std::shared_ptr<ResourceType>;

struct ValType;
using ValTypePtr = std::shared_ptr<const ValType>;

struct ValType {
  enum class Kind : uint8_t {
    Prim,
    Record,
    Variant,
    List,
    FixedList,
    Tuple,
    Flags,
    Enum,
    Option,
    Result,
    Own,
    Borrow,
    Stream,
    Future
  };
  Kind kind = Kind::Prim;
  Prim prim = Prim::Bool;
  std::vector<std::string> labels;  // record fields, variant cases, flags, enum cases
  std::vector<ValTypePtr> types;    // fields, cases (null: no payload), elements, [ok, err], [elem]
  uint32_t fixed_len = 0;           // FixedList
  ResourcePtr resource;             // Own, Borrow
  uint32_t depth = 1;               // nesting, bounded by the decoder
  uint64_t weight = 1;              // nodes of the type unfolded as a tree, bounded likewise

  static ValTypePtr of(Prim p);
  // A composite type built by the host, with depth and weight worked out.
  static ValTypePtr make(Kind kind, std::vector<ValTypePtr> types, std::vector<std::string> labels = {});
};

struct FuncType {
  std::vector<std::pair<std::string, ValTypePtr>> params;
  ValTypePtr result;  // null: no result
  bool async = false;
};
using FuncTypePtr = std::shared_ptr<const FuncType>;

struct InstanceType;
struct ComponentType;
using InstanceTypePtr = std::shared_ptr<const InstanceType>;
using ComponentTypePtr = std::shared_ptr<const ComponentType>;

// What an import or export is, resolved.
struct ExternType {
  enum class Kind : uint8_t { CoreModule, Func, Value, Type, Component, Instance };
  Kind kind = Kind::Func;
  FuncTypePtr func;
  ValTypePtr value;      // Value, and Type with an `eq` bound to a value type
  ResourcePtr resource;  // Type: `sub resource` or `eq` to a resource
  InstanceTypePtr instance;
  ComponentTypePtr component;
};

struct InstanceType {
  NamedList<ExternType> exports;
  const ExternType* find(std::string_view name) const { return exports.find(name); }
};

struct ComponentType {
  NamedList<ExternType> imports;
  NamedList<ExternType> exports;
};

// One entry of a component's type index space.
struct TypeDef {
  enum class Kind : uint8_t { Val, Func, Instance, Component, Resource, CoreFunc, CoreModule };
  Kind kind = Kind::Val;
  ValTypePtr val;
  FuncTypePtr func;
  InstanceTypePtr instance;
  ComponentTypePtr component;
  ResourcePtr resource;
};
using TypeDefPtr = std::shared_ptr<const TypeDef>;

// Text of a type as WIT would write it, for messages.
std::string to_string(const ValType& t);
std::string to_string(const FuncType& f);

// Structural equality; parameter names never count, resources meet by identity or by name.
bool same_type(const ValType& a, const ValType& b);
bool same_type(const FuncType& a, const FuncType& b);  // parameter names are ignored

}  // namespace pexa::wasm::component
