// The canonical ABI over a plain byte vector standing in for guest memory.
#include "component/canonical.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace pexa::wasm::component {
namespace {

using K = ValType::Kind;

ValTypePtr P(Prim p) { return ValType::of(p); }
// Builds a type by hand from its kind. A null entry in `ts` is a case without payload, as in
// `ResultOf(nullptr, Str())`; `labels` names fields, cases or flags, and for flags and enums it
// alone sets their number.
ValTypePtr T(K k, std::vector<ValTypePtr> ts, std::vector<std::string> labels = {}) {
  auto v = std::make_shared<ValType>();
  v->kind = k;
  v->types = std::move(ts);
  v->labels = std::move(labels);
  return v;
}
ValTypePtr Str() { return P(Prim::String); }
ValTypePtr ResultOf(ValTypePtr ok, ValTypePtr e) { return T(K::Result, {std::move(ok), std::move(e)}); }
// Names the parameters p0, p1 and so on; a null `result` makes a function without result.
FuncType Fn(std::vector<ValTypePtr> params, ValTypePtr result) {
  FuncType f;
  for (size_t i = 0; i < params.size(); ++i) f.params.emplace_back("p" + std::to_string(i), params[i]);
  f.result = std::move(result);
  return f;
}

// The mix of widths forces padding: the s32 is at 0, the strings at 4 and 12, two bools at 20 and
// 21, the u32 at 24 and the last bool at 28, so 29 bytes round up to 32.
ValTypePtr ExecResultT() {
  return T(K::Record, {P(Prim::S32), Str(), Str(), P(Prim::Bool), P(Prim::Bool), P(Prim::U32), P(Prim::Bool)},
           {"exit-code", "stdout", "stderr", "stdout-truncated", "stderr-truncated", "duration-ms",
            "killed-on-timeout"});
}

// A bump allocator over a vector; records the requests it saw.
class TestMemory : public GuestMemory {
 public:
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 16);
  // Allocations start above the fixed addresses 64, 256 and 512 that tests use for their own
  // stores, so the two do not overlap.
  uint32_t next = 1024;
  std::vector<std::pair<uint32_t, uint32_t>> requests;  // (align, size)
  // When set, realloc returns a pointer one past the aligned address, to play a guest allocator
  // that ignores the requested alignment.
  bool misalign = false;

  std::span<uint8_t> bytes() override { return mem; }
  // Ignores the old pointer and size: each call takes a fresh block and copies nothing from an
  // earlier one. `align` must not be zero, as it is a divisor.
  Result<uint32_t> realloc(uint32_t, uint32_t, uint32_t align, uint32_t size) override {
    requests.emplace_back(align, size);
    // Rounds up to a multiple of `align`: with next at 1030 and align 4, 1033 / 4 * 4 gives 1032.
    next = (next + align - 1) / align * align + (misalign ? 1 : 0);
    uint32_t p = next;
    next += size;
    if (next > mem.size()) return err("out of memory");
    return p;
  }
  // Copies through memcpy because `at` need not be aligned for a uint32_t. There is no bounds
  // check here, so callers must stay inside `mem`.
  uint32_t u32(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, mem.data() + at, 4);
    return v;
  }
  void put(uint32_t at, std::span<const uint8_t> b) { std::memcpy(mem.data() + at, b.data(), b.size()); }
  void put32(uint32_t at, uint32_t v) { std::memcpy(mem.data() + at, &v, 4); }
};

// One guest instance with its memory, handle table and call context. `cx` points at the sibling
// members, so a copied Ctx would still refer to the memory and handles of the first one. The limit
// and the lifted count keep their defaults.
struct Ctx {
  TestMemory m;
  HandleTable handles;
  CallContext cx;
  explicit Ctx(StringEncoding e = StringEncoding::Utf8) : cx{&m, e, &handles, {}} {}
};

