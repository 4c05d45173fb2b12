/*
 * Converts typed values between their host form and the guest's core values and linear memory, in
 * both directions. alignment, size_of and flatten fix the shape of a type, and the transfer
 * functions must follow the same shape or reads and writes would miss each other. lift_flat and
 * lower_flat walk core values and switch to load and store for list elements, while load and store
 * hand lists back to the flat pair. CallContext carries the memory, string encoding, handle table
 * and running lift total through the recursion. The first error ends a conversion and is returned
 * as a Result or Status.
 */
#include "component/canonical.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace pexa::wasm::component {

namespace {

using K = ValType::Kind;

// Rounds x up to a multiple of a, which must not be zero: align_to(5, 4) is 8 / 4 * 4 = 8, and an
// already aligned 8 gives 11 / 4 * 4 = 8.
uint32_t align_to(uint32_t x, uint32_t a) { return (x + a - 1) / a * a; }

// Discriminant size of a variant with n cases.
uint32_t disc_size(size_t n) { return n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4; }
// Flags take one bit per label, so 9 labels need 2 bytes. An empty label set still takes 1 byte.
uint32_t flags_size(size_t n) { return n <= 8 ? 1 : n <= 16 ? 2 : 4; }

// The cases of option/result/enum seen as a variant.
struct Cases {
  size_t count = 0;
  // Parallel to the case numbers, so payloads[i] exists for each i below count. The pointers
  // borrow from the ValType, which must outlive this struct.
  std::vector<const ValType*> payloads;  // null: none
};

// Gives the four variant-like kinds one shape, so that layout, flattening and transfer share one
// code path. Other kinds yield count 0.
Cases cases_of(const ValType& t) {
  Cases c;
  switch (t.kind) {
    case K::Variant:
      c.count = t.types.size();
      // A null entry in types means a case without payload, and it is kept so the indices still
      // match the case numbers.
      for (const auto& p : t.types) c.payloads.push_back(p.get());
      break;
    case K::Enum:
      c.count = t.labels.size();
      c.payloads.assign(c.count, nullptr);
      break;
    case K::Option:
      c.count = 2;
      // Case 0 is none and case 1 is some, so a host option value must number its cases the same
      // way.
      c.payloads = {nullptr, t.types[0].get()};
      break;
    case K::Result:
      c.count = 2;
      c.payloads = {t.types[0].get(), t.types[1].get()};
      break;
    default:
      break;
  }
  return c;
}

// Field types of a record, tuple or fixed-length list, in layout order.
std::vector<const ValType*> field_types(const ValType& t) {
  // The one element type is repeated fixed_len times, so a fixed list is laid out exactly like a
  // tuple of equal fields.
  if (t.kind == K::FixedList) return std::vector<const ValType*>(t.fixed_len, t.types[0].get());
  std::vector<const ValType*> ts;
  for (const auto& f : t.types) ts.push_back(f.get());
  return ts;
}

// Starts at 1 so that a variant without payloads adds no padding after its discriminant.
uint32_t max_case_alignment(const Cases& c) {
  uint32_t a = 1;
  for (auto* p : c.payloads)
    if (p) a = std::max(a, alignment(*p));
  return a;
}

// Picks a core type wide enough for two cases that share a slot. I32 with F32 stays 32 bits wide;
// other unequal pairs, such as F32 with F64, become I64 and carry the raw bits.
CoreType join(CoreType a, CoreType b) {
  if (a == b) return a;
  if ((a == CoreType::I32 && b == CoreType::F32) || (a == CoreType::F32 && b == CoreType::I32))
    return CoreType::I32;
  return CoreType::I64;
}

Err<std::string> trap(const std::string& what) { return err(what); }

// ---- memory access ----
class Mem {
 public:
  explicit Mem(CallContext& cx) : cx_(cx) {}

  // Bounds-checks a range and returns a view of it. The bytes are fetched anew on each call,
  // because a guest realloc may grow the memory; do not keep a span across alloc.
  Result<std::span<uint8_t>> at(uint64_t ptr, uint64_t len) {
    if (!cx_.memory) return trap("canonical option `memory` is missing");
    auto b = cx_.memory->bytes();
    // The subtraction runs only once ptr is known to be within the size, so it cannot wrap. With
    // 65536 bytes, ptr 65532 and len 8 fail as 8 > 4, while an empty range right at the end
    // passes.
    if (ptr > b.size() || len > b.size() - ptr) return trap("out-of-bounds memory access");
    return b.subspan(ptr, len);
  }

  // Assembles n bytes, at most 8, in little-endian order: bytes 34 12 (hex) give 0x1234. Bytes
  // beyond n stay zero, so sign extension is left to lift_int.
  Result<uint64_t> load_int(uint32_t ptr, uint32_t n) {
    auto s = at(ptr, n);
    if (!s) return err(s.error());
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>((*s)[i]) << (8 * i);
    return v;
  }

  // Writes the low n bytes of v and drops the rest, which is what lets lower_int hand over values
  // widened to 32 bits.
  Status store_int(uint32_t ptr, uint32_t n, uint64_t v) {
    auto s = at(ptr, n);
    if (!s) return err(s.error());
    for (uint32_t i = 0; i < n; ++i) (*s)[i] = static_cast<uint8_t>(v >> (8 * i));
    return {};
  }

