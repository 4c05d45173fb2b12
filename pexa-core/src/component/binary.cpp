/*
 * Decodes the binary form of a component into a Component, or returns an error text. component()
 * cuts the input into sections, wraps the body of a section in its own bounded Reader, and
 * section() picks the parser by id. The parsers work in one pass: they check an index against the
 * Scope as filled so far, then append the new definition to the Component and its type or count to
 * the Scope, so an index checked this way names an earlier item. Nested components and type
 * declarations recurse with a Scope linked to its parent and a raised depth. The Reader remembers
 * its first failure while parsers return theirs, so parsers test ok() before they use an index
 * they have read.
 */
#include "component/binary.hpp"

#include <algorithm>
#include <cstring>

#include "common/utf8.hpp"

namespace pexa::wasm::component {

namespace {

// Deepest value type that defvaltype() accepts: depth 100 passes, 101 is refused. This also bounds
// the recursion of uses_memory() and flat_size(), which go down one call per level.
constexpr uint32_t kMaxTypeDepth = 100;
// Largest accepted weight, 65536 nodes. Without a cap, a chain of tuples that each name the
// previous one twice would double in unfolded size for a few bytes of input per step.
constexpr uint64_t kMaxTypeWeight = 1 << 16;
constexpr uint8_t kPreamble[8] = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};

// A bounded reader: the first failure is kept and every later read returns zero.
class Reader {
 public:
  // `base` is the offset of `p` in the outermost input, so errors found inside a section or a
  // nested component still give positions in the whole binary.
  Reader(const uint8_t* p, const uint8_t* end, size_t base) : p_(p), end_(end), base_(base), start_(p) {}

  bool ok() const { return error_.empty(); }
  bool at_end() const { return p_ >= end_; }
  // Relies on p_ staying at or before end_, which byte() and bytes() keep by testing before they
  // advance. A negative distance would become a huge size in the cast.
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  size_t offset() const { return base_ + static_cast<size_t>(p_ - start_); }
  const std::string& error() const { return error_; }

  // Moving to the end makes later reads fail at once and stops loops that test at_end(). The
  // offset goes into the message before the move; in the other order the error would point at the
  // end of the section.
  void fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(offset());
    p_ = end_;
  }

  // The zero returned on failure is also a legal byte, and often a legal tag, so a caller can tell
  // the two apart only through ok().
  uint8_t byte() {
    if (p_ >= end_) {
      fail("unexpected end");
      return 0;
    }
    return *p_++;
  }
  // Leaves the byte in place. valtype() needs this because the byte may be the first of a longer
  // index, which s33() must read from its start.
  uint8_t peek() {
    if (p_ >= end_) {
      fail("unexpected end");
      return 0;
    }
    return *p_;
  }