// Expected sizes follow from alignment and padding. `result<string, string>` is a one-byte case
// index padded to 4 plus 8 bytes of pointer and length, so 12; flat it is 1 + 2 values. `tuple<u8,
// u16, u8>` places its fields at 0, 2 and 4 and rounds 5 up to 6. Nine flags need a second byte,
// and so does the index of an enum with 300 cases.
TEST(CanonicalLayout, NodeWorldTypes) {
  struct Case {
    const char* what;
    ValTypePtr t;
    uint32_t size, align;
    size_t flat;
  } cases[] = {
      {"result<string, string>", ResultOf(Str(), Str()), 12, 4, 3},
      {"result<tuple<u32, string>, string>", ResultOf(T(K::Tuple, {P(Prim::U32), Str()}), Str()), 16, 4, 4},
      {"exec-result", ExecResultT(), 32, 4, 9},
      {"result<exec-result, string>", ResultOf(ExecResultT(), Str()), 36, 4, 10},
      {"result<list<string>, string>", ResultOf(T(K::List, {Str()}), Str()), 12, 4, 3},
      {"option<string>", T(K::Option, {Str()}), 12, 4, 3},
      {"variant{u8, u64}", T(K::Variant, {P(Prim::U8), P(Prim::U64)}, {"a", "b"}), 16, 8, 2},
      {"flags x9", T(K::Flags, {}, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}), 2, 2, 1},
      {"enum x300", T(K::Enum, {}, std::vector<std::string>(300, "e")), 2, 2, 1},
      {"tuple<u8, u16, u8>", T(K::Tuple, {P(Prim::U8), P(Prim::U16), P(Prim::U8)}), 6, 2, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_of(*c.t), c.size) << c.what;
    EXPECT_EQ(alignment(*c.t), c.align) << c.what;
    // Declared inside the loop so that the count starts from zero for each type.
    std::vector<CoreType> flat;
    flatten(*c.t, flat);
    EXPECT_EQ(flat.size(), c.flat) << c.what;
  }
}

// A result of more than one flat value adds a trailing i32 return pointer to the lowered
// parameters. `request` counts 2 + 2 + 2 + 3 values for its arguments plus that pointer, so 10.
// Seventeen u64 exceed the 16 flat parameters and collapse into one i32, while the single f64
// result is still returned directly.
TEST(CanonicalLayout, NodeWorldSignatures) {
  using C = CoreType;
  auto headers = T(K::List, {T(K::Tuple, {Str(), Str()})});
  struct Case {
    const char* what;
    FuncType f;
    CoreSignature lower;
  } cases[] = {
      {"read", Fn({Str()}, ResultOf(Str(), Str())), {{C::I32, C::I32, C::I32}, {}}},
      {"write", Fn({Str(), Str()}, ResultOf(Str(), Str())), {{C::I32, C::I32, C::I32, C::I32, C::I32}, {}}},
      {"exists", Fn({Str()}, P(Prim::Bool)), {{C::I32, C::I32}, {C::I32}}},
      {"request",
       Fn({Str(), Str(), headers, T(K::Option, {Str()})},
          ResultOf(T(K::Tuple, {P(Prim::U32), Str()}), Str())),
       {std::vector<C>(10, C::I32), {}}},
      {"exec-run",
       Fn({T(K::List, {Str()}), Str(), P(Prim::U32), P(Prim::U32), P(Prim::U32)},
          ResultOf(ExecResultT(), Str())),
       {std::vector<C>(8, C::I32), {}}},
      {"seventeen u64", Fn(std::vector<ValTypePtr>(17, P(Prim::U64)), P(Prim::F64)), {{C::I32}, {C::F64}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_signature(c.f), c.lower) << c.what;
  // On the lift side the guest returns the pointer itself: a string result is two flat values, so
  // the core result is one i32 and no parameter is added.
  EXPECT_EQ(lift_signature(Fn({Str()}, Str())), (CoreSignature{{C::I32, C::I32}, {C::I32}}));
}

TEST(CanonicalValues, ExecResultKeepsFieldOrderInMemory) {
  Ctx c;
  // The u32 lies above the signed 32-bit range, so a load that sign-extended it would fail the
  // comparison at the end. The exit code needs the opposite: -15 must come back sign-extended to
  // 64 bits.
  Value v = Value::record({Value::s(-15), Value::string("out"), Value::string("err!"), Value::boolean(true),
                           Value::boolean(false), Value::u(4000000000u), Value::boolean(true)});
  ASSERT_TRUE(store(c.cx, v, *ExecResultT(), 64).ok());
  // Offsets are relative to 64. The two bools take 84 and 85, and the next u32 skips 86 and 87 to
  // reach a multiple of 4 at 88.
  EXPECT_EQ(static_cast<int32_t>(c.m.u32(64)), -15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&c.m.mem[c.m.u32(68)]), c.m.u32(72)), "out");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&c.m.mem[c.m.u32(76)]), c.m.u32(80)), "err!");
  EXPECT_EQ(c.m.mem[84], 1);
  EXPECT_EQ(c.m.mem[85], 0);
  EXPECT_EQ(c.m.u32(88), 4000000000u);
  EXPECT_EQ(c.m.mem[92], 1);
  auto back = load(c.cx, 64, *ExecResultT());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, v);
}