  // Asks the guest for a new block by calling realloc with old pointer 0 and old size 0. The
  // returned pointer comes from guest code, so its alignment and the full range are checked before
  // it is used.
  Result<uint32_t> alloc(uint32_t align, uint64_t size) {
    if (!cx_.memory) return trap("canonical option `memory` is missing");
    // Must come before the cast below, which would otherwise cut the size to its low 32 bits.
    if (size > 0xffffffffu) return trap("allocation larger than 4 GiB");
    auto p = cx_.memory->realloc(0, 0, align, static_cast<uint32_t>(size));
    if (!p) return err(p.error());
    if (*p % align) return trap("realloc returned a misaligned pointer");
    auto chk = at(*p, size);
    if (!chk) return trap("realloc returned a pointer out of bounds");
    return *p;
  }

 private:
  CallContext& cx_;
};

// ---- strings ----
// Decodes valid UTF-8 into code points.
std::vector<uint32_t> code_points(std::string_view s) {
  // The input must already be valid UTF-8: continuation bytes are read without a length check.
  // store_string_into validates before it calls this.
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    // n is the number of continuation bytes, read from the leading bits. For e2 82 ac, n is 2 and
    // cp goes from 0x02 to 0x82 to 0x20ac.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : 3;
    uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

// Set in the length of a Latin1Utf16 string to say that the data is UTF-16 and the remaining bits
// count code units.
constexpr uint32_t kUtf16Tag = 1u << 31;
// Keeps byte lengths below bit 31, so a stored length cannot be mistaken for one that carries
// kUtf16Tag.
constexpr uint32_t kMaxStringBytes = (1u << 31) - 1;

// Decodes little-endian code units and traps on lone surrogates, which have no valid UTF-8 form.
// An odd trailing byte would be ignored, but the callers pass twice the unit count.
Result<std::string> utf16_to_utf8(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = b[2 * i] | (b[2 * i + 1] << 8);
    if (u >= 0xd800 && u < 0xdc00) {
      if (i + 1 >= n) return trap("unpaired surrogate in UTF-16 string");
      uint32_t l = b[2 * i + 2] | (b[2 * i + 3] << 8);
      if (l < 0xdc00 || l >= 0xe000) return trap("unpaired surrogate in UTF-16 string");
      // Each half carries 10 bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The
      // extra increment of i then steps over the low half.
      u = 0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00);
      ++i;
    } else if (u >= 0xdc00 && u < 0xe000) {
      return trap("unpaired surrogate in UTF-16 string");
    }
    utf8::append(out, u);
  }
  return out;
}

// Adds to a total that is kept in the context, so many small values count against lift_limit just
// as one large value does. Call it before the matching host allocation.
Status charge(CallContext& cx, uint64_t bytes) {
  cx.lifted += bytes;
  if (cx.lifted > cx.lift_limit) return trap("values lifted from the guest exceed the host's limit");
  return {};
}

Result<std::string> load_string_from(CallContext& cx, uint32_t ptr, uint32_t tagged_len) {
  Mem m(cx);
  // The factor 3 is the worst growth into UTF-8: one UTF-16 unit such as 0x20ac becomes three
  // bytes, and a Latin-1 byte at most two. The tag bit is masked off because it is not part of the
  // length.
  auto charged = charge(cx, uint64_t{tagged_len & ~(1u << 31)} * 3);
  if (!charged) return err(charged.error());
  switch (cx.encoding) {
    case StringEncoding::Utf8: {
      auto s = m.at(ptr, tagged_len);
      if (!s) return err(s.error());
      std::string out(reinterpret_cast<const char*>(s->data()), s->size());
      // The rest of the code treats host strings as UTF-8, so the copied bytes are checked here.
      if (!utf8::valid(out)) return trap("invalid UTF-8 in string");
      return out;
    }
    case StringEncoding::Utf16: {
      if (ptr % 2) return trap("misaligned UTF-16 string");
      auto s = m.at(ptr, uint64_t{tagged_len} * 2);
      if (!s) return err(s.error());
      return utf16_to_utf8(*s);
    }
    case StringEncoding::Latin1Utf16: {
      if (tagged_len & kUtf16Tag) {
        if (ptr % 2) return trap("misaligned UTF-16 string");
        auto s = m.at(ptr, uint64_t{tagged_len & ~kUtf16Tag} * 2);
        if (!s) return err(s.error());
        return utf16_to_utf8(*s);
      }
      auto s = m.at(ptr, tagged_len);
      if (!s) return err(s.error());
      std::string out;
      out.reserve(s->size());
      // Each Latin-1 byte is its own code point, so 0xe9 is appended as the two bytes c3 a9.
      for (uint8_t c : *s) utf8::append(out, c);
      return out;
    }
  }
  return trap("bad string encoding");
}