  // Unsigned LEB128 of at most `bits` bits (32 or 64): at most ceil(bits / 7) bytes, and the last of
  // them carries no bits beyond `bits`.
  uint64_t leb_u(unsigned bits) {
    uint64_t v = 0;
    // Index of the last byte allowed: (32 + 6) / 7 - 1 = 4 for 32 bits, so five bytes, and (64 +
    // 6) / 7 - 1 = 9 for 64 bits, so ten.
    const unsigned last = (bits + 6) / 7 - 1;
    for (unsigned i = 0;; ++i) {
      const uint8_t b = byte();
      if (!ok()) return 0;
      const unsigned shift = 7 * i;
      const uint64_t payload = b & 0x7f;
      if (i == last) {
        if (b & 0x80) {
          fail("integer too long");
          return 0;
        }
        // In the last byte just bits - shift payload bits still fit. For 32 bits that is 32 - 28 =
        // 4, so a fifth byte of 0x0f passes and 0x10 is refused. For 64 bits it is 64 - 63 = 1, so
        // the tenth byte is at most 0x01.
        if (bits - shift < 7 && (payload >> (bits - shift)) != 0) {
          fail("integer too large");
          return 0;
        }
      }
      // Padded forms are accepted within the length limit: 0x80 0x00 reads as zero just as 0x00
      // does, so the encoded length says nothing about the value.
      v |= payload << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // The cast loses nothing, since leb_u(32) has already refused values above 32 bits.
  uint32_t u32() { return static_cast<uint32_t>(leb_u(32)); }
  uint64_t u64() { return leb_u(64); }

  // Signed 33-bit LEB128 (type indices in value types).
  int64_t s33() {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      // Five bytes carry 35 bits, enough for a 33-bit number. `shift` is 35 after the fifth, so a
      // continuation bit there ends in this error instead of a sixth read.
      if (shift >= 35) {
        fail("integer too long");
        return 0;
      }
      b = byte();
      if (!ok()) return 0;
      v |= static_cast<int64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Sign extension from bit 6 of the last byte. The single byte 0x7f gives v = 127 and shift =
    // 7, and 127 | -128 is -1; 0x3f has the bit clear and stays 63.
    if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
    // Five bytes can express more than 33 bits, so the result itself is held to the range from
    // -2^32 to 2^32 - 1.
    if (v < -(int64_t{1} << 32) || v >= (int64_t{1} << 32)) fail("integer too large");
    return v;
  }

  // A count of vector elements, each taking at least one byte.
  uint32_t count() {
    // Ties loops and allocations to the size of the input: a count of 1000 with 10 bytes left is
    // refused before the first element is read. The zero returned on failure keeps the caller's
    // loop from running.
    uint32_t n = u32();
    if (n > left()) fail("vector longer than its section");
    return ok() ? n : 0;
  }

  // The span points into the input and copies nothing. An empty span means either n == 0 or a
  // failure, so callers check ok() to tell them apart.
  std::span<const uint8_t> bytes(size_t n) {
    if (n > left()) {
      fail("length past the end");
      return {};
    }
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    return s;
  }

  // Reads a length and that many bytes, and copies them into a string of its own. The UTF-8 check
  // runs after the bytes are consumed, so its error offset lies just past the name.
  std::string name() {
    uint32_t n = u32();
    auto s = bytes(n);
    if (!ok()) return {};
    if (!utf8::valid({reinterpret_cast<const char*>(s.data()), s.size()})) {
      fail("name is not valid UTF-8");
      return {};
    }
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  size_t base_;
  const uint8_t* start_;
  std::string error_;
};

// The index spaces of one component or of one component/instance type declaration.
struct Scope {
  // Points at the Scope of the enclosing call, which lives on the stack while the nested one is
  // decoded. It is null for the outermost component, which is how alias() notices an outer count
  // that is too large.
  Scope* parent = nullptr;
  // Position in these vectors is the index used in the binary, so entries are appended in the
  // order of decoding and not removed or reordered.
  std::vector<TypeDefPtr> types;
  std::vector<FuncTypePtr> funcs;
  std::vector<InstanceTypePtr> instances;
  // Runs parallel to `components`: the same index gives the type here and the definition there, so
  // code that appends to one must append to the other.
  std::vector<ComponentTypePtr> component_types;
  std::vector<ComponentPtr> components;  // definitions; null when imported or aliased
  std::vector<CoreModulePtr> modules;    // definitions; null when imported or aliased
  // Spaces for which the decoder keeps no type, just a size. That is enough to refuse an index
  // that is out of range.
  uint32_t values = 0, core_types = 0, core_funcs = 0, core_tables = 0, core_memories = 0, core_globals = 0,
           core_tags = 0, core_instances = 0;
  // Collected along the way and moved into the ComponentType or InstanceType once the scope has
  // been decoded.
  NamedList<ExternType> imports, exports;
};

// A Decoder holds no results, just references to a reader and the limits plus a depth. Recursion
// creates a new Decoder with a larger depth, on the same reader for nested types and on a
// section's own reader for section contents, so the reader and limits must outlive it.
class Decoder {
 public:
  Decoder(Reader& r, const DecodeLimits& limits, size_t depth) : r_(r), limits_(limits), depth_(depth) {}

  Result<ComponentPtr> component(Scope* parent) {
    // Nested components arrive here with depth_ + 1 from section(), so this check ends the
    // recursion. The outermost component has depth 0, hence a max_depth of 0 still admits a
    // component without nested ones.
    if (depth_ > limits_.max_depth) return err("components nested too deeply");
    auto pre = r_.bytes(8);
    // ok() has to come first: with fewer than 8 bytes the span is empty and memcmp would read past
    // it.
    if (!r_.ok() || std::memcmp(pre.data(), kPreamble, 8) != 0) return err("not a component (bad preamble)");
    auto c = std::make_shared<Component>();
    Scope scope;
    scope.parent = parent;
    while (!r_.at_end() && r_.ok()) {
      uint8_t id = r_.byte();
      uint32_t size = r_.u32();
      if (!r_.ok()) break;
      if (size > r_.left()) {
        r_.fail("section larger than the component");
        break;
      }
      // Taken before bytes() moves the reader on, because the sub-reader needs the offset at which
      // the body starts.
      size_t base = r_.offset();
      auto body = r_.bytes(size);
      // The sub-reader ends with the section, so a malformed definition cannot consume bytes of
      // the section after it. r_ itself has already moved past the body.
      Reader sub(body.data(), body.data() + body.size(), base);
      Decoder d(sub, limits_, depth_);
      auto st = d.section(id, *c, scope);
      if (!st) return err(st.error());
      if (!sub.ok()) return err(sub.error());
      // A section has to be used up exactly. With a count of 1 and bytes for two definitions, the
      // second would otherwise be dropped without notice.
      if (!sub.at_end())
        return err("section " + std::to_string(id) + " has trailing bytes at offset " +
                   std::to_string(sub.offset()));
    }
    if (!r_.ok()) return err(r_.error());
    // Keeps the types of the complete function and instance index spaces, including imported,
    // aliased and exported entries, so a function index in the decoded items can be looked up
    // directly.
    c->func_types = scope.funcs;
    c->instance_types = scope.instances;
    auto ct = std::make_shared<ComponentType>();
    ct->imports = std::move(scope.imports);
    ct->exports = std::move(scope.exports);
    c->type = ct;
    return ComponentPtr(c);
  }

 private:
  Status section(uint8_t id, Component& c, Scope& s) {
    switch (id) {
      case 0:
        // The bytes still have to be consumed, because component() refuses a section with bytes
        // left over.
        r_.bytes(r_.left());
        return {};  // custom: never interpreted, never refused
      case 1: {
        auto m = std::make_shared<CoreModuleDef>();
        // The core module is copied as raw bytes and not parsed, so what it exports is unknown to
        // the rest of the decoder.
        auto b = r_.bytes(r_.left());
        m->bytes.assign(b.begin(), b.end());
        c.modules.push_back(m);
        // The two vectors number differently: c.modules holds the definitions made here, while
        // s.modules also has null entries for imports. Indices in the binary refer to the scope's
        // numbering, those in `items` to the component's.
        s.modules.push_back(m);
        // `items` records definitions of different kinds in their order in the binary, as a kind
        // and a position in the vector of that kind.
        c.items.push_back({Item::Kind::CoreModule, static_cast<uint32_t>(c.modules.size() - 1)});
        return {};
      }
      case 2:
        return each([&] { return core_instance(c, s); });
      case 3:
        return each([&] { return core_type(s); });
      case 4: {
        // The nested component shares this section's reader and so runs to the end of the section.
        // Passing &s as its parent lets its outer aliases reach the definitions decoded so far.
        Decoder d(r_, limits_, depth_ + 1);
        auto nested = d.component(&s);
        if (!nested) return err(nested.error());
        c.components.push_back(*nested);
        s.components.push_back(*nested);
        s.component_types.push_back((*nested)->type);
        c.items.push_back({Item::Kind::Component, static_cast<uint32_t>(c.components.size() - 1)});
        return {};
      }
      case 5:
        return each([&] { return instance(c, s); });
      case 6:
        return each([&] { return alias(c, s); });
      case 7:
        return each([&] {
          // The type is appended after deftype() returns, so a definition cannot name its own
          // index.
          auto t = deftype(s);
          if (!t) return Status(err(t.error()));
          s.types.push_back(*t);
          return Status();
        });
      case 8:
        return each([&] { return canon(c, s); });
      case 9:
        // Called without each(), as this section holds a single start definition and no count.
        return start(c, s);
      case 10:
        return each([&] { return import(c, s); });
      case 11:
        return each([&] { return export_(c, s); });
      case 12:
        return err("component value definitions are not supported");
      default:
        return err("unknown section id " + std::to_string(id));
    }
  }

  template <class F>
  Status each(F&& f) {
    // Runs a parser once per element and stops at the first error. A count of zero is accepted and
    // does nothing.
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) {
      auto st = f();
      if (!st) return st;
    }
    // A reader failure can end the loop while the last parser reported success, so it is turned
    // into an error here.
    if (!r_.ok()) return err(r_.error());
    return {};
  }

  // Builds an error without marking the reader as failed, so ok() stays true afterwards. The
  // caller has to return the result for decoding to stop.
  Err<std::string> fail(const std::string& what) {
    if (!r_.ok()) return err(r_.error());  // the reader's first failure explains the rest
    return err(what + " at offset " + std::to_string(r_.offset()));
  }

  // ---- sorts ----
  Result<SortIdx> sort() {
    SortIdx si;
    uint8_t b = r_.byte();
    if (b == 0x00) {
      si.sort = Sort::Core;
      uint8_t cs = r_.byte();
      // The accepted bytes are 0x00 to 0x04 and 0x10 to 0x12. The gap is refused before the cast,
      // so the cast depends on CoreSort having the same numbers as the binary format.
      if (cs > 0x04 && (cs < 0x10 || cs > 0x12)) return fail("bad core sort");
      si.core = static_cast<CoreSort>(cs);
    } else if (b >= 0x01 && b <= 0x05) {
      si.sort = static_cast<Sort>(b);
    } else {
      return fail("bad sort");
    }
    if (!r_.ok()) return err(r_.error());
    return si;
  }

  Result<SortIdx> sortidx(const Scope& s) {
    auto si = sort();
    if (!si) return si;
    // The index is checked against the scope as it stands now, so the returned SortIdx can be used
    // by type_of() without another check.
    si->idx = r_.u32();
    if (!r_.ok()) return err(r_.error());
    if (si->idx >= space_size(s, *si)) return fail("index out of range");
    return si;
  }

  // Reads a core sort without the leading byte that sort() expects. After a failed read the byte
  // is 0 and passes, so callers check ok() before relying on the result.
  Result<CoreSort> core_sort() {
    uint8_t cs = r_.byte();
    if (cs > 0x04 && (cs < 0x10 || cs > 0x12)) return fail("bad core sort");
    return static_cast<CoreSort>(cs);
  }

  // Callers compare an index with this size, and the fallback of 0 for an unlisted sort refuses
  // all indices.
  static size_t space_size(const Scope& s, const SortIdx& si) {
    switch (si.sort) {
      case Sort::Core:
        switch (si.core) {
          case CoreSort::Func:
            return s.core_funcs;
          case CoreSort::Table:
            return s.core_tables;
          case CoreSort::Memory:
            return s.core_memories;
          case CoreSort::Global:
            return s.core_globals;
          case CoreSort::Tag:
            return s.core_tags;
          case CoreSort::Type:
            return s.core_types;
          case CoreSort::Module:
            return s.modules.size();
          case CoreSort::Instance:
            return s.core_instances;
        }
        return 0;
      case Sort::Func:
        return s.funcs.size();
      case Sort::Value:
        return s.values;
      case Sort::Type:
        return s.types.size();
      case Sort::Component:
        return s.components.size();
      case Sort::Instance:
        return s.instances.size();
    }
    return 0;
  }

  static void add_core(Scope& s, CoreSort cs) {
    switch (cs) {
      case CoreSort::Func:
        ++s.core_funcs;
        break;
      case CoreSort::Table:
        ++s.core_tables;
        break;
      case CoreSort::Memory:
        ++s.core_memories;
        break;
      case CoreSort::Global:
        ++s.core_globals;
        break;
      case CoreSort::Tag:
        ++s.core_tags;
        break;
      case CoreSort::Type:
        ++s.core_types;
        break;
      case CoreSort::Module:
        s.modules.push_back(nullptr);
        break;
      case CoreSort::Instance:
        ++s.core_instances;
        break;
    }
  }

  // The static type of an item, as an import or export would declare it.
  static ExternType type_of(const Scope& s, const SortIdx& si) {
    // Precondition: si.idx is in range, since the vectors are indexed without a check. Function,
    // component and instance types are passed on by pointer, so the item and its new declaration
    // refer to the same type object.
    ExternType t;
    switch (si.sort) {
      case Sort::Core:
        t.kind = ExternType::Kind::CoreModule;
        break;
      case Sort::Func:
        t.kind = ExternType::Kind::Func;
        t.func = s.funcs[si.idx];
        break;
      case Sort::Value:
        t.kind = ExternType::Kind::Value;
        break;
      case Sort::Type:
        t.kind = ExternType::Kind::Type;
        t.value = s.types[si.idx]->val;
        t.resource = s.types[si.idx]->resource;
        break;
      case Sort::Component:
        t.kind = ExternType::Kind::Component;
        t.component = s.component_types[si.idx];
        break;
      case Sort::Instance:
        t.kind = ExternType::Kind::Instance;
        t.instance = s.instances[si.idx];
        break;
    }
    return t;
  }

  // Adds an item of the given type to the scope's index space.
  static void add_item(Scope& s, const ExternType& t) {
    switch (t.kind) {
      case ExternType::Kind::CoreModule:
        // The type alone is known here, so the definition slot stays null. An outer alias to such
        // an entry is refused later, as it needs the definition itself.
        s.modules.push_back(nullptr);
        break;
      case ExternType::Kind::Func:
        s.funcs.push_back(t.func);
        break;
      case ExternType::Kind::Value:
        ++s.values;
        break;
      case ExternType::Kind::Type: {
        // Wraps the type in a new TypeDef but keeps the pointer to the ResourceType, so handles
        // made through either index refer to the same resource. If the source was neither a value
        // type nor a resource, `val` stays null, which valtype() tests for.
        auto d = std::make_shared<TypeDef>();
        d->kind = t.resource ? TypeDef::Kind::Resource : TypeDef::Kind::Val;
        d->val = t.value;
        d->resource = t.resource;
        s.types.push_back(d);
        break;
      }
      case ExternType::Kind::Component:
        s.component_types.push_back(t.component);
        s.components.push_back(nullptr);
        break;
      case ExternType::Kind::Instance:
        s.instances.push_back(t.instance);
        break;
    }
  }

  // ---- core definitions ----
  Status core_instance(Component& c, Scope& s) {
    CoreInstanceDef d;
    uint8_t b = r_.byte();
    if (b == 0x00) {
      // An index into the scope's modules, including imported and aliased ones, not into
      // c.modules.
      d.module = r_.u32();
      if (r_.ok() && d.module >= s.modules.size()) return fail("core module index out of range");
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        std::string name = r_.name();
        if (r_.byte() != 0x12) return fail("core instantiate argument is not an instance");
        uint32_t idx = r_.u32();
        // The new instance is counted after its arguments are read, so an instance cannot be an
        // argument to itself: with two instances before it, indices 0 and 1 are accepted and 2 is
        // refused.
        if (r_.ok() && idx >= s.core_instances) return fail("core instance index out of range");
        d.args.emplace_back(std::move(name), idx);
      }
    } else if (b == 0x01) {
      // This form builds an instance from core items already in scope, with no module behind it,
      // so the exports are listed one by one.
      d.instantiate = false;
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        std::string name = r_.name();
        auto cs = core_sort();
        if (!cs) return err(cs.error());
        SortIdx si{Sort::Core, *cs, r_.u32()};
        if (r_.ok() && si.idx >= space_size(s, si)) return fail("core export index out of range");
        d.exports.emplace_back(std::move(name), si);
      }
    } else {
      return fail("bad core instance");
    }
    if (!r_.ok()) return err(r_.error());
    c.core_instances.push_back(std::move(d));
    ++s.core_instances;
    c.items.push_back({Item::Kind::CoreInstance, static_cast<uint32_t>(c.core_instances.size() - 1)});
    return {};
  }