TEST(CanonicalValues, RoundTripThroughMemoryAndFlatValues) {
  // Covers payloads of different widths, a case without payload and one that needs two flat
  // values, all in the same variant.
  auto variant = T(K::Variant, {P(Prim::F32), P(Prim::U64), nullptr, Str()}, {"f", "big", "none", "s"});
  struct Case {
    const char* what;
    ValTypePtr t;
    Value v;
  } cases[] = {
      {"s8", P(Prim::S8), Value::s(-128)},
      {"u16", P(Prim::U16), Value::u(65535)},
      {"s64", P(Prim::S64), Value::s(-(int64_t{1} << 62))},
      {"f64", P(Prim::F64), Value::f64(-2.5)},
      {"char", P(Prim::Char), Value::u(0x1f600)},
      {"string", Str(), Value::string("grüße 😀")},
      {"list<list<u8>>", T(K::List, {T(K::List, {P(Prim::U8)})}),
       Value::list({Value::list({Value::u(1), Value::u(2)}), Value::list({})})},
      {"variant f32", variant, Value::variant(0, Value::f32(1.5f))},
      {"variant u64", variant, Value::variant(1, Value::u(0xfedcba9876543210ull))},
      {"variant none", variant, Value::variant(2)},
      {"variant string", variant, Value::variant(3, Value::string("x"))},
      {"option some", T(K::Option, {P(Prim::S32)}), Value::some(Value::s(-7))},
      {"result err", ResultOf(nullptr, Str()), Value::error(Value::string("no"))},
      {"result ok empty", ResultOf(nullptr, Str()), Value::ok()},
      {"flags", T(K::Flags, {}, {"a", "b", "c"}), Value::u(5)},
      {"list<record{u8, u64}>", T(K::List, {T(K::Record, {P(Prim::U8), P(Prim::U64)}, {"a", "b"})}),
       Value::list(
           {Value::record({Value::u(1), Value::u(~0ull)}), Value::record({Value::u(2), Value::u(3)})})},
      {"tuple<bool, f32, string, option<u16>>",
       T(K::Tuple, {P(Prim::Bool), P(Prim::F32), Str(), T(K::Option, {P(Prim::U16)})}),
       Value::list(
           {Value::boolean(true), Value::f32(-0.0f), Value::string("é"), Value::some(Value::u(65535))})},
      {"enum", T(K::Enum, {}, {"x", "y"}), Value::variant(1)},
  };
  for (const auto& c : cases) {
    Ctx mem_ctx;
    // Address 256 is a multiple of 8, the strictest alignment among these types, so a refusal
    // cannot come from the address.
    ASSERT_TRUE(store(mem_ctx.cx, c.v, *c.t, 256).ok()) << c.what;
    auto loaded = load(mem_ctx.cx, 256, *c.t);
    ASSERT_TRUE(loaded.ok()) << c.what << ": " << loaded.error();
    // Values compare by bits, so the sign of -0.0f counts, which a floating-point comparison would
    // miss.
    EXPECT_EQ(*loaded, c.v) << c.what;

    // Flat: as a parameter of a lowered import, lifted back by the callee.
    Ctx flat_ctx;
    FuncType f = Fn({c.t}, nullptr);
    auto flat = lower_args(flat_ctx.cx, f, {c.v});
    ASSERT_TRUE(flat.ok()) << c.what;
    // Must use the context that did the lowering: strings and lists are flattened to pointers into
    // its memory.
    auto args = lift_args(flat_ctx.cx, f, *flat);
    ASSERT_TRUE(args.ok()) << c.what << ": " << args.error();
    EXPECT_EQ(args->at(0), c.v) << c.what;
  }
}

