/*
 * Parses the binary form of a WebAssembly module section by section, without compiling it. One
 * path lists the imports and exports with their types: it builds the index spaces while reading
 * sections and resolves the exports against them at the end. Another plans a rewrite in which the
 * module's own memory becomes an import and its start function an export, described as a list of
 * byte ranges instead of an edited copy. A third recognises a module whose whole effect is to run
 * an imported function at start. They share one bounds-checked cursor with a failure flag that
 * callers test before using what they read.
 */
#include "wasm/module_info.hpp"

#include <algorithm>
#include <string>

namespace pexa::wasm {
namespace {

// A forward cursor over bytes it does not own. Once a read fails the flag stays set and reads
// return zero or empty values, so a caller may do several reads and test failed() once. pos_ never
// passes the end, which keeps the subtraction in the length checks from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return pos_ >= bytes_.size(); }
  bool failed() const { return failed_; }
  size_t pos() const { return pos_; }

  uint8_t byte() {
    if (pos_ >= bytes_.size()) return fail(), 0;
    return bytes_[pos_++];
  }
  // Reads a LEB128 number, seven bits per byte with the lowest group first: 0xac 0x02 gives 0x2c +
  // (2 << 7) = 300. Signed constants are also passed through here, but just to step over them,
  // since the result is not sign-extended.
  uint64_t leb(int max_bits) {
    uint64_t result = 0;
    for (int shift = 0; shift < max_bits + 7; shift += 7) {
      uint8_t b = byte();
      if (failed_) return 0;
      // With max_bits 64 the loop can reach shift 70, and shifting a 64-bit value that far is
      // undefined, so those bits are dropped.
      if (shift < 64) result |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return result;
    }
    fail();
    return 0;
  }
  uint32_t u32() { return static_cast<uint32_t>(leb(32)); }
  void skip(size_t n) {
    // Compares with the bytes left instead of computing pos_ + n, which could overflow for a huge
    // n.
    if (n > bytes_.size() - pos_) return fail();
    pos_ += n;
  }
  std::string name() {
    uint32_t n = u32();
    if (failed_ || n > bytes_.size() - pos_) return fail(), std::string();
    std::string out(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return out;
  }
  // Cuts out the next n bytes as a reader of their own and moves past them, however much of them
  // the caller then reads. The two failure flags are separate: an error inside the section does
  // not show on this reader and has to be checked on the returned one.
  Reader sub(size_t n) {
    if (n > bytes_.size() - pos_) return fail(), Reader({});
    Reader r(bytes_.subspan(pos_, n));
    pos_ += n;
    return r;
  }
  void fail() { failed_ = true; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Maps a value type's byte to ValType. For an unknown byte it returns false and leaves `out`
// unset. A failed read yields 0, which is no known code, so truncated input is refused here too.
bool val_type(uint8_t code, ValType& out) {
  switch (code) {
    case 0x7f:
      out = ValType::kI32;
      return true;
    case 0x7e:
      out = ValType::kI64;
      return true;
    case 0x7d:
      out = ValType::kF32;
      return true;
    case 0x7c:
      out = ValType::kF64;
      return true;
    case 0x7b:
      out = ValType::kV128;
      return true;
    case 0x70:
      out = ValType::kFuncRef;
      return true;
    case 0x6f:
      out = ValType::kExternRef;
      return true;
    default:
      return false;
  }
}

// Reads the limits of a table or memory. Bit 0 of the flags says a maximum follows, bit 1 means
// shared, bit 2 means 64-bit sizes: flags 0x03 is a shared memory with a maximum. Errors are left
// on the reader for the caller to check.
Limits limits(Reader& r, bool& shared, bool& memory64) {
  uint8_t flags = r.byte();
  shared = flags & 0x02;
  memory64 = flags & 0x04;
  int bits = memory64 ? 64 : 32;
  Limits out;
  out.min = r.leb(bits);
  if (flags & 0x01) out.max = r.leb(bits);
  return out;
}

// Skips a constant expression up to and including its `end`.
void skip_const_expr(Reader& r) {
  while (!r.failed()) {
    uint8_t op = r.byte();
    switch (op) {
      case 0x0b:
        return;  // end
      // Operands must be consumed by their own length, because they can contain the byte of `end`:
      // 41 0b 0b is i32.const 11 followed by the end.
      case 0x41:
        r.leb(32);
        break;  // i32.const
      case 0x42:
        r.leb(64);
        break;  // i64.const
      case 0x43:
        r.skip(4);
        break;  // f32.const
      case 0x44:
        r.skip(8);
        break;  // f64.const
      case 0x23:
        r.u32();
        break;  // global.get
      case 0xd0:
        r.byte();
        break;  // ref.null
      case 0xd2:
        r.u32();
        break;  // ref.func
      case 0x6a:
      case 0x6b:
      case 0x6c:  // i32 add, sub, mul (extended constants)
      case 0x7c:
      case 0x7d:
      case 0x7e:
        break;  // i64 add, sub, mul
      case 0xfd:
        r.u32();
        r.skip(16);
        break;  // v128.const
      default:
        // The operand length of an unknown opcode is unknown, so the end of the expression cannot
        // be found.
        r.fail();
        return;
    }
  }
}

}  // namespace

// Collects imports and exports with their types, or returns an error for malformed or unsupported
// input. The vectors below are the module's index spaces: imports are appended first and
// definitions after them, as the binary format orders its sections.
pexa::Result<ModuleInfo> read_module_info(std::span<const uint8_t> wire_bytes) {
  Reader r(wire_bytes);
  r.skip(8);  // magic and version, checked by the engine
  std::vector<FuncType> types;
  std::vector<uint32_t> func_types;  // function index space -> type index
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  std::vector<uint32_t> tags;
  ModuleInfo info;
  struct RawExport {
    std::string name;
    uint8_t kind;
    uint32_t index;
  };
  // Exports hold just a kind and an index, so they are kept raw until all sections are read and
  // then resolved.
  std::vector<RawExport> raw_exports;

  auto func_type_at = [&](uint32_t index, FuncType& out) {
    if (index >= types.size()) return false;
    out = types[index];
    return true;
  };

  while (!r.done() && !r.failed()) {
    uint8_t id = r.byte();
    uint32_t size = r.u32();
    Reader s = r.sub(size);
    // The section's declared size runs past the module; the check after the loop turns this into
    // an error.
    if (r.failed()) break;
    switch (id) {
      case 1: {  // types
        // The failure test in these loops bounds them: a count of billions in a short section
        // stops at the first read past its end.
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          if (s.byte() != 0x60) return pexa::err("unsupported type form in type section");
          FuncType t;
          for (uint32_t k = s.u32(); k > 0 && !s.failed(); --k) {
            ValType v;
            if (!val_type(s.byte(), v)) return pexa::err("unsupported value type");
            t.params.push_back(v);
          }
          for (uint32_t k = s.u32(); k > 0 && !s.failed(); --k) {
            ValType v;
            if (!val_type(s.byte(), v)) return pexa::err("unsupported value type");
            t.results.push_back(v);
          }
          types.push_back(std::move(t));
        }
        break;
      }
      case 2: {  // imports
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          ImportType imp;
          imp.module = s.name();
          imp.name = s.name();
          uint8_t kind = s.byte();
          switch (kind) {
            case 0: {
              uint32_t t = s.u32();
              imp.type.kind = ExternKind::kFunc;
              if (!func_type_at(t, imp.type.func)) return pexa::err("import names an unknown type");
              // Imported functions take the lowest function indices: after two imports, the first
              // function of section 3 has index 2.
              func_types.push_back(t);
              break;
            }
            case 1: {
              imp.type.kind = ExternKind::kTable;
              if (!val_type(s.byte(), imp.type.table.element)) return pexa::err("unsupported table type");
              bool shared, m64;
              imp.type.table.limits = limits(s, shared, m64);
              tables.push_back(imp.type.table);
              break;
            }
            case 2: {
              imp.type.kind = ExternKind::kMemory;
              imp.type.memory.limits = limits(s, imp.type.memory.shared, imp.type.memory.memory64);
              memories.push_back(imp.type.memory);
              break;
            }
            case 3: {
              imp.type.kind = ExternKind::kGlobal;
              if (!val_type(s.byte(), imp.type.global.type)) return pexa::err("unsupported global type");
              imp.type.global.mutable_ = s.byte() == 1;
              globals.push_back(imp.type.global);
              break;
            }
            case 4: {
              imp.type.kind = ExternKind::kTag;
              s.byte();
              tags.push_back(s.u32());
              break;
            }
            default:
              return pexa::err("unknown import kind");
          }
          info.imports.push_back(std::move(imp));
        }
        break;
      }
      case 3:  // functions
        // These type indices are stored unchecked; an export that uses one has it checked when it
        // is resolved.
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) func_types.push_back(s.u32());
        break;
      case 4:  // tables
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          TableType t;
          uint8_t first = s.byte();
          // A table with an initialiser starts with 0x40 and a reserved byte where the element
          // type would be, and its expression follows the limits.
          bool with_init = first == 0x40;
          if (with_init) {
            s.byte();  // reserved 0x00
            first = s.byte();
          }
          if (!val_type(first, t.element)) return pexa::err("unsupported table type");
          bool shared, m64;
          t.limits = limits(s, shared, m64);
          if (with_init) skip_const_expr(s);
          tables.push_back(t);
        }
        break;
      case 5:  // memories
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          MemoryType m;
          m.limits = limits(s, m.shared, m.memory64);
          memories.push_back(m);
        }
        break;
      case 6:  // globals
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          GlobalType g;
          if (!val_type(s.byte(), g.type)) return pexa::err("unsupported global type");
          g.mutable_ = s.byte() == 1;
          // The initial value is not needed, but it has to be stepped over to reach the next
          // global.
          skip_const_expr(s);
          globals.push_back(g);
        }
        break;
      case 7:  // exports
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          RawExport e;
          e.name = s.name();
          e.kind = s.byte();
          e.index = s.u32();
          raw_exports.push_back(std::move(e));
        }
        break;
      case 13:  // tags
        for (uint32_t n = s.u32(); n > 0 && !s.failed(); --n) {
          s.byte();
          tags.push_back(s.u32());
        }
        break;
      // Other sections, such as code and data, are ignored; sub() has already moved past them.
      default:
        break;
    }
    if (s.failed()) return pexa::err("malformed section " + std::to_string(id));
  }
  if (r.failed()) return pexa::err("malformed module");

  for (auto& e : raw_exports) {
    ExportType out;
    out.name = std::move(e.name);
    switch (e.kind) {
      case 0:
        out.type.kind = ExternKind::kFunc;
        // Two lookups, each with its own bound: the function index gives a type index, and that
        // gives the signature.
        if (e.index >= func_types.size() || !func_type_at(func_types[e.index], out.type.func))
          return pexa::err("export names an unknown function");
        break;
      case 1:
        out.type.kind = ExternKind::kTable;
        if (e.index >= tables.size()) return pexa::err("export names an unknown table");
        out.type.table = tables[e.index];
        break;
      case 2:
        out.type.kind = ExternKind::kMemory;
        if (e.index >= memories.size()) return pexa::err("export names an unknown memory");
        out.type.memory = memories[e.index];
        break;
      case 3:
        out.type.kind = ExternKind::kGlobal;
        if (e.index >= globals.size()) return pexa::err("export names an unknown global");
        out.type.global = globals[e.index];
        break;
      case 4:
        out.type.kind = ExternKind::kTag;
        break;
      default:
        return pexa::err("unknown export kind");
    }
    info.exports.push_back(std::move(out));
  }
  return info;
}

