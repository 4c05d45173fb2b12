// Names and small helpers of the engine's types; nothing here touches V8.
#include <array>

#include "wasm/engine.hpp"

namespace pexa::wasm {

// Names stand in the declaration order of ErrorKind, so a new kind needs its name at the same
// position. The views point to literals and never dangle.
std::string_view kind_name(ErrorKind kind) {
  static constexpr std::array<std::string_view, 7> kNames = {"compile",     "link",  "trap", "host",
                                                             "interrupted", "usage", "cache"};
  return kNames[static_cast<size_t>(kind)];
}

std::string to_string(const Error& error) {
  std::string out(kind_name(error.kind));
  out += ": ";
  out += error.message;
  return out;
}

std::string_view val_type_name(ValType type) {
  static constexpr std::array<std::string_view, 7> kNames = {"i32",  "i64",     "f32",      "f64",
                                                             "v128", "funcref", "externref"};
  return kNames[static_cast<size_t>(type)];
}

std::string_view extern_kind_name(ExternKind kind) {
  static constexpr std::array<std::string_view, 5> kNames = {"func", "table", "memory", "global", "tag"};
  return kNames[static_cast<size_t>(kind)];
}

// Relies on the order of alternatives in Value: a double has index 3, which gives kF64.
ValType type_of(const Value& value) {
  static constexpr std::array<ValType, 4> kTypes = {ValType::kI32, ValType::kI64, ValType::kF32,
                                                    ValType::kF64};
  return kTypes[value.index()];
}

// The C++ type of each literal picks the alternative, so 0.0f and 0.0 are not interchangeable:
// type_of must give back the number type asked for. V8Store fills result slots with these zeros
// before a call.
Value zero_of(ValType type) {
  switch (type) {
    case ValType::kI64:
      return int64_t{0};
    case ValType::kF32:
      return 0.0f;
    case ValType::kF64:
      return 0.0;
    default:
      return int32_t{0};
  }
}

// An empty list still prints its parentheses: no parameters and one i32 result give "() -> (i32)".
std::string to_string(const FuncType& type) {
  auto list = [](const std::vector<ValType>& types) {
    std::string out = "(";
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) out += ", ";
      out += val_type_name(types[i]);
    }
    return out + ")";
  };
  return list(type.params) + " -> " + list(type.results);
}

// Only the kind is checked, not the id: a default Extern yields Func{0}, which a store rejects as
// unknown because ids count from 1. The three accessors below work alike.
std::optional<Func> Extern::func() const {
  return kind == ExternKind::kFunc ? std::optional<Func>(Func{id}) : std::nullopt;
}
std::optional<Memory> Extern::memory() const {
  return kind == ExternKind::kMemory ? std::optional<Memory>(Memory{id}) : std::nullopt;
}
std::optional<Table> Extern::table() const {
  return kind == ExternKind::kTable ? std::optional<Table>(Table{id}) : std::nullopt;
}
std::optional<Global> Extern::global() const {
  return kind == ExternKind::kGlobal ? std::optional<Global>(Global{id}) : std::nullopt;
}

}  // namespace pexa::wasm