// Writes a string into fresh guest memory; returns (ptr, tagged length).
Result<std::pair<uint32_t, uint32_t>> store_string_into(CallContext& cx, const std::string& s) {
  Mem m(cx);
  if (!utf8::valid(s)) return trap("host string is not valid UTF-8");
  auto encode16 = [&](const std::vector<uint32_t>& cps) {
    std::vector<uint8_t> b;
    b.reserve(cps.size() * 2);
    auto put = [&](uint32_t u) {
      b.push_back(static_cast<uint8_t>(u));
      b.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (uint32_t cp : cps) {
      if (cp >= 0x10000) {
        // Splits a code point above 0xffff into a surrogate pair: 0x1f600 leaves 0xf600, whose
        // upper and lower ten bits 0x3d and 0x200 give d83d and de00.
        cp -= 0x10000;
        put(0xd800 + (cp >> 10));
        put(0xdc00 + (cp & 0x3ff));
      } else {
        put(cp);
      }
    }
    return b;
  };
  auto write = [&](std::span<const uint8_t> b, uint32_t align) -> Result<uint32_t> {
    if (b.size() > kMaxStringBytes) return trap("string too long");
    auto p = m.alloc(align, b.size());
    if (!p) return err(p.error());
    // The view is taken after alloc, since the allocation may have changed the guest memory.
    auto dst = m.at(*p, b.size());
    if (!dst) return err(dst.error());
    if (!b.empty()) std::memcpy(dst->data(), b.data(), b.size());
    return *p;
  };
  switch (cx.encoding) {
    case StringEncoding::Utf8: {
      auto p = write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, 1);
      if (!p) return err(p.error());
      // The second member is in the encoding's own units: bytes for UTF-8 and Latin-1, 16-bit code
      // units for UTF-16.
      return std::pair{*p, static_cast<uint32_t>(s.size())};
    }
    case StringEncoding::Utf16: {
      auto b = encode16(code_points(s));
      auto p = write(b, 2);
      if (!p) return err(p.error());
      return std::pair{*p, static_cast<uint32_t>(b.size() / 2)};
    }
    case StringEncoding::Latin1Utf16: {
      auto cps = code_points(s);
      bool latin1 = true;
      // One code point of 0x100 or more is enough to switch the whole string to UTF-16. An empty
      // string counts as Latin-1.
      for (uint32_t cp : cps) latin1 = latin1 && cp < 0x100;
      if (latin1) {
        std::vector<uint8_t> b(cps.begin(), cps.end());
        auto p = write(b, 2);
        if (!p) return err(p.error());
        return std::pair{*p, static_cast<uint32_t>(b.size())};
      }
      auto b = encode16(cps);
      auto p = write(b, 2);
      if (!p) return err(p.error());
      return std::pair{*p, static_cast<uint32_t>(b.size() / 2) | kUtf16Tag};
    }
  }
  return trap("bad string encoding");
}

// ---- flat values ----
class FlatReader {
 public:
  // Borrows the values, so the vector or span behind v must outlive the reader.
  explicit FlatReader(std::span<const Flat> v) : v_(v) {}
  // Reads the next value, which the joined flattening may have widened; `want` decides the bits kept.
  Result<uint64_t> next(CoreType want) {
    if (i_ >= v_.size()) return trap("too few core values");
    uint64_t b = v_[i_++].bits;
    // Drops the upper half for 32-bit types, so a u32 or f32 payload reads back correctly from a
    // slot that was joined to I64.
    return (want == CoreType::I32 || want == CoreType::F32) ? (b & 0xffffffffu) : b;
  }
  // Moves on without a bounds check; a position past the end shows up as a trap at the following
  // next.
  void skip(size_t n) { i_ += n; }
  size_t pos() const { return i_; }

 private:
  std::span<const Flat> v_;
  size_t i_ = 0;
};

Result<Value> lift_flat(CallContext& cx, FlatReader& r, const ValType& t);
Status lower_flat(CallContext& cx, const Value& v, const ValType& t, std::vector<Flat>& out);

Result<Value> lift_handle(CallContext& cx, uint32_t index, const ValType& t) {
  if (!cx.handles) return trap("resource handle without a handle table");
  if (t.kind == K::Own) {
    // Lifting an own handle takes it out of the guest's table, so the guest can no longer use that
    // index. A borrow only looks the entry up and leaves it in place. Both give the host the
    // representation.
    auto e = cx.handles->remove(index, t.resource.get());
    if (!e) return err(e.error());
    return Value::u(e->rep);
  }
  auto e = cx.handles->get(index, t.resource.get());
  if (!e) return err(e.error());
  return Value::u(e->rep);
}

Result<uint32_t> lower_handle(CallContext& cx, const Value& v, const ValType& t) {
  if (!cx.handles) return trap("resource handle without a handle table");
  if (v.bits > 0xffffffffu) return trap("resource representation out of range");
  // A borrow of a resource the receiving component defines itself arrives as its representation.
  if (t.kind == K::Borrow && t.resource && t.resource->defined) return static_cast<uint32_t>(v.bits);
  auto idx = cx.handles->add({t.resource.get(), static_cast<uint32_t>(v.bits), t.kind == K::Own, 0});
  if (!idx) return err(idx.error());
  // Borrow handles added to the table are noted in cx.lent, so the call's owner can find them
  // again. Own handles pass to the receiver and are not listed.
  if (t.kind == K::Borrow) cx.lent.push_back(*idx);
  return *idx;
}

// Narrows raw bits to the type's range, discarding whatever lies above its width: 0x1ff as u8
// becomes 255, and 0xff as s8 becomes -1. Char is the one case that can fail.
Result<Value> lift_int(uint64_t raw, Prim p) {
  switch (p) {
    case Prim::Bool:
      return Value::boolean(raw != 0);
    case Prim::S8:
      return Value::s(static_cast<int8_t>(raw));
    case Prim::U8:
      return Value::u(static_cast<uint8_t>(raw));
    case Prim::S16:
      return Value::s(static_cast<int16_t>(raw));
    case Prim::U16:
      return Value::u(static_cast<uint16_t>(raw));
    case Prim::S32:
      return Value::s(static_cast<int32_t>(raw));
    case Prim::U32:
      return Value::u(static_cast<uint32_t>(raw));
    case Prim::Char: {
      uint32_t c = static_cast<uint32_t>(raw);
      if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return trap("invalid char code point");
      return Value::u(c);
    }
    case Prim::F32:
      return Value::u(static_cast<uint32_t>(raw));
    default:
      return Value::u(raw);
  }
}

