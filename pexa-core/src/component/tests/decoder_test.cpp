// The component decoder on real components (fixtures/components) and on hand-made malformed ones.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "component/binary.hpp"

namespace pexa::wasm::component {
namespace {

// EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value. A
// fixture that does not open is reported by name, and the empty vector it yields then fails to
// decode as well.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(PEXA_FIXTURE_COMPONENTS) + "/" + name + ".wasm", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A tiny writer of component binaries.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Unsigned LEB128: seven bits a byte, lowest first, with the top bit set while more follow. The
  // do loop gives zero its one byte; 201 goes out as 0xc9 0x01.
  Bytes& leb(uint64_t v) {
    do {
      uint8_t x = v & 0x7f;
      v >>= 7;
      b.push_back(x | (v ? 0x80 : 0));
    } while (v);
    return *this;
  }
  Bytes& sleb(int64_t v) {
    for (;;) {
      uint8_t x = v & 0x7f;
      v >>= 7;
      // Stops once the bits left merely repeat bit 6, which a reader takes as the sign. 64 leaves
      // v at 0 but has bit 6 set, so it goes out as 0xc0 0x00; a lone 0x40 would read back as -64.
      bool done = (v == 0 && !(x & 0x40)) || (v == -1 && (x & 0x40));
      b.push_back(x | (done ? 0 : 0x80));
      if (done) return *this;
    }
  }
  Bytes& str(const std::string& s) {
    leb(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // The body is built apart because its byte length has to be written before it.
  Bytes& section(uint8_t id, const Bytes& body) {
    u8(id);
    leb(body.b.size());
    return raw(body.b);
  }
};

// The first four bytes are the same as in a core module; the last four tell the two apart, which
// the `core module` case below depends on.
Bytes component() { return Bytes().raw({0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00}); }

// Module, core instance, an aliased core function `f` and the type func() — enough for a canon lift.
Bytes with_core_func() {
  Bytes c = component();
  // This module is a bare preamble and exports no `f`. The tests need only the indices: the alias
  // in section 6 becomes core function 0 and section 7 adds type 0, which the canons below refer
  // to.
  c.section(1, Bytes().raw({0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}));
  c.section(2, Bytes().leb(1).u8(0x00).leb(0).leb(0));
  c.section(6, Bytes().leb(1).u8(0x00).u8(0x00).u8(0x01).leb(0).str("f"));
  c.section(7, Bytes().leb(1).raw({0x40, 0x00, 0x01, 0x00}));
  return c;
}

TEST(ComponentDecoder, DecodesEveryFixture) {
  for (const char* name : {"echo", "echo_utf16", "echo_latin1_utf16", "no_run", "run_returns_u32",
                           "unknown_import", "wrong_import_type", "exists_renamed", "trap", "resources",
                           "nested_components", "start", "loop", "host_calls", "host_calls_wasi"}) {
    auto bytes = fixture(name);
    auto c = decode_component(bytes);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error();
    EXPECT_FALSE((*c)->type->exports.empty()) << name;
  }
}

TEST(ComponentDecoder, EchoExportsTypedRun) {
  auto bytes = fixture("echo_utf16");
  auto c = decode_component(bytes);
  ASSERT_TRUE(c.ok());
  // Fatal on a mismatch, because the next line indexes entry 0.
  ASSERT_EQ((*c)->type->exports.size(), 1u);
  const auto& [name, ext] = (*c)->type->exports[0];
  EXPECT_EQ(name, "quorvane:node/node");
  ASSERT_EQ(ext.kind, ExternType::Kind::Instance);
  const ExternType* run = ext.instance->find("run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(to_string(*run->func), "func(input: string) -> string");
  ASSERT_EQ((*c)->canons.size(), 1u);
  EXPECT_EQ((*c)->canons[0].options.encoding, StringEncoding::Utf16);
  EXPECT_TRUE((*c)->canons[0].options.post_return.has_value());
}

TEST(ComponentDecoder, AdapterComponentGraph) {
  auto bytes = fixture("host_calls_wasi");
  auto c = decode_component(bytes);
  ASSERT_TRUE(c.ok()) << c.error();
  const Component& root = **c;
  EXPECT_EQ(root.modules.size(), 4u);  // main, WASI adapter, shim, fixup
  EXPECT_GE(root.components.size(), 1u);
  size_t wasi = 0, resources = 0, drops = 0;
  for (const auto& imp : root.imports) {
    if (imp.name.rfind("wasi:", 0) == 0) ++wasi;
    if (imp.type.kind == ExternType::Kind::Instance)
      for (const auto& [n, t] : imp.type.instance->exports)
        if (t.kind == ExternType::Kind::Type && t.resource) ++resources;
  }
  for (const auto& canon : root.canons) drops += canon.kind == CanonDef::Kind::ResourceDrop;
  EXPECT_GT(wasi, 0u);
  EXPECT_GT(resources, 0u);
  EXPECT_GT(drops, 0u);
}

TEST(ComponentDecoder, MalformedInputsFailWithAMessage) {
  // Appends one canon to a component that already has core function 0 and type 0, so a refusal
  // comes from the canon's own bytes and not from a missing index.
  auto canon_with = [](std::initializer_list<uint8_t> canon) {
    Bytes c = with_core_func();
    return c.section(8, Bytes().leb(1).raw(canon)).b;
  };
  Bytes deep = component();
  {
    Bytes types;
    types.leb(201).raw({0x70, 0x7f});                      // list<bool>
    // Entry i + 1 is a list of entry i, which gives 201 nested lists. Indices are written signed
    // because negative values stand for primitives: 0x7f above is -1, and indices from 64 up take
    // two bytes.
    for (int i = 0; i < 200; ++i) types.u8(0x70).sleb(i);  // list<previous>
    deep.section(7, types);
  }
  Bytes wide = component();  // tuple<t, t> nested: small to encode, exponential when unfolded
  {
    Bytes types;
    types.leb(21).raw({0x6f, 0x01, 0x7f});
    // By the rule in ValType::make, tuple<bool> weighs 2 and each step doubles the weight and adds
    // 1: 5, 11, then 3145727 after 20 steps, from 84 bytes of section body. Nesting stays far
    // below that of `deep`, so size is what gets this one refused.
    for (int i = 0; i < 20; ++i) types.raw({0x6f, 0x02}).sleb(i).sleb(i);
    wide.section(7, types);
  }
  std::vector<uint8_t> nested = component().b;
  // Works from the inside out: each pass makes the previous bytes the body of a section 4 in a new
  // component.
  for (int i = 0; i < 100; ++i) {
    Bytes outer = component();
    outer.section(4, Bytes().raw(nested));
    nested = outer.b;
  }
  // Each input breaks one rule, and message_part checks that this rule caused the refusal. A u32
  // has at most five LEB128 bytes, so six fail even when the last adds nothing; five bytes ending
  // in 0x1f carry 33 bits. In the string case the added function type gets index 1, after the one
  // from with_core_func, and the lift names it with no options.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message_part;
  } cases[] = {
      {"empty", {}, "preamble"},
      {"core module", {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}, "preamble"},
      {"section past the end", component().u8(7).leb(100).u8(0).b, "larger"},
      {"overlong integer", component().u8(7).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}).b, "integer"},
      {"u32 in six bytes", component().u8(7).raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}).b, "integer too long"},
      {"u32 above 32 bits", component().u8(7).raw({0xff, 0xff, 0xff, 0xff, 0x1f}).b, "integer too large"},
      {"huge vector", component().section(7, Bytes().leb(0xfffffff)).b, "vector"},
      {"unknown section", component().section(13, Bytes()).b, "unknown section"},
      {"type index out of range", component().section(7, Bytes().leb(1).raw({0x70, 0x05})).b, "out of range"},
      {"trailing bytes", component().section(7, Bytes().leb(1).raw({0x70, 0x7f, 0x00})).b, "trailing"},
      {"bad name utf8", component().section(10, Bytes().leb(1).u8(0).leb(2).raw({0xc3, 0x28})).b, "UTF-8"},
      {"types nested deeply", deep.b, "deeply"},
      {"type unfolding too large", wide.b, "too large"},
      {"components nested deeply", nested, "deeply"},
      {"async lift", canon_with({0x00, 0x00, 0x00, 0x01, 0x06, 0x00}), "asynchronous"},
      {"async built-in", canon_with({0x09, 0x00}), "asynchronous"},
      {"async function type", component().section(7, Bytes().leb(1).raw({0x43, 0x00, 0x01, 0x00})).b,
       "asynchronous"},
      {"stream type", component().section(7, Bytes().leb(1).raw({0x66, 0x00})).b, "asynchronous"},
      {"string without memory",
       with_core_func()
           .section(7, Bytes().leb(1).raw({0x40, 0x01, 0x01, 's', 0x73, 0x01, 0x00}))
           .section(8, Bytes().leb(1).raw({0x00, 0x00, 0x00, 0x00, 0x01}))
           .b,
       "needs the `memory` option"},
      {"duplicate import",
       with_core_func()
           .section(10, Bytes().leb(2).u8(0).str("a").raw({0x01, 0x00}).u8(0).str("a").raw({0x01, 0x00}))
           .b,
       "duplicate import `a`"},
      {"lift of a missing function",
       component().section(8, Bytes().leb(1).raw({0x00, 0x00, 0x00, 0x00, 0x00})).b, "out of range"},
  };
  for (const auto& c : cases) {
    auto r = decode_component(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(ComponentDecoder, CustomSectionsAreNeverRefused) {
  Bytes c = with_core_func();
  c.section(0, Bytes().str("component-name").raw({0xff, 0xff, 0x01, 0x02}));  // malformed name section
  c.section(0, Bytes().leb(5).raw({0xc3, 0x28, 0x00}));                       // name longer than the section
  // Comes after both custom sections, so the one canon found below shows that decoding carried on
  // past them.
  c.section(8, Bytes().leb(1).raw({0x00, 0x00, 0x00, 0x00, 0x00}));           // lift f as func()
  auto r = decode_component(c.b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->canons.size(), 1u);
}

}  // namespace
}  // namespace pexa::wasm::component