// Cases share flat slots, so a slot takes a type wide enough for each of them: f32 joined with i64
// gives i64. The f32 payload travels as its IEEE bits, and 1.0f is 0x3f800000 with the upper half
// zero, not a number converted to an integer.
TEST(CanonicalValues, VariantJoinsPayloadTypes) {
  auto variant = T(K::Variant, {P(Prim::F32), P(Prim::U64)}, {"f", "big"});
  Ctx c;
  auto flat = lower_args(c.cx, Fn({variant}, nullptr), {Value::variant(0, Value::f32(1.0f))});
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat->size(), 2u);
  EXPECT_EQ((*flat)[1].type, CoreType::I64);
  EXPECT_EQ((*flat)[1].bits, 0x3f800000u);
}

TEST(CanonicalValues, SmallSignedIntegersAreSignExtendedWhenFlat) {
  Ctx c;
  auto flat = lower_args(c.cx, Fn({P(Prim::S8), P(Prim::S16), P(Prim::U8)}, nullptr),
                         {Value::s(-1), Value::s(-2), Value::u(255)});
  ASSERT_TRUE(flat.ok());
  // Sign extension stops at 32 bits, the width of the core i32: -1 gives 0xffffffff with the upper
  // half of `bits` clear.
  EXPECT_EQ((*flat)[0].bits, 0xffffffffu);
  EXPECT_EQ((*flat)[1].bits, 0xfffffffeu);
  EXPECT_EQ((*flat)[2].bits, 0xffu);
  // Lifting keeps only the type's width, whatever the upper bits.
  std::vector<Flat> in = {{CoreType::I32, 0x1ff}, {CoreType::I32, 0x18000}, {CoreType::I32, 0x1ff}};
  auto back = lift_args(c.cx, Fn({P(Prim::S8), P(Prim::S16), P(Prim::U8)}, nullptr), in);
  ASSERT_TRUE(back.ok());
  // 0x1ff is cut to 0xff, which is -1 as s8 but 255 as u8 below; 0x18000 is cut to 0x8000, the
  // lowest s16. The lifted signed values are extended to 64 bits, so as_s64 reads them directly.
  EXPECT_EQ(back->at(0).as_s64(), -1);
  EXPECT_EQ(back->at(1).as_s64(), -32768);
  EXPECT_EQ(back->at(2).bits, 255u);
}

TEST(CanonicalValues, ManyParametersGoThroughMemory) {
  Ctx c;
  FuncType f = Fn(std::vector<ValTypePtr>(9, Str()), nullptr);  // 18 flat values > 16
  std::vector<Value> args;
  // Lengths run from 0 to 8, so the empty string is covered too.
  for (int i = 0; i < 9; ++i) args.push_back(Value::string(std::string(i, 'a')));
  auto flat = lower_args(c.cx, f, args);
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat->size(), 1u);
  // Nine strings of 8 bytes each make a 72-byte tuple aligned to 4. Its block is requested before
  // those for the string contents, and its address becomes the only core parameter.
  EXPECT_EQ(c.m.requests[0], (std::pair<uint32_t, uint32_t>{4, 72}));  // the argument tuple first
  auto back = lift_args(c.cx, f, *flat);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, args);
}

TEST(CanonicalValues, ResultsBeyondOneFlatValueUseTheReturnArea) {
  Ctx c;
  FuncType f = Fn({}, ResultOf(Str(), Str()));
  std::vector<Flat> params = {{CoreType::I32, 512}};  // the guest's return pointer
  auto out = lower_result(c.cx, f, Value::error(Value::string("bad")), params);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  // The 12-byte result starts at 512 with the case index, 1 for error; the string pointer follows
  // at 516 and its length at 520.
  EXPECT_EQ(c.m.mem[512], 1);
  EXPECT_EQ(c.m.u32(520), 3u);
  // The same single i32 now plays the core result of an export, which returns the address of its
  // result area.
  auto lifted = lift_result(c.cx, f, params);
  ASSERT_TRUE(lifted.ok());
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**lifted, Value::error(Value::string("bad")));
}