// The counterpart of lift_int, serving both core values and memory. An s8 of -1 becomes 0xffffffff
// in a core value, and a 1-byte store of the same result writes 0xff.
Result<uint64_t> lower_int(const Value& v, Prim p) {
  switch (p) {
    case Prim::Bool:
      return uint64_t{v.bits != 0};
    // Signed values are sign-extended to 32 bits; memory stores keep only the low bytes anyway.
    case Prim::S8:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v.bits)));
    case Prim::U8:
      return v.bits & 0xff;
    case Prim::S16:
      return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v.bits)));
    case Prim::U16:
      return v.bits & 0xffff;
    case Prim::S32:
    case Prim::U32:
    case Prim::F32:
      return v.bits & 0xffffffffu;
    case Prim::Char:
      // A surrogate or a number above 0x10ffff is refused rather than cut down, since it would
      // reach the guest as an invalid char.
      if (v.bits > 0x10ffff || (v.bits >= 0xd800 && v.bits < 0xe000)) return trap("invalid char code point");
      return v.bits;
    default:
      return v.bits;
  }
}

uint32_t prim_size(Prim p) {
  switch (p) {
    case Prim::Bool:
    case Prim::S8:
    case Prim::U8:
      return 1;
    case Prim::S16:
    case Prim::U16:
      return 2;
    case Prim::S64:
    case Prim::U64:
    case Prim::F64:
      return 8;
    // A string is stored as a 4-byte pointer and a 4-byte length. That is why alignment treats it
    // apart: it is 8 bytes long but aligned to 4.
    case Prim::String:
      return 8;
    default:
      return 4;
  }
}

// Strings need two core values, so callers handle them before coming here.
CoreType prim_flat(Prim p) {
  switch (p) {
    case Prim::S64:
    case Prim::U64:
      return CoreType::I64;
    case Prim::F32:
      return CoreType::F32;
    case Prim::F64:
      return CoreType::F64;
    default:
      return CoreType::I32;
  }
}

// Consumes exactly as many core values as flatten produces for t, which keeps the reader in step
// for the next field.
Result<Value> lift_flat(CallContext& cx, FlatReader& r, const ValType& t) {
  switch (t.kind) {
    case K::Prim: {
      if (t.prim == Prim::String) {
        auto p = r.next(CoreType::I32);
        auto n = r.next(CoreType::I32);
        if (!p || !n) return trap("too few core values");
        auto s = load_string_from(cx, static_cast<uint32_t>(*p), static_cast<uint32_t>(*n));
        if (!s) return err(s.error());
        return Value::string(std::move(*s));
      }
      auto raw = r.next(prim_flat(t.prim));
      if (!raw) return err(raw.error());
      return lift_int(*raw, t.prim);
    }
    case K::List: {
      auto p = r.next(CoreType::I32);
      auto n = r.next(CoreType::I32);
      if (!p || !n) return trap("too few core values");
      Value list;
      uint32_t es = size_of(*t.types[0]);
      uint32_t ea = alignment(*t.types[0]);
      if (*p % ea) return trap("misaligned list");
      Mem m(cx);
      // Covers the whole array with a 64-bit product, so a large count cannot wrap. Together with
      // the charge below it must precede reserve, because the count comes from the guest; when es
      // is 0 the range check alone does not limit it.
      auto span = m.at(*p, *n * uint64_t{es});
      if (!span) return err(span.error());
      auto charged = charge(cx, *n * t.types[0]->weight * sizeof(Value));
      if (!charged) return err(charged.error());
      list.items.reserve(*n);
      for (uint32_t i = 0; i < *n; ++i) {
        // Elements live in memory even when the list itself came as core values. size_of is a
        // multiple of the alignment, so an aligned start keeps each element aligned.
        auto e = load(cx, static_cast<uint32_t>(*p + i * es), *t.types[0]);
        if (!e) return err(e.error());
        list.items.push_back(std::move(*e));
      }
      return list;
    }
    case K::FixedList: {
      Value list;
      for (uint32_t i = 0; i < t.fixed_len; ++i) {
        auto e = lift_flat(cx, r, *t.types[0]);
        if (!e) return err(e.error());
        list.items.push_back(std::move(*e));
      }
      return list;
    }
    case K::Record:
    case K::Tuple: {
      Value rec;
      for (const auto& ft : t.types) {
        auto e = lift_flat(cx, r, *ft);
        if (!e) return err(e.error());
        rec.items.push_back(std::move(*e));
      }
      return rec;
    }
    case K::Flags: {
      auto raw = r.next(CoreType::I32);
      if (!raw) return err(raw.error());
      // Clears bits without a label: 3 labels give mask 7. Shifting a 32-bit 1 by 32 is undefined,
      // hence the separate branch.
      uint64_t mask = t.labels.size() >= 32 ? 0xffffffffu : ((1u << t.labels.size()) - 1);
      return Value::u(*raw & mask);
    }
    case K::Own:
    case K::Borrow: {
      auto raw = r.next(CoreType::I32);
      if (!raw) return err(raw.error());
      return lift_handle(cx, static_cast<uint32_t>(*raw), t);
    }
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      std::vector<CoreType> flat;
      flatten(t, flat);
      auto c = r.next(CoreType::I32);
      if (!c) return err(c.error());
      Cases cs = cases_of(t);
      // Must precede the payload lookup, which indexes by the guest's number.
      if (*c >= cs.count) return trap("variant case index out of range");
      size_t start = r.pos();
      Value v = Value::variant(static_cast<uint32_t>(*c));
      if (const ValType* p = cs.payloads[*c]) {
        auto e = lift_flat(cx, r, *p);
        if (!e) return err(e.error());
        v.items.push_back(std::move(*e));
      }
      // Passes over slots that only larger cases use. With cases u32 and string, flat has 3
      // entries; the u32 case reads one payload slot, so 3 - 1 - 1 = 1 is skipped.
      r.skip(flat.size() - 1 - (r.pos() - start));
      return v;
    }
    default:
      return trap("type not supported by the canonical ABI: " + to_string(t));
  }
}