size_t ModulePlan::size() const {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

// Copies the pieces into one contiguous buffer that no longer depends on the wire bytes or on the
// plan's own sections.
std::vector<uint8_t> ModulePlan::joined() const {
  std::vector<uint8_t> out;
  out.reserve(size());
  for (auto p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {

// Offsets into the module, so content_of needs the same bytes the section was found in. For 05 03
// 01 00 01 at offset 8, start is 8, content is 10 and end is 13.
struct Section {
  uint8_t id;
  size_t start, content, end;  // the section's first byte, its content's, and one past its last
  std::span<const uint8_t> content_of(std::span<const uint8_t> module) const {
    return module.subspan(content, end - content);
  }
};

// Writes an unsigned LEB128 number in its shortest form, the reverse of Reader::leb. The loop
// tests at the end so that zero still produces one byte.
void put_leb(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(b | (v ? 0x80 : 0));
  } while (v);
}

void put_name(std::vector<uint8_t>& out, std::string_view name) {
  put_leb(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
}

// A section of id `id` around `content`.
std::vector<uint8_t> section_of(uint8_t id, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{id};
  put_leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The import section with one more entry, the module's own memory (its limits as they stand), or
// nothing when the module's memory cannot be pooled.
std::optional<std::vector<uint8_t>> imports_with_memory(std::span<const uint8_t> module, const Section* imports,
                                                        const Section& memory, MemoryType& type) {
  // The memory section: exactly one memory, neither shared nor 64-bit; its limits are kept as bytes.
  Reader m(memory.content_of(module));
  // A failed read gives 0 and is refused by the same test.
  if (m.u32() != 1) return std::nullopt;
  const size_t limits_at = m.pos();
  type.limits = limits(m, type.shared, type.memory64);
  // The reader must be at the end, because everything from limits_at onwards is copied as the
  // limits.
  if (m.failed() || !m.done() || type.shared || type.memory64) return std::nullopt;
  auto limit_bytes = memory.content_of(module).subspan(limits_at);

  // No imported memory may be there already.
  uint32_t count = 0;
  std::span<const uint8_t> entries;
  if (imports) {
    Reader i(imports->content_of(module));
    count = i.u32();
    const size_t entries_at = i.pos();
    // The entries are walked to find a memory import and to prove that they fill the section
    // exactly; they are then copied unchanged.
    for (uint32_t n = 0; n < count && !i.failed(); ++n) {
      i.name();
      i.name();
      switch (i.byte()) {
        case 0:
          i.u32();
          break;
        case 1: {
          i.byte();
          bool shared, m64;
          limits(i, shared, m64);
          break;
        }
        case 2:
          return std::nullopt;
        case 3:
          i.byte();
          i.byte();
          break;
        case 4:
          i.byte();
          i.u32();
          break;
        default:
          return std::nullopt;
      }
    }
    if (i.failed() || !i.done()) return std::nullopt;
    entries = imports->content_of(module).subspan(entries_at);
  }
  // Appending at the end leaves other imports in place, and a memory does not shift function,
  // table or global indices. As the module has no other memory, its own was index 0 and stays
  // index 0. The count is encoded anew, since going from 127 to 128 entries makes it a byte
  // longer.
  std::vector<uint8_t> content;
  put_leb(content, count + 1);
  content.insert(content.end(), entries.begin(), entries.end());
  put_name(content, kPoolModule);
  put_name(content, kPoolMemory);
  content.push_back(2);
  content.insert(content.end(), limit_bytes.begin(), limit_bytes.end());
  return section_of(2, content);
}

// The export section with one more entry, the start function under a name no other export has, or
// nothing when the sections cannot be read.
std::optional<std::vector<uint8_t>> exports_with_start(std::span<const uint8_t> module, const Section* exports,
                                                       const Section& start, std::string& name) {
  Reader st(start.content_of(module));
  const uint32_t func = st.u32();
  if (st.failed() || !st.done()) return std::nullopt;
  uint32_t count = 0;
  std::span<const uint8_t> entries;
  std::vector<std::string> taken;
  if (exports) {
    Reader e(exports->content_of(module));
    count = e.u32();
    const size_t entries_at = e.pos();
    for (uint32_t n = 0; n < count && !e.failed(); ++n) {
      taken.push_back(e.name());
      e.byte();
      e.u32();
    }
    if (e.failed() || !e.done()) return std::nullopt;
    entries = exports->content_of(module).subspan(entries_at);
  }
  // An export name must be unique in a module, so apostrophes are added until the name is free.
  // The chosen name goes back to the caller through `name`.
  name = kStartExport;
  while (std::find(taken.begin(), taken.end(), name) != taken.end()) name += '\'';
  std::vector<uint8_t> content;
  put_leb(content, count + 1);
  content.insert(content.end(), entries.begin(), entries.end());
  put_name(content, name);
  content.push_back(0);
  put_leb(content, func);
  return section_of(7, content);
}

}  // namespace

// Returns the index of the imported function that the module runs at start, provided it holds
// nothing but custom sections, types, function imports and a start section. Since every import is
// a function, an import's position is also its function index.
std::optional<uint32_t> start_only_import(std::span<const uint8_t> wire_bytes) {
  Reader r(wire_bytes);
  r.skip(8);
  uint32_t imports = 0;
  std::optional<uint32_t> start;
  while (!r.done() && !r.failed()) {
    uint8_t id = r.byte();
    uint32_t size = r.u32();
    Reader s = r.sub(size);
    if (r.failed()) return std::nullopt;
    switch (id) {
      case 0:  // custom
      case 1:  // types
        break;
      case 2:  // imports: functions only
        for (uint32_t n = imports = s.u32(); n > 0 && !s.failed(); --n) {
          s.name();
          s.name();
          if (s.byte() != 0) return std::nullopt;
          s.u32();
        }
        if (s.failed() || !s.done()) return std::nullopt;
        break;
      case 8:
        start = s.u32();
        if (s.failed() || !s.done()) return std::nullopt;
        break;
      default:  // anything the module defines, exports or initialises
        return std::nullopt;
    }
  }
  // Without an import section `imports` is 0, so any start index is refused.
  if (r.failed() || !start || *start >= imports) return std::nullopt;
  return start;
}

// Plans the rewrite, or returns nothing when the bytes cannot be split into sections or neither
// change applies. The two changes are independent: a memory that cannot be pooled does not prevent
// the start function from being exported. The pieces refer to wire_bytes, which must outlive them.
std::optional<ModulePlan> plan_module(std::span<const uint8_t> wire_bytes) {
  std::vector<Section> sections;
  Reader r(wire_bytes);
  r.skip(8);
  while (!r.done() && !r.failed()) {
    Section sec{};
    sec.start = r.pos();
    sec.id = r.byte();
    uint32_t size = r.u32();
    sec.content = r.pos();
    r.skip(size);
    sec.end = r.pos();
    if (!r.failed()) sections.push_back(sec);
  }
  if (r.failed()) return std::nullopt;
  // The returned pointers stay valid because `sections` no longer grows.
  auto find = [&](uint8_t id) -> const Section* {
    for (const Section& sec : sections)
      if (sec.id == id) return &sec;
    return nullptr;
  };
  const Section* imports = find(2);
  const Section* memory = find(5);
  const Section* exports = find(7);
  const Section* start = find(8);

  // Byte ranges of the original replaced by new sections (an empty range inserts).
  struct Edit {
    size_t from, to;
    std::span<const uint8_t> with;
  };
  std::vector<Edit> edits;
  ModulePlan plan;
  MemoryType memory_type;
  if (memory) {
    if (auto section = imports_with_memory(wire_bytes, imports, *memory, memory_type)) {
      plan.pooled_memory = memory_type;
      plan.import_section = std::move(*section);
    }
  }
  std::string start_name;
  if (start) {
    if (auto section = exports_with_start(wire_bytes, exports, *start, start_name)) {
      plan.start_export = start_name;
      plan.export_section = std::move(*section);
    }
  }
  if (!plan.pooled_memory && !plan.start_export) return std::nullopt;

  if (plan.pooled_memory) {
    if (imports) {
      edits.push_back({imports->start, imports->end, plan.import_section});
    } else {
      // Before the first section that must follow the import section.
      size_t at = wire_bytes.size();
      // Custom and type sections may stay in front. The search always finds a place, since the
      // memory section itself has id 5.
      for (const Section& sec : sections) {
        if (sec.id != 0 && sec.id != 1) {
          at = sec.start;
          break;
        }
      }
      edits.push_back({at, at, plan.import_section});
    }
    // The memory is now imported, so its definition goes; keeping it would give the module a
    // second memory.
    edits.push_back({memory->start, memory->end, {}});
  }
  if (plan.start_export) {
    // The export section comes right before the start section: without one, it takes its place.
    if (exports) {
      edits.push_back({exports->start, exports->end, plan.export_section});
      // With the start section removed, instantiation no longer runs the function; it runs when
      // the export named in start_export is called.
      edits.push_back({start->start, start->end, {}});
    } else {
      edits.push_back({start->start, start->end, plan.export_section});
    }
  }
  // The walk below needs ascending offsets. On equal starts the empty range sorts first, so an
  // insertion precedes the removal of the section at that spot.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.from != b.from ? a.from < b.from : a.to < b.to;
  });
  // Emits the untouched bytes between edits and the new sections in their place. In a 40-byte
  // module, inserting imports at 12 and removing a memory at 12 to 17 gives bytes 0 to 12, the
  // import section, then bytes 17 to 40.
  size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.from > pos) plan.pieces.push_back(wire_bytes.subspan(pos, e.from - pos));
    if (!e.with.empty()) plan.pieces.push_back(e.with);
    pos = std::max(pos, e.to);
  }
  if (pos < wire_bytes.size()) plan.pieces.push_back(wire_bytes.subspan(pos));
  return plan;
}

}  // namespace pexa::wasm