  // Core types are read to check their form and find where they end; the value is not kept. The
  // reference forms are followed by a heap type, which s33() steps over.
  Status core_valtype() {
    uint8_t b = r_.byte();
    switch (b) {
      case 0x7f:
      case 0x7e:
      case 0x7d:
      case 0x7c:
      case 0x7b:
      case 0x70:
      case 0x6f:
        return {};
      case 0x63:
      case 0x64:
        r_.s33();
        return {};  // (ref null? ht)
      default:
        return fail("bad core value type");
    }
  }

  Status limits(bool memory) {
    // Bit 2 selects 64-bit bounds and bit 0 says that a second bound follows. With flags 0x05 two
    // 64-bit numbers are read, with 0x00 a single 32-bit one. The bounds themselves are dropped.
    uint8_t flags = r_.byte();
    if (flags > (memory ? 0x07 : 0x05)) return fail("bad limits");
    bool wide = flags & 0x04;
    wide ? r_.u64() : r_.u32();
    if (flags & 0x01) wide ? r_.u64() : r_.u32();
    return {};
  }

  Status core_importdesc() {
    switch (r_.byte()) {
      case 0x00:
        r_.u32();
        return {};
      case 0x01: {
        auto st = core_valtype();
        if (!st) return st;
        return limits(false);
      }
      case 0x02:
        return limits(true);
      case 0x03: {
        auto st = core_valtype();
        if (!st) return st;
        if (r_.byte() > 1) return fail("bad global mutability");
        return {};
      }
      case 0x04:
        r_.byte();
        r_.u32();
        return {};
      default:
        return fail("bad core import kind");
    }
  }