// Appends the core values of v to out. On failure out may already hold some of them, so callers
// drop it along with the error.
Status lower_flat(CallContext& cx, const Value& v, const ValType& t, std::vector<Flat>& out) {
  switch (t.kind) {
    case K::Prim: {
      if (t.prim == Prim::String) {
        auto s = store_string_into(cx, v.str);
        if (!s) return err(s.error());
        out.push_back({CoreType::I32, s->first});
        out.push_back({CoreType::I32, s->second});
        return {};
      }
      auto raw = lower_int(v, t.prim);
      if (!raw) return err(raw.error());
      out.push_back({prim_flat(t.prim), *raw});
      return {};
    }
    case K::List: {
      uint32_t es = size_of(*t.types[0]);
      uint32_t ea = alignment(*t.types[0]);
      uint64_t bytes = uint64_t{es} * v.items.size();
      // The byte count must fit the guest's 32-bit address space. With es of at least 1 this also
      // keeps the item count within 32 bits.
      if (bytes > 0xffffffffu) return trap("list too long");
      Mem m(cx);
      auto p = m.alloc(ea, bytes);
      if (!p) return err(p.error());
      for (size_t i = 0; i < v.items.size(); ++i) {
        // Storing an element can itself allocate, for example for a string. Only the numeric
        // address is kept across the loop, and store looks up the memory anew.
        auto st = store(cx, v.items[i], *t.types[0], static_cast<uint32_t>(*p + i * es));
        if (!st) return st;
      }
      out.push_back({CoreType::I32, *p});
      out.push_back({CoreType::I32, v.items.size()});
      return {};
    }
    case K::FixedList:
    case K::Record:
    case K::Tuple: {
      size_t n = t.kind == K::FixedList ? t.fixed_len : t.types.size();
      // Checked up front because the loop indexes items by the type's field count.
      if (v.items.size() != n)
        return trap("host value has " + std::to_string(v.items.size()) + " fields where " + to_string(t) +
                    " has " + std::to_string(n));
      for (size_t i = 0; i < n; ++i) {
        auto st = lower_flat(cx, v.items[i], t.kind == K::FixedList ? *t.types[0] : *t.types[i], out);
        if (!st) return st;
      }
      return {};
    }
    case K::Flags:
      out.push_back({CoreType::I32, v.bits & 0xffffffffu});
      return {};
    case K::Own:
    case K::Borrow: {
      auto idx = lower_handle(cx, v, t);
      if (!idx) return err(idx.error());
      out.push_back({CoreType::I32, *idx});
      return {};
    }
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      std::vector<CoreType> flat;
      flatten(t, flat);
      Cases cs = cases_of(t);
      if (v.bits >= cs.count)
        return trap("host value names case " + std::to_string(v.bits) + " of " + to_string(t));
      const ValType* p = cs.payloads[v.bits];
      // A case with a payload needs exactly one item and a case without needs none; both
      // mismatches trap before anything is written.
      if ((p != nullptr) != (v.items.size() == 1) || v.items.size() > 1)
        return trap("host value's payload does not match " + to_string(t));
      out.push_back({CoreType::I32, v.bits});
      // out may already hold earlier fields, so payload slots are counted from here and not from
      // its beginning.
      size_t start = out.size();
      if (p) {
        auto st = lower_flat(cx, v.items[0], *p, out);
        if (!st) return st;
      }
      // Makes each case fill the same slots, as the core signature is fixed. With cases u32 and
      // string, the u32 case fills one payload slot and the loop appends a zero for the second.
      for (size_t i = 1; i < flat.size(); ++i) {
        size_t k = start + i - 1;
        if (k < out.size()) {
          out[k].type = flat[i];  // widen: i32/f32 bits zero-extend into an i64 slot
        } else {
          out.push_back({flat[i], 0});
        }
      }
      return {};
    }
    default:
      return trap("type not supported by the canonical ABI: " + to_string(t));
  }
}

// Loads fields in order from an aligned base. For u8, u32, u16 the offsets are 0, 4 and 8, the
// same steps that tuple_size takes.
Result<std::vector<Value>> load_tuple(CallContext& cx, uint32_t ptr, const std::vector<const ValType*>& ts) {
  std::vector<Value> out;
  uint32_t off = 0;
  for (auto* t : ts) {
    off = align_to(off, alignment(*t));
    auto v = load(cx, ptr + off, *t);
    if (!v) return err(v.error());
    out.push_back(std::move(*v));
    off += size_of(*t);
  }
  return out;
}

// vs must have an entry for each type in ts; store and lower_args compare the counts first.
// Padding between fields is left as it was.
Status store_tuple(CallContext& cx, const std::vector<Value>& vs, const std::vector<const ValType*>& ts,
                   uint32_t ptr) {
  uint32_t off = 0;
  for (size_t i = 0; i < ts.size(); ++i) {
    off = align_to(off, alignment(*ts[i]));
    auto st = store(cx, vs[i], *ts[i], ptr + off);
    if (!st) return st;
    off += size_of(*ts[i]);
  }
  return {};
}

