// The canonical ABI: how component values are laid out in a guest's linear memory and flattened into core
// values. Written against an abstract guest memory so it runs without an engine.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "component/binary.hpp"
#include "component/types.hpp"

namespace pexa::wasm::component {

inline constexpr size_t kMaxFlatParams = 16;
inline constexpr size_t kMaxFlatResults = 1;
inline constexpr uint64_t kMaxLiftBytes = uint64_t{256} << 20;

// A component value. Its meaning comes from the type it is read with:
//   bool, integers, char: `bits` (signed values sign-extended); f32/f64: `bits` holds the IEEE bits;
//   string: `str` (UTF-8); list, record, tuple: `items`; variant, enum, option, result: `bits` is the
//   case index (option: 0 none, 1 some; result: 0 ok, 1 error) and `items` the payload (0 or 1 value);
//   flags: `bits`, bit i for flag i; own, borrow: `bits` is the resource's representation.
struct Value {
  uint64_t bits = 0;
  std::string str;
  std::vector<Value> items;

  static Value u(uint64_t v) { return Value{v, {}, {}}; }
  static Value s(int64_t v) { return Value{static_cast<uint64_t>(v), {}, {}}; }
  static Value boolean(bool v) { return Value{v ? 1u : 0u, {}, {}}; }
  static Value f32(float v) { return Value{std::bit_cast<uint32_t>(v), {}, {}}; }
  static Value f64(double v) { return Value{std::bit_cast<uint64_t>(v), {}, {}}; }
  static Value string(std::string v) { return Value{0, std::move(v), {}}; }
  static Value list(std::vector<Value> v) { return Value{0, {}, std::move(v)}; }
  static Value record(std::vector<Value> v) { return list(std::move(v)); }
  static Value variant(uint32_t c, std::optional<Value> payload = std::nullopt) {
    Value v{c, {}, {}};
    if (payload) v.items.push_back(std::move(*payload));
    return v;
  }
  static Value none() { return variant(0); }
  static Value some(Value v) { return variant(1, std::move(v)); }
  static Value ok(std::optional<Value> v = std::nullopt) { return variant(0, std::move(v)); }
  static Value error(std::optional<Value> v = std::nullopt) { return variant(1, std::move(v)); }

  int64_t as_s64() const { return static_cast<int64_t>(bits); }
  float as_f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
  double as_f64() const { return std::bit_cast<double>(bits); }
  bool operator==(const Value&) const = default;
};

enum class CoreType : uint8_t { I32, I64, F32, F64 };

// A core value: its type and its bits (i32/f32 in the low 32 bits).
struct Flat {
  CoreType type = CoreType::I32;
  uint64_t bits = 0;
  bool operator==(const Flat&) const = default;
};

struct CoreSignature {
  std::vector<CoreType> params, results;
  bool operator==(const CoreSignature&) const = default;
};

// A guest's linear memory and its allocation function.
class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  // The current bytes; may move after any call into the guest (realloc included).
  virtual std::span<uint8_t> bytes() = 0;
  // cabi_realloc; a failure (trap or missing function) is an error.
  virtual Result<uint32_t> realloc(uint32_t old_ptr, uint32_t old_size, uint32_t align,
                                   uint32_t new_size) = 0;
};

// The handle table of one component instance: own and borrow handles of every resource type.
class HandleTable {
 public:
  struct Entry {
    const ResourceType* type = nullptr;
    uint32_t rep = 0;
    bool own = true;
    uint32_t lends = 0;  // borrows of this own handle lent out during a call
  };

  Result<uint32_t> add(Entry e);
  Result<Entry> get(uint32_t index, const ResourceType* type) const;
  Result<Entry> remove(uint32_t index, const ResourceType* type);
  size_t live() const { return live_; }

 private:
  std::vector<std::optional<Entry>> slots_{std::nullopt};  // index 0 is never handed out
  std::vector<uint32_t> free_;
  size_t live_ = 0;
};

// What one lift or lower needs besides the type: memory, realloc, encoding, handles.
struct CallContext {
  GuestMemory* memory = nullptr;
  StringEncoding encoding = StringEncoding::Utf8;
  HandleTable* handles = nullptr;
  // Borrow handles lowered into the guest for the current call; dropped when it returns.
  std::vector<uint32_t> lent;
  // Host memory spent on values lifted in this call; a guest cannot make the host hold more.
  uint64_t lifted = 0;
  uint64_t lift_limit = kMaxLiftBytes;
};

uint32_t alignment(const ValType& t);
uint32_t size_of(const ValType& t);
void flatten(const ValType& t, std::vector<CoreType>& out);

CoreSignature lift_signature(const FuncType& f);   // the core export a `canon lift` wraps
CoreSignature lower_signature(const FuncType& f);  // the core function a `canon lower` produces

Result<Value> load(CallContext& cx, uint32_t ptr, const ValType& t);
Status store(CallContext& cx, const Value& v, const ValType& t, uint32_t ptr);

// Host -> guest export: arguments to core parameters; core results to the result.
Result<std::vector<Flat>> lower_args(CallContext& cx, const FuncType& f, const std::vector<Value>& args);
Result<std::optional<Value>> lift_result(CallContext& cx, const FuncType& f, std::span<const Flat> results);

// Guest -> host import: core parameters to arguments; the result to core results (or the return area).
Result<std::vector<Value>> lift_args(CallContext& cx, const FuncType& f, std::span<const Flat> params);
Result<std::vector<Flat>> lower_result(CallContext& cx, const FuncType& f, const std::optional<Value>& result,
                                       std::span<const Flat> params);

}  // namespace pexa::wasm::component
