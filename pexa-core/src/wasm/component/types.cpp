/*
 * Makes shared objects for the primitive value types, renders value and function types as text,
 * and compares them by structure. Rendering and comparison both recurse through the child types,
 * and a null child stands for an absent one. The only state kept is the table of primitives, which
 * does not change once built.
 */
#include "wasm/component/types.hpp"

#include <array>

namespace pexa::wasm::component {

namespace {
// Indexed by the numeric value of Prim, so the order must match that enum. The size also sets how
// many primitives ValType::of builds.
constexpr std::array<const char*, 14> kPrimNames = {"bool", "s8",   "u8",     "s16",          "u16",
                                                    "s32",  "u32",  "s64",    "u64",          "f32",
                                                    "f64",  "char", "string", "error-context"};
}

// The table is built once, on the first call, and later calls hand out the same objects, so
// same_type usually settles equal primitives by address. The index is unchecked.
ValTypePtr ValType::of(Prim p) {
  static const auto table = [] {
    std::array<ValTypePtr, kPrimNames.size()> t;
    for (size_t i = 0; i < t.size(); ++i) {
      auto v = std::make_shared<ValType>();
      v->prim = static_cast<Prim>(i);
      t[i] = v;
    }
    return t;
  }();
  return table[static_cast<size_t>(p)];
}

std::string to_string(const ValType& t) {
  // A null child prints as a placeholder to keep positions readable: a result with types {null,
  // string} gives "result<_, string>".
  auto opt = [](const ValTypePtr& p) { return p ? to_string(*p) : std::string("_"); };
  auto join = [&](const char* head) {
    std::string s = head;
    s += "<";
    for (size_t i = 0; i < t.types.size(); ++i) {
      if (i) s += ", ";
      s += opt(t.types[i]);
    }
    return s + ">";
  };
  auto labels = [&](const char* head) {
    std::string s = head;
    s += " {";
    for (size_t i = 0; i < t.labels.size(); ++i) {
      if (i) s += ", ";
      s += t.labels[i];
      // Types run parallel to labels but may be fewer or null, so a case without payload prints
      // its label alone: "variant {a: u32, b}".
      if (i < t.types.size() && t.types[i]) s += ": " + to_string(*t.types[i]);
    }
    return s + "}";
  };
  switch (t.kind) {
    case ValType::Kind::Prim:
      return kPrimNames[static_cast<size_t>(t.prim)];
    case ValType::Kind::Record:
      return labels("record");
    case ValType::Kind::Variant:
      return labels("variant");
    case ValType::Kind::Flags:
      return labels("flags");
    case ValType::Kind::Enum:
      return labels("enum");
    case ValType::Kind::List:
      return join("list");
    case ValType::Kind::FixedList:
      return "list<" + opt(t.types[0]) + ", " + std::to_string(t.fixed_len) + ">";
    case ValType::Kind::Tuple:
      return join("tuple");
    case ValType::Kind::Option:
      return join("option");
    case ValType::Kind::Result:
      return join("result");
    case ValType::Kind::Own:
      return "own<" + (t.resource ? t.resource->name : std::string("?")) + ">";
    case ValType::Kind::Borrow:
      return "borrow<" + (t.resource ? t.resource->name : std::string("?")) + ">";
    case ValType::Kind::Stream:
      return "stream";
    case ValType::Kind::Future:
      return "future";
  }
  return "?";
}

std::string to_string(const FuncType& f) {
  std::string s = "func(";
  for (size_t i = 0; i < f.params.size(); ++i) {
    if (i) s += ", ";
    s += f.params[i].first + ": " + to_string(*f.params[i].second);
  }
  s += ")";
  if (f.result) s += " -> " + to_string(*f.result);
  return s;
}

bool same_type(const ValType& a, const ValType& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValType::Kind::Prim:
      return a.prim == b.prim;
    // A null resource on either side makes two separate handle types unequal.
    case ValType::Kind::Own:
    case ValType::Kind::Borrow:
      // Resources of different components meet by name; handle tables check identity at run time.
      return a.resource && b.resource && (a.resource == b.resource || a.resource->name == b.resource->name);
    default:
      break;
  }
  // The sizes must agree before the loop, which indexes both lists by the length of the first.
  if (a.labels != b.labels || a.types.size() != b.types.size() || a.fixed_len != b.fixed_len) return false;
  for (size_t i = 0; i < a.types.size(); ++i) {
    if (!a.types[i] != !b.types[i]) return false;
    if (a.types[i] && !same_type(*a.types[i], *b.types[i])) return false;
  }
  return true;
}

// Parameter names are ignored, but async counts, although to_string does not show it.
bool same_type(const FuncType& a, const FuncType& b) {
  if (a.params.size() != b.params.size() || !a.result != !b.result || a.async != b.async) return false;
  for (size_t i = 0; i < a.params.size(); ++i)
    if (!same_type(*a.params[i].second, *b.params[i].second)) return false;
  return !a.result || same_type(*a.result, *b.result);
}

}  // namespace pexa::wasm::component