// Layout of fields stored one after another; `ts` holds raw or owning pointers.
template <typename Fields>
uint32_t tuple_alignment(const Fields& ts) {
  uint32_t a = 1;
  for (const auto& t : ts) a = std::max(a, alignment(*t));
  return a;
}
template <typename Fields>
uint32_t tuple_size(const Fields& ts) {
  uint32_t s = 0;
  for (const auto& t : ts) s = align_to(s, alignment(*t)) + size_of(*t);
  // Trailing padding makes the size a multiple of the alignment, so array elements stay aligned:
  // u8, u32, u16 end at 10 and round up to 12.
  return align_to(s, tuple_alignment(ts));
}

std::vector<const ValType*> param_types(const FuncType& f) {
  std::vector<const ValType*> ts;
  for (const auto& [n, t] : f.params) ts.push_back(t.get());
  return ts;
}

size_t flat_count(const std::vector<const ValType*>& ts) {
  std::vector<CoreType> flat;
  for (auto* t : ts) flatten(*t, flat);
  return flat.size();
}

// A result too large to return flat travels through memory behind a pointer.
bool result_in_memory(const ValType& result) { return flat_count({&result}) > kMaxFlatResults; }

// Flat parameters (one pointer when they are too many) and the result's flat types, not yet limited.
CoreSignature flat_signature(const FuncType& f) {
  CoreSignature s;
  for (auto* t : param_types(f)) flatten(*t, s.params);
  // Too many parameters collapse into one pointer to a tuple in memory. lower_args and lift_args
  // must apply the same limit, or values and signature would disagree.
  if (s.params.size() > kMaxFlatParams) s.params = {CoreType::I32};
  if (f.result) flatten(*f.result, s.results);
  return s;
}

// Checks alignment only; the bounds are checked by the loads and stores that follow. Callers mask
// p to 32 bits first, so the cast loses nothing.
Result<uint32_t> checked_ptr(uint64_t p, uint32_t align) {
  if (p % align) return trap("misaligned pointer");
  return static_cast<uint32_t>(p);
}

}  // namespace

// ---- handle table ----
Result<uint32_t> HandleTable::add(Entry e) {
  // Caps handles that are live at the same time, not the total ever created, since remove lowers
  // the count.
  if (live_ >= (1u << 20)) return err("too many live resource handles");
  uint32_t idx;
  if (!free_.empty()) {
    // The most recently freed index is reused first, so a stale index may come to name a new
    // entry.
    idx = free_.back();
    free_.pop_back();
    slots_[idx] = e;
  } else {
    // A new index is the current size of slots_. Slot 0 must therefore exist before the first add,
    // because get refuses index 0.
    idx = static_cast<uint32_t>(slots_.size());
    slots_.push_back(e);
  }
  ++live_;
  return idx;
}

Result<HandleTable::Entry> HandleTable::get(uint32_t index, const ResourceType* type) const {
  if (index == 0 || index >= slots_.size() || !slots_[index])
    return err("unknown resource handle " + std::to_string(index));
  const Entry& e = *slots_[index];
  // A null type skips the check. Two distinct type objects match when their names are equal, but
  // an entry without a type does not match a requested one.
  if (type && e.type != type && (!e.type || e.type->name != type->name))
    return err("resource handle " + std::to_string(index) + " is of another resource type");
  return e;
}

Result<HandleTable::Entry> HandleTable::remove(uint32_t index, const ResourceType* type) {
  auto e = get(index, type);
  if (!e) return e;
  // An entry with outstanding lends stays in the table, so the resource cannot be handed away
  // while a borrow refers to it.
  if (e->lends) return err("resource handle " + std::to_string(index) + " is still lent out");
  // e is a copy, so it can still be returned after the slot is emptied.
  slots_[index].reset();
  free_.push_back(index);
  --live_;
  return e;
}

// ---- layout ----
uint32_t alignment(const ValType& t) {
  switch (t.kind) {
    case K::Prim:
      return t.prim == Prim::String ? 4 : prim_size(t.prim);
    case K::List:
      return 4;
    case K::FixedList:
      return alignment(*t.types[0]);
    case K::Record:
    case K::Tuple:
      return tuple_alignment(t.types);
    case K::Flags:
      return flags_size(t.labels.size());
    case K::Own:
    case K::Borrow:
      return 4;
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      Cases c = cases_of(t);
      // The discriminant comes first, so it counts too: a variant with 300 payload-free cases is
      // aligned to 2.
      return std::max(disc_size(c.count), max_case_alignment(c));
    }
    default:
      return 4;
  }
}

uint32_t size_of(const ValType& t) {
  switch (t.kind) {
    case K::Prim:
      return prim_size(t.prim);
    case K::List:
      return 8;
    case K::FixedList:
      return size_of(*t.types[0]) * t.fixed_len;
    case K::Record:
    case K::Tuple:
      return tuple_size(t.types);
    case K::Flags:
      return flags_size(t.labels.size());
    case K::Own:
    case K::Borrow:
      return 4;
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      Cases c = cases_of(t);
      // s is the payload offset, the same for each case, and load and store compute it the same
      // way. For option of u64 the discriminant takes 1 byte, the payload starts at 8 and the
      // total is 16.
      uint32_t s = align_to(disc_size(c.count), max_case_alignment(c));
      uint32_t m = 0;
      for (auto* p : c.payloads)
        if (p) m = std::max(m, size_of(*p));
      return align_to(s + m, alignment(t));
    }
    default:
      return 4;
  }
}

