// Host functions offered to components, keyed by interface name and function name and checked by type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "component/canonical.hpp"
#include "component/types.hpp"

namespace pexa::wasm::component {

// A host function: lifted arguments in, the result to lower out (nothing for a function without result).
// An error, or an exception escaping it, traps the guest call that reached it.
using HostFunction = std::function<Result<std::optional<Value>>(std::vector<Value>& args)>;

// The name under which an interface is looked up: `wasi:*@0.2.x` of any x becomes `...@0.2`, so that
// every patch version a component names meets the one host implementation.
std::string interface_key(std::string_view name);

class Linker {
 public:
  struct HostFunc {
    FuncTypePtr type;
    HostFunction fn;
  };
  struct HostResource {
    std::function<void(uint32_t rep)> drop;  // called when the guest drops an own handle; may be empty
  };
  struct Interface {
    std::map<std::string, HostFunc, std::less<>> funcs;
    std::map<std::string, HostResource, std::less<>> resources;
  };
  // Called for an imported interface that nobody defined, before the import fails: a host set (WASI)
  // may define it on demand, seeing the type the component imports. Returns whether it defined it.
  using Fallback =
      std::function<bool(Linker& linker, std::string_view interface_name, const InstanceType& imported)>;

  // `interface_name` "" stands for functions imported directly by the component (no instance).
  Status define(std::string_view interface_name, std::string_view func, FuncTypePtr type, HostFunction fn);
  Status define_resource(std::string_view interface_name, std::string_view resource,
                         std::function<void(uint32_t rep)> drop = {});
  void set_fallback(Fallback f) { fallback_ = std::move(f); }

  const Interface* find(std::string_view interface_name) const;
  // Looks up, asking the fallback once when the interface is unknown.
  const Interface* resolve(std::string_view interface_name, const InstanceType* imported);

 private:
  std::map<std::string, Interface, std::less<>> interfaces_;
  Fallback fallback_;
};

}  // namespace pexa::wasm::component