// The length counts units of the encoding. The text takes 1 + 2 + 3 + 4 = 10 bytes in UTF-8 but 5
// code units in UTF-16, where the emoji is a surrogate pair. With latin1+utf16 the euro sign does
// not fit Latin-1, so the whole string switches to UTF-16 and bit 31 of the length marks that.
TEST(CanonicalStrings, EncodingsAndValidation) {
  const std::string text = "aé€😀";
  struct Case {
    StringEncoding enc;
    std::vector<uint8_t> bytes;
    uint32_t len;
  } cases[] = {
      {StringEncoding::Utf8, {'a', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}, 10},
      {StringEncoding::Utf16, {'a', 0, 0xe9, 0, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde}, 5},
      {StringEncoding::Latin1Utf16, {'a', 0, 0xe9, 0, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde}, 5u | (1u << 31)},
  };
  for (const auto& c : cases) {
    Ctx x(c.enc);
    auto flat = lower_args(x.cx, Fn({Str()}, nullptr), {Value::string(text)});
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ((*flat)[1].bits, c.len);
    EXPECT_EQ(std::vector<uint8_t>(x.m.mem.begin() + (*flat)[0].bits,
                                   x.m.mem.begin() + (*flat)[0].bits + c.bytes.size()),
              c.bytes);
    auto back = lift_args(x.cx, Fn({Str()}, nullptr), *flat);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->at(0).str, text);
  }
  // latin1+utf16 keeps Latin-1 text in one byte per character.
  Ctx l(StringEncoding::Latin1Utf16);
  auto flat = lower_args(l.cx, Fn({Str()}, nullptr), {Value::string("café")});
  ASSERT_TRUE(flat.ok());
  // Bit 31 stays clear for Latin-1, so the length is the plain character count, and é is the
  // single byte 0xe9.
  EXPECT_EQ((*flat)[1].bits, 4u);
  EXPECT_EQ(l.m.mem[(*flat)[0].bits + 3], 0xe9);

  // Malformed text must fail to lift instead of being repaired. The bytes 0xc0 0x80 spell U+0000
  // in two bytes where one is enough, and 0xed 0xa0 0x80 spells the surrogate U+D800.
  struct Bad {
    const char* what;
    StringEncoding enc;
    std::vector<uint8_t> bytes;
    uint32_t len;
  } bad[] = {
      {"overlong utf8", StringEncoding::Utf8, {0xc0, 0x80}, 2},
      {"utf8 surrogate", StringEncoding::Utf8, {0xed, 0xa0, 0x80}, 3},
      {"truncated utf8", StringEncoding::Utf8, {'a', 0xe2, 0x82}, 3},
      {"lone high surrogate", StringEncoding::Utf16, {0x3d, 0xd8, 'a', 0}, 2},
      {"lone low surrogate", StringEncoding::Utf16, {0x00, 0xde}, 1},
      {"tagged utf16 surrogate", StringEncoding::Latin1Utf16, {0x00, 0xdc}, 1u | (1u << 31)},
  };
  for (const auto& b : bad) {
    Ctx x(b.enc);
    // Written straight into memory, because lowering a host string could not produce these bytes
    // as given. The address is even, so the UTF-16 cases fail on their content and not on
    // alignment.
    x.m.put(2048, b.bytes);
    std::vector<Flat> flat = {{CoreType::I32, 2048}, {CoreType::I32, b.len}};
    EXPECT_FALSE(lift_args(x.cx, Fn({Str()}, nullptr), flat).ok()) << b.what;
  }
}

// Each entry breaks one rule. 65530 + 10 passes the 65536-byte memory; 16 + 0xffffffff would wrap
// to 15 in 32-bit arithmetic and look in range; 1000 u32 from 65000 need 4000 bytes. A list at
// address 2 fits but is not aligned to 4, an option has no case 2, and 0xd800 is a surrogate, not
// a char.
TEST(CanonicalValues, GuestMistakesTrap) {
  auto list = T(K::List, {P(Prim::U32)});
  struct Case {
    const char* what;
    ValTypePtr t;
    std::vector<Flat> flat;
  } cases[] = {
      {"string past the end", Str(), {{CoreType::I32, 65530}, {CoreType::I32, 10}}},
      {"string length wraps", Str(), {{CoreType::I32, 16}, {CoreType::I32, 0xffffffff}}},
      {"list past the end", list, {{CoreType::I32, 65000}, {CoreType::I32, 1000}}},
      {"misaligned list", list, {{CoreType::I32, 2}, {CoreType::I32, 1}}},
      {"bad case", T(K::Option, {P(Prim::U32)}), {{CoreType::I32, 2}, {CoreType::I32, 0}}},
      {"bad char", P(Prim::Char), {{CoreType::I32, 0xd800}}},
      {"too few values", Str(), {{CoreType::I32, 0}}},
      {"unknown handle", T(K::Borrow, {}), {{CoreType::I32, 7}}},
  };
  for (const auto& c : cases) {
    Ctx x;
    EXPECT_FALSE(lift_args(x.cx, Fn({c.t}, nullptr), c.flat).ok()) << c.what;
  }
  Ctx x;
  x.m.misalign = true;
  // The allocator answers 1025 for a list that needs alignment 4, so lowering has to check the
  // pointer it gets back from the guest.
  EXPECT_FALSE(lower_args(x.cx, Fn({list}, nullptr), {Value::list({Value::u(1)})}).ok());
  // A return area the guest placed out of bounds.
  Ctx y;
  std::vector<Flat> ret = {{CoreType::I32, 0xfffffff0}};
  // 0xfffffff0 is a multiple of 4, so only the bounds check can refuse it.
  EXPECT_FALSE(lower_result(y.cx, Fn({}, ResultOf(Str(), Str())), Value::ok(Value::string("x")), ret).ok());
  // A host value that does not fit its type is refused instead of being written.
  Ctx z;
  // Case 1 of an option needs a payload, and this value carries none.
  EXPECT_FALSE(lower_args(z.cx, Fn({T(K::Option, {Str()})}, nullptr), {Value::variant(1)}).ok());
}