// Appends to out without clearing it, which lets callers flatten several types into one signature.
void flatten(const ValType& t, std::vector<CoreType>& out) {
  switch (t.kind) {
    case K::Prim:
      if (t.prim == Prim::String) {
        out.insert(out.end(), {CoreType::I32, CoreType::I32});
      } else {
        out.push_back(prim_flat(t.prim));
      }
      return;
    case K::List:
      out.insert(out.end(), {CoreType::I32, CoreType::I32});
      return;
    case K::FixedList:
      // The size test stops a very long list early. By then out has passed kMaxFlatParams, so as
      // parameters the values travel through memory and the exact count no longer matters.
      for (uint32_t i = 0; i < t.fixed_len && out.size() <= 4 * kMaxFlatParams; ++i)
        flatten(*t.types[0], out);
      return;
    case K::Record:
    case K::Tuple:
      for (const auto& f : t.types) flatten(*f, out);
      return;
    case K::Flags:
    case K::Own:
    case K::Borrow:
      out.push_back(CoreType::I32);
      return;
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      Cases c = cases_of(t);
      std::vector<CoreType> joined;
      // Overlays the cases slot by slot. For result with f64 and string, slot 0 joins F64 with I32
      // to I64 and slot 1 is I32 from the string alone, so the whole is I32, I64, I32.
      for (auto* p : c.payloads) {
        if (!p) continue;
        std::vector<CoreType> f;
        flatten(*p, f);
        for (size_t i = 0; i < f.size(); ++i) {
          if (i < joined.size()) {
            joined[i] = join(joined[i], f[i]);
          } else {
            joined.push_back(f[i]);
          }
        }
      }
      out.push_back(CoreType::I32);
      out.insert(out.end(), joined.begin(), joined.end());
      return;
    }
    default:
      out.push_back(CoreType::I32);
      return;
  }
}

Result<Value> load(CallContext& cx, uint32_t ptr, const ValType& t) {
  Mem m(cx);
  if (ptr % alignment(t)) return trap("misaligned pointer");
  switch (t.kind) {
    case K::Prim: {
      if (t.prim == Prim::String) {
        auto p = m.load_int(ptr, 4);
        // The sum is made in 64 bits, so an address near the top of the 32-bit range fails the
        // bounds check instead of wrapping to the start.
        auto n = m.load_int(ptr + uint64_t{4}, 4);
        if (!p) return err(p.error());
        if (!n) return err(n.error());
        auto s = load_string_from(cx, static_cast<uint32_t>(*p), static_cast<uint32_t>(*n));
        if (!s) return err(s.error());
        return Value::string(std::move(*s));
      }
      auto raw = m.load_int(ptr, prim_size(t.prim));
      if (!raw) return err(raw.error());
      return lift_int(*raw, t.prim);
    }
    case K::List: {
      auto p = m.load_int(ptr, 4);
      auto n = m.load_int(ptr + uint64_t{4}, 4);
      if (!p) return err(p.error());
      if (!n) return err(n.error());
      // The stored pair has the same meaning as the two flat values, so lift_flat does the
      // remaining checks, the charge and the element loads.
      std::vector<Flat> flat = {{CoreType::I32, *p}, {CoreType::I32, *n}};
      FlatReader r(flat);
      return lift_flat(cx, r, t);
    }
    case K::FixedList:
    case K::Record:
    case K::Tuple: {
      auto items = load_tuple(cx, ptr, field_types(t));
      if (!items) return err(items.error());
      return Value::list(std::move(*items));
    }
    case K::Flags: {
      auto raw = m.load_int(ptr, flags_size(t.labels.size()));
      if (!raw) return err(raw.error());
      uint64_t mask = t.labels.size() >= 32 ? 0xffffffffu : ((1u << t.labels.size()) - 1);
      return Value::u(*raw & mask);
    }
    case K::Own:
    case K::Borrow: {
      auto raw = m.load_int(ptr, 4);
      if (!raw) return err(raw.error());
      return lift_handle(cx, static_cast<uint32_t>(*raw), t);
    }
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      Cases c = cases_of(t);
      uint32_t ds = disc_size(c.count);
      auto d = m.load_int(ptr, ds);
      if (!d) return err(d.error());
      if (*d >= c.count) return trap("variant case index out of range");
      Value v = Value::variant(static_cast<uint32_t>(*d));
      if (const ValType* p = c.payloads[*d]) {
        // The offset depends on the strictest alignment of all cases, not just the chosen one, so
        // it must match size_of.
        auto e = load(cx, ptr + align_to(ds, max_case_alignment(c)), *p);
        if (!e) return err(e.error());
        v.items.push_back(std::move(*e));
      }
      return v;
    }
    default:
      return trap("type not supported by the canonical ABI: " + to_string(t));
  }
}

