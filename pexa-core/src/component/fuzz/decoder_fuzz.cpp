// The component decoder on arbitrary bytes; what it accepts is also typed the way instantiation does
// (signatures of every function the component imports or exports, and their texts for messages).
#include <cstddef>
#include <cstdint>
#include <span>

#include "component/binary.hpp"
#include "component/canonical.hpp"

namespace cm = pexa::wasm::component;

namespace {

void visit(const cm::ExternType& e, int depth);

void visit_list(const cm::NamedList<cm::ExternType>& list, int depth) {
  for (const auto& [name, e] : list) visit(e, depth);
}

void visit(const cm::ExternType& e, int depth) {
  if (depth > 8) return;
  if (e.func) {
    (void)cm::to_string(*e.func);
    (void)cm::lift_signature(*e.func);
    (void)cm::lower_signature(*e.func);
  }
  if (e.value) {
    (void)cm::to_string(*e.value);
    (void)cm::size_of(*e.value);
  }
  if (e.instance) visit_list(e.instance->exports, depth + 1);
  if (e.component) {
    visit_list(e.component->imports, depth + 1);
    visit_list(e.component->exports, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = cm::decode_component(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const cm::Component& c = **decoded;
  if (c.type) {
    visit_list(c.type->imports, 0);
    visit_list(c.type->exports, 0);
  }
  for (const auto& f : c.func_types)
    if (f) (void)cm::lift_signature(*f);
  return 0;
}