  Status core_functype() {
    // Two passes over the same layout, first the parameters and then the results. A reader failure
    // leaves the loops with a success status, and core_type() catches it afterwards.
    for (int k = 0; k < 2; ++k) {
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        auto st = core_valtype();
        if (!st) return st;
      }
    }
    return {};
  }

  Status core_type(Scope& s) {
    // A module type may declare further types, which may be module types again. That path recurses
    // with depth_ + 1, so this check limits it.
    if (depth_ > limits_.max_depth) return fail("types nested too deeply");
    uint8_t b = r_.byte();
    if (b == 0x60) {
      auto st = core_functype();
      if (!st) return st;
    } else if (b == 0x50) {
      Scope inner;  // a module type has its own core type space
      inner.parent = &s;
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        // A default Status counts as success, so declarations that are fully handled in their case
        // leave it as it is.
        Status st;
        switch (r_.byte()) {
          case 0x00:
            r_.name();
            r_.name();
            st = core_importdesc();
            break;
          case 0x01: {
            Decoder d(r_, limits_, depth_ + 1);
            st = d.core_type(inner);
            break;
          }
          case 0x02: {
            auto cs = core_sort();
            if (!cs) return err(cs.error());
            if (r_.byte() != 0x01) return fail("bad core alias in module type");
            r_.u32();
            r_.u32();
            ++inner.core_types;
            break;
          }
          case 0x03:
            r_.name();
            st = core_importdesc();
            break;
          default:
            return fail("bad module type declaration");
        }
        if (!st) return st;
      }
    } else {
      return fail("bad core type");
    }
    if (!r_.ok()) return err(r_.error());
    // Counted after the entire type has been read, and just counted: sorts that refer to core
    // types need the size of the space for their range check, not the contents.
    ++s.core_types;
    return {};
  }

  // ---- component definitions ----
  Status instance(Component& c, Scope& s) {
    InstanceDef d;
    auto it = std::make_shared<InstanceType>();
    uint8_t b = r_.byte();
    if (b == 0x00) {
      d.component = r_.u32();
      if (r_.ok() && d.component >= s.components.size()) return fail("component index out of range");
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        std::string name = r_.name();
        auto si = sortidx(s);
        if (!si) return err(si.error());
        d.args.emplace_back(std::move(name), *si);
      }
      // The instance exports what its component's type exports. ok() is needed because a failed
      // read skips the range check above, and d.component could then lie outside component_types.
      if (r_.ok()) it->exports = s.component_types[d.component]->exports;
    } else if (b == 0x01) {
      d.instantiate = false;
      uint32_t n = r_.count();
      for (uint32_t i = 0; i < n && r_.ok(); ++i) {
        auto name = export_name();
        auto si = sortidx(s);
        if (!si) return err(si.error());
        // emplace_back() reports a repeated name through its result. `name` is copied here and
        // moved in the next step, because the error message still needs it.
        if (!it->exports.emplace_back(name, type_of(s, *si))) return fail("duplicate export `" + name + "`");
        d.exports.emplace_back(std::move(name), *si);
      }
    } else {
      return fail("bad instance");
    }
    if (!r_.ok()) return err(r_.error());
    c.instances.push_back(std::move(d));
    s.instances.push_back(it);
    c.items.push_back({Item::Kind::Instance, static_cast<uint32_t>(c.instances.size() - 1)});
    return {};
  }

  // Returns a plain string, so a bad kind is recorded in the reader instead of being returned. The
  // caller's next read then yields 0, and whatever it reports through fail() becomes this first
  // error.
  std::string export_name() {
    uint8_t b = r_.byte();
    std::string n = r_.name();
    if (b == 0x01)
      r_.name();  // version suffix
    else if (b != 0x00)
      r_.fail("bad name kind");
    return n;
  }

  // Alias in a component (Component* set) or inside a type declaration.
  Status alias(Component* c, Scope& s, AliasDef* out = nullptr) {
    AliasDef a;
    auto si = sort();
    if (!si) return err(si.error());
    a.sort = si->sort;
    a.core = si->core;
    uint8_t t = r_.byte();
    if (t == 0x00) {
      a.target = AliasDef::Target::InstanceExport;
      a.instance = r_.u32();
      a.name = r_.name();
      if (!r_.ok()) return err(r_.error());
      if (a.instance >= s.instances.size()) return fail("instance index out of range");
      // `e` points into the shared InstanceType and not into the s.instances vector, so it stays
      // valid when add_item() appends another instance to that vector.
      const ExternType* e = s.instances[a.instance]->find(a.name);
      if (!e) return fail("instance has no export `" + a.name + "`");
      if (!matches_sort(*e, a)) return fail("export `" + a.name + "` is of another sort");
      add_item(s, *e);
    } else if (t == 0x01) {
      a.target = AliasDef::Target::CoreInstanceExport;
      a.instance = r_.u32();
      a.name = r_.name();
      if (!r_.ok()) return err(r_.error());
      // Core instances export core items, so a component sort cannot come from one. The name is
      // recorded but not looked up, as core instances are kept in the scope as a count.
      if (a.sort != Sort::Core) return fail("core export alias of a component sort");
      if (a.instance >= s.core_instances) return fail("core instance index out of range");
      add_core(s, a.core);
    } else if (t == 0x02) {
      a.target = AliasDef::Target::Outer;
      uint32_t ct = r_.u32();
      uint32_t idx = r_.u32();
      if (!r_.ok()) return err(r_.error());
      Scope* o = &s;
      // A count of 0 means the current scope, 1 the one around it, and so on; scopes of type
      // declarations count as levels too. The test of `o` ends the walk at the outermost scope
      // even if the count is in the billions.
      for (uint32_t i = 0; i < ct && o; ++i) o = o->parent;
      if (!o) return fail("outer alias past the outermost component");
      SortIdx probe{a.sort, a.core, idx};
      if (idx >= space_size(*o, probe)) return fail("outer alias index out of range");
      if (a.sort == Sort::Type) {
        // Shares the TypeDef instead of copying it, so a resource aliased from outside stays the
        // same resource.
        s.types.push_back(o->types[idx]);
      } else if (a.sort == Sort::Component) {
        // The alias carries the definition itself, so an entry whose slot is null, such as an
        // import, cannot be aliased across component boundaries.
        a.outer_component = o->components[idx];
        if (!a.outer_component) return fail("outer alias of an imported component");
        s.components.push_back(a.outer_component);
        s.component_types.push_back(o->component_types[idx]);
      } else if (a.sort == Sort::Core && a.core == CoreSort::Module) {
        a.outer_module = o->modules[idx];
        if (!a.outer_module) return fail("outer alias of an imported core module");
        s.modules.push_back(a.outer_module);
      } else if (a.sort == Sort::Core && a.core == CoreSort::Type) {
        ++s.core_types;
      } else {
        // Functions, values and instances end here even with an index in range, as do core sorts
        // other than modules and types.
        return fail("outer alias of a sort that cannot be aliased");
      }
    } else {
      return fail("bad alias target");
    }
    if (out) *out = a;
    if (c) {
      c->aliases.push_back(std::move(a));
      c->items.push_back({Item::Kind::Alias, static_cast<uint32_t>(c->aliases.size() - 1)});
    }
    return {};
  }
  Status alias(Component& c, Scope& s) { return alias(&c, s); }

  static bool matches_sort(const ExternType& e, const AliasDef& a) {
    switch (a.sort) {
      case Sort::Core:
        // ExternType has a core kind for modules and no other, so other core sorts cannot match an
        // instance export.
        return a.core == CoreSort::Module && e.kind == ExternType::Kind::CoreModule;
      case Sort::Func:
        return e.kind == ExternType::Kind::Func;
      case Sort::Value:
        return e.kind == ExternType::Kind::Value;
      case Sort::Type:
        return e.kind == ExternType::Kind::Type;
      case Sort::Component:
        return e.kind == ExternType::Kind::Component;
      case Sort::Instance:
        return e.kind == ExternType::Kind::Instance;
    }
    return false;
  }

  // ---- types ----
  static bool is_prim_byte(uint8_t b) { return b == 0x64 || (b >= 0x73 && b <= 0x7f); }
  // The codes run downwards: 0x7f becomes 0 and 0x73 becomes 12. The order of the Prim enumerators
  // has to follow this.
  static Prim prim_of(uint8_t b) { return b == 0x64 ? Prim::ErrorContext : static_cast<Prim>(0x7f - b); }

  Result<ValTypePtr> valtype(const Scope& s) {
    // Primitives and type indices share this position. A single byte from 0x40 to 0x7f is a
    // negative s33, so primitive codes cannot be mistaken for indices: 0x05 is type 5, while type
    // 64 has to be written 0xc0 0x00.
    uint8_t b = r_.peek();
    if (!r_.ok()) return err(r_.error());
    if (is_prim_byte(b)) {
      r_.byte();
      if (b == 0x64) return fail("error-context is an asynchronous type and is not supported");
      return ValType::of(prim_of(b));
    }
    int64_t idx = r_.s33();
    if (!r_.ok()) return err(r_.error());
    if (idx < 0 || static_cast<uint64_t>(idx) >= s.types.size()) return fail("type index out of range");
    const auto& d = s.types[idx];
    // Both tests are needed: add_item() can leave an entry of kind Val with a null `val` when the
    // exported type was neither a value type nor a resource.
    if (d->kind != TypeDef::Kind::Val || !d->val) return fail("type index is not a value type");
    return d->val;
  }

  Result<ValTypePtr> optional_valtype(const Scope& s) {
    uint8_t b = r_.byte();
    // A null pointer stands for an absent payload. Code that walks `types` of variants and results
    // has to expect it, as uses_memory() and flat_size() do.
    if (b == 0x00) return ValTypePtr();
    if (b != 0x01) return fail("bad optional type");
    return valtype(s);
  }

  Result<std::vector<std::string>> labels() {
    std::vector<std::string> out;
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) out.push_back(r_.name());
    if (!r_.ok()) return err(r_.error());
    return out;
  }

  Result<ValTypePtr> defvaltype(uint8_t b, const Scope& s) {
    auto v = std::make_shared<ValType>();
    using K = ValType::Kind;
    // Appends one subtype or passes its error on. Absent payloads are appended as null too, so
    // that types[i] keeps belonging to labels[i] in a variant.
    auto push = [&](Result<ValTypePtr> t) -> Status {
      if (!t) return err(t.error());
      v->types.push_back(*t);
      return {};
    };
    Status st;
    switch (b) {
      case 0x72:
      case 0x71: {
        v->kind = b == 0x72 ? K::Record : K::Variant;
        uint32_t n = r_.count();
        // A failed count also comes back as 0 and lands here, but fail() then reports the reader's
        // failure instead of this text.
        if (n == 0) return fail(b == 0x72 ? "record without fields" : "variant without cases");
        for (uint32_t i = 0; i < n && r_.ok() && st; ++i) {
          v->labels.push_back(r_.name());
          if (b == 0x72) {
            st = push(valtype(s));
          } else {
            st = push(optional_valtype(s));
            if (st && r_.byte() != 0x00) return fail("variant refinements are not supported");
          }
        }
        break;
      }
      case 0x70:
        v->kind = K::List;
        st = push(valtype(s));
        break;
      case 0x67:
        v->kind = K::FixedList;
        st = push(valtype(s));
        v->fixed_len = r_.u32();
        if (r_.ok() && v->fixed_len == 0) return fail("fixed-length list of length 0");
        break;
      case 0x6f: {
        v->kind = K::Tuple;
        uint32_t n = r_.count();
        if (n == 0) return fail("empty tuple");
        for (uint32_t i = 0; i < n && r_.ok() && st; ++i) st = push(valtype(s));
        break;
      }
      case 0x6e:
      case 0x6d: {
        v->kind = b == 0x6e ? K::Flags : K::Enum;
        auto l = labels();
        if (!l) return err(l.error());
        v->labels = std::move(*l);
        if (v->labels.empty()) return fail("flags or enum without names");
        // 32 names pass and 33 are refused. The limit matches flat_size(), which counts flags as
        // one core value.
        if (b == 0x6e && v->labels.size() > 32) return fail("more than 32 flags");
        break;
      }
      case 0x6b:
        v->kind = K::Option;
        st = push(valtype(s));
        break;
      case 0x6a:
        v->kind = K::Result;
        st = push(optional_valtype(s));
        if (st) st = push(optional_valtype(s));
        break;
      case 0x69:
      case 0x68: {
        v->kind = b == 0x69 ? K::Own : K::Borrow;
        uint32_t idx = r_.u32();
        if (!r_.ok()) return err(r_.error());
        // The range test must stay on the left, since the kind is read through s.types[idx].
        if (idx >= s.types.size() || s.types[idx]->kind != TypeDef::Kind::Resource)
          return fail("handle of a type that is not a resource");
        v->resource = s.types[idx]->resource;
        break;
      }
      case 0x66:
      case 0x65:
        return fail("stream and future types are asynchronous and not supported");
      default:
        if (is_prim_byte(b)) {
          if (b == 0x64) return fail("error-context is an asynchronous type and is not supported");
          // A type definition may simply name a primitive. It is returned at once, leaving `v`
          // unused and skipping the depth and weight checks, as it has no subtypes.
          return ValType::of(prim_of(b));
        }
        return fail("bad type");
    }
    if (!st) return err(st.error());
    if (!r_.ok()) return err(r_.error());
    // Bounds that keep layout, flattening and lifting shallow and linear: `weight` counts the nodes of
    // the type unfolded as a tree (shared subtypes count each time they appear).
    uint64_t weight = 1;
    // If a leaf weighs 1, a tuple of two weighs 3, a tuple of two of those 7, then 15 and so on.
    // Level 15 gives 65535 and passes; level 16 gives 131071 and is refused. Subtypes were capped
    // in the same way when they were defined.
    for (const auto& t : v->types) {
      if (!t) continue;
      v->depth = std::max(v->depth, t->depth + 1);
      weight += t->weight;
    }
    // A fixed-length list repeats its element in place: an element of weight 3 and a length of 100
    // give 1 + 3 * 100 = 301. An ordinary list counts its element type once.
    if (v->kind == K::FixedList) weight = 1 + v->types[0]->weight * v->fixed_len;
    v->weight = weight;
    if (v->depth > kMaxTypeDepth) return fail("type nested too deeply");
    if (v->weight > kMaxTypeWeight) return fail("type too large");
    return ValTypePtr(v);
  }

  Result<FuncTypePtr> functype(const Scope& s, bool async) {
    if (async) return fail("asynchronous function types are not supported");
    auto f = std::make_shared<FuncType>();
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) {
      std::string name = r_.name();
      auto t = valtype(s);
      if (!t) return err(t.error());
      f->params.emplace_back(std::move(name), *t);
    }
    uint8_t b = r_.byte();
    if (b == 0x00) {
      auto t = valtype(s);
      if (!t) return err(t.error());
      f->result = *t;
    } else if (b == 0x01) {
      uint32_t m = r_.count();
      // The named form may hold no entry, which means no result and leaves f->result unset, or one
      // entry, whose name is read and dropped.
      if (m > 1) return fail("functions with several named results are not supported");
      for (uint32_t i = 0; i < m && r_.ok(); ++i) {
        r_.name();
        auto t = valtype(s);
        if (!t) return err(t.error());
        f->result = *t;
      }
    } else {
      return fail("bad result list");
    }
    if (!r_.ok()) return err(r_.error());
    return FuncTypePtr(f);
  }

  Result<TypeDefPtr> deftype(Scope& s) {
    // Component and instance types contain declarations that may define types again, one depth
    // further down. This check stops that recursion.
    if (depth_ > limits_.max_depth) return fail("types nested too deeply");
    uint8_t b = r_.byte();
    if (!r_.ok()) return err(r_.error());
    auto d = std::make_shared<TypeDef>();
    switch (b) {
      case 0x40:
      case 0x43: {
        auto f = functype(s, b == 0x43);
        if (!f) return err(f.error());
        d->kind = TypeDef::Kind::Func;
        d->func = *f;
        break;
      }
      case 0x41:
      case 0x42: {
        Scope inner;
        inner.parent = &s;
        // Uses the same reader, because declarations have no byte length of their own and the
        // outer type continues where they end.
        Decoder sub(r_, limits_, depth_ + 1);
        auto st = sub.declarations(inner, b == 0x41);
        if (!st) return err(st.error());
        if (b == 0x41) {
          auto ct = std::make_shared<ComponentType>();
          // Imports and exports are what survives of `inner`; its index spaces were needed just to
          // resolve the declarations.
          ct->imports = std::move(inner.imports);
          ct->exports = std::move(inner.exports);
          d->kind = TypeDef::Kind::Component;
          d->component = ct;
        } else {
          auto it = std::make_shared<InstanceType>();
          it->exports = std::move(inner.exports);
          d->kind = TypeDef::Kind::Instance;
          d->instance = it;
        }
        break;
      }
      case 0x3f: {
        if (r_.byte() != 0x7f) return fail("resource representation other than i32");
        // A new object per definition gives the resource its identity. `defined` marks it as made
        // by a definition, which canon() requires for resource.new and resource.rep.
        auto res = std::make_shared<ResourceType>();
        res->defined = true;
        uint8_t has = r_.byte();
        if (has == 0x01) {
          res->dtor = r_.u32();
          // The destructor must be a core function that is already in the index space at this
          // point.
          if (r_.ok() && *res->dtor >= s.core_funcs) return fail("resource destructor index out of range");
        } else if (has != 0x00) {
          return fail("bad resource destructor");
        }
        d->kind = TypeDef::Kind::Resource;
        d->resource = res;
        break;
      }
      case 0x3e:
        return fail("asynchronous resource destructors are not supported");
      default: {
        // The leading byte is already consumed, so it is handed over for defvaltype() to
        // interpret.
        auto v = defvaltype(b, s);
        if (!v) return err(v.error());
        d->kind = TypeDef::Kind::Val;
        d->val = *v;
      }
    }
    if (!r_.ok()) return err(r_.error());
    return TypeDefPtr(d);
  }

  // The declarations of a component type (imports allowed) or an instance type.
  Status declarations(Scope& s, bool component) {
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) {
      uint8_t b = r_.byte();
      Status st;
      switch (b) {
        case 0x00:
          st = core_type(s);
          break;
        case 0x01: {
          auto t = deftype(s);
          if (!t) return err(t.error());
          s.types.push_back(*t);
          break;
        }
        case 0x02:
          st = alias(nullptr, s);
          break;
        case 0x03:
        case 0x04: {
          if (b == 0x03 && !component) return fail("import declaration in an instance type");
          std::string name = export_name();
          // The name goes along because a declared abstract resource takes its own name from it.
          auto t = externdesc(s, name);
          if (!t) return err(t.error());
          if (!(b == 0x03 ? s.imports : s.exports).emplace_back(name, *t))
            return fail("duplicate name `" + name + "` in a type declaration");
          // Imports and exports alike receive an index, so later declarations in the same type can
          // refer to them.
          add_item(s, *t);
          break;
        }
        default:
          return fail("bad type declaration");
      }
      if (!st) return st;
    }
    if (!r_.ok()) return err(r_.error());
    return {};
  }

  static std::string short_name(const std::string& name) {
    // "wasi:io/error@0.2.0" -> keep as is; resource names are plain words
    return name;
  }

  Result<ExternType> externdesc(const Scope& s, const std::string& name) {
    ExternType t;
    uint8_t b = r_.byte();
    switch (b) {
      case 0x00:
        if (r_.byte() != 0x11) return fail("bad core module descriptor");
        // The core type index is read and dropped, so imported core modules carry no detailed type
        // here.
        r_.u32();
        t.kind = ExternType::Kind::CoreModule;
        break;
      case 0x01:
      case 0x04:
      case 0x05: {
        uint32_t idx = r_.u32();
        if (!r_.ok()) return err(r_.error());
        // One check serves functions, components and instances, since the index refers to the type
        // space in these cases; the kind of the entry is compared below.
        if (idx >= s.types.size()) return fail("type index out of range");
        const auto& d = *s.types[idx];
        if (b == 0x01) {
          if (d.kind != TypeDef::Kind::Func) return fail("function import of a type that is not a function");
          t.kind = ExternType::Kind::Func;
          t.func = d.func;
        } else if (b == 0x04) {
          if (d.kind != TypeDef::Kind::Component) return fail("component import of another type");
          t.kind = ExternType::Kind::Component;
          t.component = d.component;
        } else {
          if (d.kind != TypeDef::Kind::Instance) return fail("instance import of another type");
          t.kind = ExternType::Kind::Instance;
          t.instance = d.instance;
        }
        break;
      }
      case 0x02: {
        t.kind = ExternType::Kind::Value;
        uint8_t vb = r_.byte();
        if (vb == 0x00) {
          // The index of the value is read past without being kept, so t.value stays unset in this
          // form.
          r_.u32();
        } else if (vb == 0x01) {
          auto v = valtype(s);
          if (!v) return err(v.error());
          t.value = *v;
        } else {
          return fail("bad value bound");
        }
        break;
      }
      case 0x03: {
        t.kind = ExternType::Kind::Type;
        uint8_t tb = r_.byte();
        if (tb == 0x00) {
          uint32_t idx = r_.u32();
          if (!r_.ok()) return err(r_.error());
          if (idx >= s.types.size()) return fail("type index out of range");
          // An equality bound passes on the pointers of the existing type, so the new name denotes
          // the same value type or resource and not a copy.
          t.value = s.types[idx]->val;
          t.resource = s.types[idx]->resource;
          if (!t.value && !t.resource) return fail("type bound to something that is not a value or resource");
        } else if (tb == 0x01) {
          // A fresh object makes this resource distinct from others, even from one with the same
          // name. `defined` is not set here, unlike for a resource definition.
          auto res = std::make_shared<ResourceType>();
          auto at = name.find('@');
          res->name = short_name(at == std::string::npos ? name : name.substr(0, at));
          t.resource = res;
        } else {
          return fail("bad type bound");
        }
        break;
      }
      default:
        return fail("bad extern descriptor");
    }
    if (!r_.ok()) return err(r_.error());
    return t;
  }

  // ---- canon, import, export ----
  Result<CanonOptions> options(const Scope& s) {
    // Options may come in any order, and a repeated one replaces the earlier value. Whether the
    // options suffice for the function's type is decided in canon().
    CanonOptions o;
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) {
      uint8_t b = r_.byte();
      switch (b) {
        case 0x00:
          o.encoding = StringEncoding::Utf8;
          break;
        case 0x01:
          o.encoding = StringEncoding::Utf16;
          break;
        case 0x02:
          o.encoding = StringEncoding::Latin1Utf16;
          break;
        case 0x03:
          o.memory = r_.u32();
          if (r_.ok() && *o.memory >= s.core_memories) return fail("memory index out of range");
          break;
        case 0x04:
        case 0x05: {
          uint32_t f = r_.u32();
          if (r_.ok() && f >= s.core_funcs) return fail("function index out of range");
          (b == 0x04 ? o.realloc : o.post_return) = f;
          break;
        }
        case 0x06:
          return fail("the asynchronous canonical ABI (option `async`) is not supported by this runtime");
        case 0x07:
          return fail("the asynchronous canonical ABI (option `callback`) is not supported");
        default:
          return fail("unknown canonical option");
      }
    }
    if (!r_.ok()) return err(r_.error());
    return o;
  }

  Status canon(Component& c, Scope& s) {
    CanonDef d;
    uint8_t b = r_.byte();
    // Shared by the three resource built-ins. It reports through `st`, which is checked after the
    // switch and before d.resource is used.
    auto resource = [&]() -> Status {
      uint32_t idx = r_.u32();
      if (!r_.ok()) return err(r_.error());
      if (idx >= s.types.size() || s.types[idx]->kind != TypeDef::Kind::Resource)
        return fail("resource built-in of a type that is not a resource");
      d.resource = s.types[idx]->resource;
      return {};
    };
    Status st;
    switch (b) {
      case 0x00: {
        if (r_.byte() != 0x00) return fail("bad canon lift");
        d.kind = CanonDef::Kind::Lift;
        d.func = r_.u32();
        if (r_.ok() && d.func >= s.core_funcs) return fail("core function index out of range");
        auto o = options(s);
        if (!o) return err(o.error());
        d.options = *o;
        // The type follows the options in the binary, so it cannot be read together with the
        // function index.
        uint32_t t = r_.u32();
        if (!r_.ok()) return err(r_.error());
        if (t >= s.types.size() || s.types[t]->kind != TypeDef::Kind::Func)
          return fail("canon lift of a type that is not a function");
        d.type = s.types[t]->func;
        // Lifting turns a core function into a component function, so the component space grows;
        // lowering below does the reverse and adds a core function.
        s.funcs.push_back(d.type);
        break;
      }
      case 0x01: {
        if (r_.byte() != 0x00) return fail("bad canon lower");
        d.kind = CanonDef::Kind::Lower;
        d.func = r_.u32();
        if (r_.ok() && d.func >= s.funcs.size()) return fail("function index out of range");
        auto o = options(s);
        if (!o) return err(o.error());
        d.options = *o;
        d.type = s.funcs[d.func];
        ++s.core_funcs;
        break;
      }
      case 0x02:
        d.kind = CanonDef::Kind::ResourceNew;
        st = resource();
        ++s.core_funcs;
        break;
      case 0x03:
        d.kind = CanonDef::Kind::ResourceDrop;
        st = resource();
        ++s.core_funcs;
        break;
      case 0x04:
        d.kind = CanonDef::Kind::ResourceRep;
        st = resource();
        ++s.core_funcs;
        break;
      case 0x07:
        return fail("asynchronous resource.drop is not supported by this runtime");
      default:
        return fail("canonical built-in 0x" + std::string(1, "0123456789abcdef"[b >> 4]) +
                    std::string(1, "0123456789abcdef"[b & 15]) +
                    " belongs to the asynchronous or threading ABI, which this runtime does not support");
    }
    // Must stay ahead of the `defined` check below: after a failed resource() d.resource may be
    // unset.
    if (!st) return st;
    if (d.kind == CanonDef::Kind::Lift || d.kind == CanonDef::Kind::Lower) {
      // Options the function's type needs, as the canonical ABI validates them.
      bool lift = d.kind == CanonDef::Kind::Lift;
      bool params_in_memory = false, result_in_memory = false;
      size_t flat_params = 0, flat_results = 0;
      // Adds up what the parameters need as core values and notes strings or lists among them. A
      // function taking (string, u32) has 2 + 1 = 3 flat parameters and needs memory because of
      // the string.
      for (const auto& [n, t] : d.type->params) {
        params_in_memory = params_in_memory || uses_memory(*t);
        flat_params += flat_size(*t);
      }
      if (d.type->result) {
        result_in_memory = uses_memory(*d.type->result);
        flat_results = flat_size(*d.type->result);
      }
      // At most 16 flat parameters and one flat result travel as core values; beyond that they go
      // through memory. Nine strings make 18 and spill, and a tuple of two u32 spills as a result.
      bool spill_params = flat_params > 16, spill_result = flat_results > 1;
      bool needs_memory = params_in_memory || result_in_memory || spill_params || spill_result;
      // realloc belongs to the side that receives data of unknown size: the callee for parameters
      // when lifting, the caller for the result when lowering. A string parameter thus needs
      // realloc when lifted, but just memory when lowered. A spilled result of a lowered function
      // needs none by itself, as the caller supplies the space.
      bool needs_realloc = lift ? (params_in_memory || spill_params) : result_in_memory;
      if (needs_memory && !d.options.memory)
        return fail("canonical function of type " + to_string(*d.type) + " needs the `memory` option");
      if (needs_realloc && !d.options.realloc)
        return fail("canonical function of type " + to_string(*d.type) + " needs the `realloc` option");
      if (!lift && d.options.post_return) return fail("`post-return` on a lowered function");
    }
    if ((d.kind == CanonDef::Kind::ResourceNew || d.kind == CanonDef::Kind::ResourceRep) &&
        !d.resource->defined)
      return fail("resource.new or resource.rep of a resource defined elsewhere");
    c.canons.push_back(std::move(d));
    c.items.push_back({Item::Kind::Canon, static_cast<uint32_t>(c.canons.size() - 1)});
    return {};
  }

  Status start(Component& c, Scope& s) {
    StartDef d;
    d.func = r_.u32();
    if (r_.ok() && d.func >= s.funcs.size()) return fail("start function index out of range");
    uint32_t n = r_.count();
    for (uint32_t i = 0; i < n && r_.ok(); ++i) {
      d.args.push_back(r_.u32());
      if (r_.ok() && d.args.back() >= s.values) return fail("start argument index out of range");
    }
    d.results = r_.u32();
    if (!r_.ok()) return err(r_.error());
    // Indexing s.funcs relies on the ok() test just before: the range check of d.func is skipped
    // when a read has failed.
    if (d.results > (s.funcs[d.func]->result ? 1u : 0u)) return fail("start function results do not match");
    // A result becomes a new entry in the value space, so later definitions can refer to it.
    s.values += d.results;
    c.starts.push_back(std::move(d));
    c.items.push_back({Item::Kind::Start, static_cast<uint32_t>(c.starts.size() - 1)});
    return {};
  }

  // Whether values of the type live partly in linear memory (strings and lists).
  static bool uses_memory(const ValType& t) {
    // A fixed-length list is not counted by itself, since its elements lie inline; it matters
    // through its element type in the loop. An option of a string is found the same way.
    if (t.kind == ValType::Kind::List || (t.kind == ValType::Kind::Prim && t.prim == Prim::String))
      return true;
    for (const auto& c : t.types)
      if (c && uses_memory(*c)) return true;
    return false;
  }

  // Number of core values of the type, saturating (only compared with small limits).
  static size_t flat_size(const ValType& t) {
    using K = ValType::Kind;
    switch (t.kind) {
      case K::Prim:
        return t.prim == Prim::String ? 2 : 1;
      case K::List:
        return 2;
      case K::FixedList:
        // The product is formed in 64 bits and capped at 1000, far above the limits of 16 and 1 it
        // is compared with, so capping does not change the outcome.
        return std::min<uint64_t>(uint64_t{t.fixed_len} * flat_size(*t.types[0]), 1000);
      case K::Record:
      case K::Tuple: {
        size_t n = 0;
        for (const auto& c : t.types) n = std::min<size_t>(n + flat_size(*c), 1000);
        return n;
      }
      case K::Variant:
      case K::Option:
      case K::Result: {
        size_t m = 0;
        // Cases share their core values, so the widest one counts, plus one for the discriminant:
        // an option of a string takes 1 + 2 = 3.
        for (const auto& c : t.types)
          if (c) m = std::max(m, flat_size(*c));
        return 1 + m;
      }
      default:
        return 1;
    }
  }

  Status import(Component& c, Scope& s) {
    ImportDef d;
    d.name = export_name();
    auto t = externdesc(s, d.name);
    if (!t) return err(t.error());
    d.type = *t;
    // An import takes the next index of its sort, so definitions after it can use it like a local
    // one.
    add_item(s, d.type);
    if (!s.imports.emplace_back(d.name, d.type)) return fail("duplicate import `" + d.name + "`");
    c.imports.push_back(std::move(d));
    c.items.push_back({Item::Kind::Import, static_cast<uint32_t>(c.imports.size() - 1)});
    return {};
  }

  Status export_(Component& c, Scope& s) {
    ExportDef d;
    d.name = export_name();
    auto si = sortidx(s);
    if (!si) return err(si.error());
    d.item = *si;
    uint8_t has = r_.byte();
    if (has == 0x01) {
      auto t = externdesc(s, d.name);
      if (!t) return err(t.error());
      d.ascribed = *t;
    } else if (has != 0x00) {
      return fail("bad export type ascription");
    }
    if (!r_.ok()) return err(r_.error());
    // The ascribed type, if there is one, is what the outside and later definitions see; otherwise
    // the item's own type is used.
    ExternType t = d.ascribed ? *d.ascribed : type_of(s, d.item);
    // type_of() labels core sorts as core modules, so the others have to be refused before the
    // type is recorded.
    if (d.item.sort == Sort::Core && d.item.core != CoreSort::Module) return fail("export of a core item");
    if (d.ascribed && d.ascribed->kind == ExternType::Kind::Func && d.item.sort == Sort::Func &&
        !same_type(*d.ascribed->func, *s.funcs[d.item.idx]))
      return fail("export `" + d.name + "` ascribes " + to_string(*d.ascribed->func) +
                  " to a function of type " + to_string(*s.funcs[d.item.idx]));
    if (d.ascribed && d.ascribed->kind == ExternType::Kind::Instance && d.item.sort == Sort::Instance) {
      // keep the actual functions' types: the ascription may only narrow
      auto it = std::make_shared<InstanceType>();
      // Builds the visible instance from the ascribed names with the actual types. With exports a,
      // b and c and an ascription of a and b, c is hidden; a name the instance lacks is an error.
      // Names in the ascription are unique already, so the result of emplace_back() is not needed.
      for (const auto& [n, et] : d.ascribed->instance->exports) {
        const ExternType* actual = s.instances[d.item.idx]->find(n);
        if (!actual) return fail("export `" + d.name + "` lacks `" + n + "` of its ascribed type");
        if (et.kind == ExternType::Kind::Func &&
            (actual->kind != ExternType::Kind::Func || !same_type(*et.func, *actual->func)))
          return fail("export `" + d.name + "`: `" + n + "` does not have its ascribed type");
        (void)it->exports.emplace_back(n, *actual);
      }
      t.instance = it;
    }
    // Exporting creates a new index for the same item: with three functions in scope, exporting
    // function 0 adds index 3, carrying the exported type.
    add_item(s, t);
    if (!s.exports.emplace_back(d.name, t)) return fail("duplicate export `" + d.name + "`");
    c.exports.push_back(std::move(d));
    c.items.push_back({Item::Kind::Export, static_cast<uint32_t>(c.exports.size() - 1)});
    return {};
  }

  Reader& r_;
  const DecodeLimits& limits_;
  size_t depth_;
};

}  // namespace

// Looks at the first eight bytes alone, so true does not mean that the rest will decode. The
// length test has to come before memcmp.
bool is_component(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPreamble, 8) == 0;
}

// Starts at offset 0 and depth 0 with no parent scope. `bytes` need only live during the call, as
// names and core module bytes are copied into the result.
Result<ComponentPtr> decode_component(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  Reader r(bytes.data(), bytes.data() + bytes.size(), 0);
  Decoder d(r, limits, 0);
  return d.component(nullptr);
}

}  // namespace pexa::wasm::component
