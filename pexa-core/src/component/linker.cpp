/*
 * Stores host functions and resources in nested maps, by interface and then by name, and finds
 * them again for imports. Names pass through interface_key on definition and on lookup, so both
 * sides meet on the shortened form. resolve tries the stored entries first and turns to the
 * fallback only on a miss.
 */
#include "component/linker.hpp"

namespace pexa::wasm::component {

std::string interface_key(std::string_view name) {
  std::string s(name);
  if (s.rfind("wasi:", 0) == 0) {
    auto at = s.find("@0.2.");
    if (at != std::string::npos) s = s.substr(0, at) + "@0.2";
  }
  return s;
}

Status Linker::define(std::string_view interface_name, std::string_view func, FuncTypePtr type,
                      HostFunction fn) {
  auto& iface = interfaces_[interface_key(interface_name)];
  // Checked first because emplace would silently keep the old entry.
  if (iface.funcs.count(func))
    return err("`" + std::string(interface_name) + "#" + std::string(func) + "` is already defined");
  iface.funcs.emplace(std::string(func), HostFunc{std::move(type), std::move(fn)});
  return {};
}

Status Linker::define_resource(std::string_view interface_name, std::string_view resource,
                               std::function<void(uint32_t)> drop) {
  auto& iface = interfaces_[interface_key(interface_name)];
  if (iface.resources.count(resource))
    return err("resource `" + std::string(interface_name) + "#" + std::string(resource) +
               "` is already defined");
  iface.resources.emplace(std::string(resource), HostResource{std::move(drop)});
  return {};
}

const Linker::Interface* Linker::find(std::string_view interface_name) const {
  auto it = interfaces_.find(interface_key(interface_name));
  return it == interfaces_.end() ? nullptr : &it->second;
}

const Linker::Interface* Linker::resolve(std::string_view interface_name, const InstanceType* imported) {
  if (auto* i = find(interface_name)) return i;
  static const InstanceType kNone;
  if (fallback_ && fallback_(*this, interface_name, imported ? *imported : kNone))
    return find(interface_name);
  return nullptr;
}

}  // namespace pexa::wasm::component