// Writes v at ptr, where the caller has already reserved size_of(t) bytes. Strings and lists get
// blocks of their own, and only the pointer and length land here.
Status store(CallContext& cx, const Value& v, const ValType& t, uint32_t ptr) {
  Mem m(cx);
  if (ptr % alignment(t)) return trap("misaligned pointer");
  switch (t.kind) {
    case K::Prim: {
      if (t.prim == Prim::String) {
        auto s = store_string_into(cx, v.str);
        if (!s) return err(s.error());
        auto st = m.store_int(ptr, 4, s->first);
        if (!st) return st;
        return m.store_int(ptr + 4, 4, s->second);
      }
      auto raw = lower_int(v, t.prim);
      if (!raw) return err(raw.error());
      return m.store_int(ptr, prim_size(t.prim), *raw);
    }
    case K::List: {
      std::vector<Flat> flat;
      // Allocates and fills the element array, leaving exactly two core values: the pointer and
      // the count.
      auto st = lower_flat(cx, v, t, flat);
      if (!st) return st;
      st = m.store_int(ptr, 4, flat[0].bits);
      if (!st) return st;
      return m.store_int(ptr + 4, 4, flat[1].bits);
    }
    case K::FixedList:
    case K::Record:
    case K::Tuple: {
      const std::vector<const ValType*> ts = field_types(t);
      if (v.items.size() != ts.size())
        return trap("host value has " + std::to_string(v.items.size()) + " fields where " + to_string(t) +
                    " has " + std::to_string(ts.size()));
      return store_tuple(cx, v.items, ts, ptr);
    }
    case K::Flags:
      return m.store_int(ptr, flags_size(t.labels.size()), v.bits);
    case K::Own:
    case K::Borrow: {
      auto idx = lower_handle(cx, v, t);
      if (!idx) return err(idx.error());
      return m.store_int(ptr, 4, *idx);
    }
    case K::Variant:
    case K::Enum:
    case K::Option:
    case K::Result: {
      Cases c = cases_of(t);
      if (v.bits >= c.count)
        return trap("host value names case " + std::to_string(v.bits) + " of " + to_string(t));
      const ValType* p = c.payloads[v.bits];
      if ((p != nullptr) != (v.items.size() == 1) || v.items.size() > 1)
        return trap("host value's payload does not match " + to_string(t));
      uint32_t ds = disc_size(c.count);
      auto st = m.store_int(ptr, ds, v.bits);
      if (!st) return st;
      // Only the discriminant and the chosen payload are written; the bytes a larger case would
      // use keep their old content.
      if (p) return store(cx, v.items[0], *p, ptr + align_to(ds, max_case_alignment(c)));
      return {};
    }
    default:
      return trap("type not supported by the canonical ABI: " + to_string(t));
  }
}

// Signature of a core function being lifted: it returns an oversized result as one pointer, which
// lift_result then follows.
CoreSignature lift_signature(const FuncType& f) {
  CoreSignature s = flat_signature(f);
  if (s.results.size() > kMaxFlatResults) s.results = {CoreType::I32};
  return s;
}

// Signature of a lowered function: here the caller supplies the room, so an oversized result adds
// a trailing pointer parameter and leaves no core results. lower_result relies on it being last.
CoreSignature lower_signature(const FuncType& f) {
  CoreSignature s = flat_signature(f);
  if (s.results.size() > kMaxFlatResults) {
    s.results.clear();
    s.params.push_back(CoreType::I32);
  }
  return s;
}

Result<std::vector<Flat>> lower_args(CallContext& cx, const FuncType& f, const std::vector<Value>& args) {
  if (args.size() != f.params.size())
    return trap("expected " + std::to_string(f.params.size()) + " arguments, got " +
                std::to_string(args.size()));
  auto ts = param_types(f);
  std::vector<Flat> out;
  // Takes the same branch as flat_signature: one block laid out as a tuple, passed as a single
  // pointer.
  if (flat_count(ts) > kMaxFlatParams) {
    Mem m(cx);
    auto p = m.alloc(tuple_alignment(ts), tuple_size(ts));
    if (!p) return err(p.error());
    auto st = store_tuple(cx, args, ts, *p);
    if (!st) return err(st.error());
    out.push_back({CoreType::I32, *p});
    return out;
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    auto st = lower_flat(cx, args[i], *ts[i], out);
    if (!st) return err(st.error());
  }
  return out;
}

Result<std::optional<Value>> lift_result(CallContext& cx, const FuncType& f, std::span<const Flat> results) {
  // A function without a result gives an empty optional, which is a success and not an error.
  if (!f.result) return std::optional<Value>();
  if (result_in_memory(*f.result)) {
    if (results.size() != 1) return trap("missing return pointer");
    // Only the low 32 bits of the core value are the address, so the rest is masked off before the
    // alignment check.
    auto p = checked_ptr(results[0].bits & 0xffffffffu, alignment(*f.result));
    if (!p) return err(p.error());
    auto v = load(cx, *p, *f.result);
    if (!v) return err(v.error());
    return std::optional<Value>(std::move(*v));
  }
  FlatReader r(results);
  auto v = lift_flat(cx, r, *f.result);
  if (!v) return err(v.error());
  return std::optional<Value>(std::move(*v));
}

Result<std::vector<Value>> lift_args(CallContext& cx, const FuncType& f, std::span<const Flat> params) {
  auto ts = param_types(f);
  if (flat_count(ts) > kMaxFlatParams) {
    if (params.empty()) return trap("missing parameter pointer");
    // The tuple pointer is the first parameter. A return pointer may follow it, and is left for
    // lower_result; in the flat case below it simply stays unread.
    auto p = checked_ptr(params[0].bits & 0xffffffffu, tuple_alignment(ts));
    if (!p) return err(p.error());
    return load_tuple(cx, *p, ts);
  }
  FlatReader r(params);
  std::vector<Value> out;
  for (auto* t : ts) {
    auto v = lift_flat(cx, r, *t);
    if (!v) return err(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// params are the core parameters of the call being answered, needed only to find the return
// pointer. When the result goes to memory the returned vector is empty, matching the cleared
// results of lower_signature.
Result<std::vector<Flat>> lower_result(CallContext& cx, const FuncType& f, const std::optional<Value>& result,
                                       std::span<const Flat> params) {
  std::vector<Flat> out;
  if (!f.result) return out;
  if (!result) return trap("host function returned no value");
  if (result_in_memory(*f.result)) {
    if (params.empty()) return trap("missing return pointer");
    auto p = checked_ptr(params.back().bits & 0xffffffffu, alignment(*f.result));
    if (!p) return err(p.error());
    auto st = store(cx, *result, *f.result, *p);
    if (!st) return err(st.error());
    return out;
  }
  auto st = lower_flat(cx, *result, *f.result, out);
  if (!st) return err(st.error());
  return out;
}

}  // namespace pexa::wasm::component