TEST(CanonicalValues, LiftedSizeIsBounded) {
  Ctx x;
  x.cx.lift_limit = 1000;
  auto list = T(K::List, {P(Prim::U8)});
  // 60000 bytes from address 0 lie inside the memory, so the bounds check passes and only the lift
  // limit of 1000 can stop the call. The error text is checked to make sure of that.
  std::vector<Flat> flat = {{CoreType::I32, 0}, {CoreType::I32, 60000}};
  auto r = lift_args(x.cx, Fn({list}, nullptr), flat);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("limit"), std::string::npos);
}

TEST(CanonicalHandles, OwnMovesBorrowStays) {
  auto res = std::make_shared<ResourceType>();
  res->name = "descriptor";
  auto other = std::make_shared<ResourceType>();
  other->name = "input-stream";
  auto own = std::make_shared<ValType>();
  own->kind = K::Own;
  own->resource = res;
  // Copied from `own` so that both types name the same resource and differ only in kind.
  auto borrow = std::make_shared<ValType>(*own);
  borrow->kind = K::Borrow;

  Ctx c;
  // Host gives the guest an own handle (as a result).
  auto flat = lower_result(c.cx, Fn({}, own), Value::u(42), {});
  ASSERT_TRUE(flat.ok());
  // The guest sees a table index, not the representation 42; the calls below pass this same index
  // back.
  uint32_t idx = static_cast<uint32_t>((*flat)[0].bits);
  EXPECT_NE(idx, 0u);
  // The guest lends it: the table keeps it.
  auto b = lift_args(c.cx, Fn({borrow}, nullptr), *flat);
  ASSERT_TRUE(b.ok());
  // Lifting turns the index back into the representation the host supplied.
  EXPECT_EQ(b->at(0).bits, 42u);
  EXPECT_EQ(c.handles.live(), 1u);
  // Another resource type is refused.
  EXPECT_FALSE(c.handles.get(idx, other.get()).ok());
  // The guest gives it back: the handle leaves the table.
  auto o = lift_args(c.cx, Fn({own}, nullptr), *flat);
  ASSERT_TRUE(o.ok());
  // Lifting an own handle removes it from the table, which is why the repeated call below finds
  // nothing under the index.
  EXPECT_EQ(c.handles.live(), 0u);
  EXPECT_FALSE(lift_args(c.cx, Fn({own}, nullptr), *flat).ok());  // used twice

  // A borrow of a resource the guest defines itself is passed as its representation.
  auto mine = std::make_shared<ResourceType>();
  mine->defined = true;
  auto borrow_mine = std::make_shared<ValType>(*borrow);
  borrow_mine->resource = mine;
  auto rep = lower_args(c.cx, Fn({borrow_mine}, nullptr), {Value::u(77)});
  ASSERT_TRUE(rep.ok());
  // The value 77 passes through unchanged and no handle is added, unlike a resource that the guest
  // does not define.
  EXPECT_EQ((*rep)[0].bits, 77u);
  EXPECT_EQ(c.handles.live(), 0u);
}

}  // namespace
}  // namespace pexa::wasm::component
