/*
 * Tests JSON in both directions: values written in compact and pretty form, and text read back
 * into values or records, with faults that name line and column. Compact output is held against
 * the library's own dump, and text written in pieces against the compact form of the whole. Sample
 * and its read_value stand for a record type; the record tests run a text through read_sample,
 * which drives parse_document and Reader by hand, and through read_record, so both must give the
 * same values and messages.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/record.hpp"
#include "common/utf8.hpp"

namespace pexa::json {
namespace {

TEST(JsonForms, PrettyAndCompactFollowTheSystemLayout) {
  // Keys come out sorted, so b, a, c turns into a, b, c. Floats keep their fraction (2.0, not 2),
  // and empty containers stay on one line even in the pretty form.
  auto v = parse(R"({"b":[1,2.0,{}],"a":{"z":[],"y":"\u00e9"},"c":10.0})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(compact(*v), R"({"a":{"y":"é","z":[]},"b":[1,2.0,{}],"c":10.0})");
  EXPECT_EQ(pretty(*v),
            "{\n  \"a\": {\n    \"y\": \"é\",\n    \"z\": []\n  },\n  \"b\": [\n    1,\n    2.0,\n    {}\n  ],\n"
            "  \"c\": 10.0\n}");
}

TEST(JsonForms, DeclaredOrderIsKeptForRecords) {
  OrderedJson j;
  j["z"] = 1;
  j["a"] = 2;
  EXPECT_EQ(compact(j), R"({"z":1,"a":2})");
}

// The compact form is written by our own writer: byte for byte the library's, whatever the strings hold.
TEST(JsonForms, CompactIsTheLibrarysFormForAnyContent) {
  // Indent -1 means no line breaks, false leaves non-ASCII text unescaped, and replace writes
  // U+FFFD for broken UTF-8, where the default handler would throw.
  auto library = [](const auto& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); };
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  const std::string texts[] = {
      "", every_ascii, "Пакет «агент» — 😀", "a\"b\\c/d", "\xff", "ab\xc3", "\xc3(", "\xe0\x80\x80",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\x80ok\xc0\xafé", "\xf0\x9f\x98", "\x7f\x1f\x00z",
  };
  Json all = Json::array();
  for (const std::string& t : texts) {
    Json object = {{t, t}, {"n", nullptr}};
    EXPECT_EQ(compact(Json(t)), library(Json(t)));
    EXPECT_EQ(compact(object), library(object));
    all.push_back(std::move(object));
  }
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value; the library writes NaN as null,
  // since JSON has no form for it.
  all.push_back(Json{{"i", -42}, {"u", 18446744073709551615ull}, {"f", 0.1}, {"big", 1e300}, {"neg0", -0.0},
                     {"nan", std::nan("")}, {"t", true}, {"f2", false}, {"e", Json::array()}, {"o", Json::object()}});
  all.push_back(Json::binary({1, 2, 3}));
  EXPECT_EQ(compact(all), library(all));
  OrderedJson ordered;
  ordered["z"] = "\x01";
  ordered["a"] = {1, "b\xff"};
  EXPECT_EQ(compact(ordered), library(ordered));

  // Random bytes, mostly valid UTF-8 with some breakage, as strings and keys.
  std::uint32_t seed = 12345;
  // The fixed seed gives the same texts on every run, so a failing round can be repeated. The
  // comma makes the update happen before the result is taken from it.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "é", "€", "😀", "\xc3", "\x80", "\xff", "\xe2\x82", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string t;
    // Joins 0 to 11 pieces. Broken ones may meet and form a whole character: \xc3 followed by \x80
    // is valid, \xc3 followed by a is not.
    for (unsigned n = next() % 12; n > 0; --n) t += pieces[next() % std::size(pieces)];
    Json v = {{t, Json::array({t, round})}};
    ASSERT_EQ(compact(v), library(v)) << ::testing::PrintToString(t);
  }
}

// A file's text written piece by piece is the compact form of its lossy text, whatever the pieces cut.
TEST(JsonForms, LossyStringTextInPiecesIsTheCompactFormOfTheLossyText) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  // Sequences and broken ones astride every cut of the pieces below.
  const std::string_view unit = "ab\"\x01😀€\xe2\x82\xf0\x9f\x98\n\xffé\\";
  std::string long_text;
  // unit has 21 bytes, so the prefixes run from 8 to 21 bytes; the one of 9 ends after the first
  // byte of €. Together they make 43,480 bytes, far more than the largest piece.
  for (std::size_t i = 0; i < 3000; ++i) long_text += unit.substr(0, 8 + i % (unit.size() - 7));
  const std::string texts[] = {"", "x", every_byte, "Пакет «агент» — 😀", "ok\x80ok\xc0\xafé", "\xf0\x9f\x98",
                               "\xed\xa0\x80\xf4\x90\x80\x80", "\x7f\x1f\x00z", long_text};
  for (const std::string& t : texts) {
    const std::string want = compact(Json(utf8::lossy(t)));
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
      LossyStringText text(t);
      EXPECT_EQ(text.size(), want.size());
      std::string got;
      while (text.append_next(got, piece)) {
      }
      EXPECT_EQ(got, want) << "piece " << piece << ": " << ::testing::PrintToString(t.substr(0, 40));
    }
  }
}

TEST(JsonParse, IntegersAndFloatsStayApart) {
  auto v = parse(R"([10, 10.0, -3, 1e2, 18446744073709551615, 1.5])");
  ASSERT_TRUE(v);
  // is_number_integer holds for unsigned values too, so 2^64 - 1, which no signed 64-bit integer
  // can hold, is checked with is_number_unsigned. An exponent alone makes a float: 1e2 is written
  // as 100.0.
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[1].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_EQ(compact(*v), "[10,10.0,-3,100.0,18446744073709551615,1.5]");
}

TEST(JsonParse, FaultsNameLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"a\": 1,\n \"b\" 2}", "expected `:` at line 2 column 6"},
      {"[1, 2", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(JsonParse, DeepNestingIsRefusedNotACrash) {
  // Recursing once for each bracket could exhaust the stack. The brackets are never closed either,
  // so the message is checked to tell the depth limit from an early end of text.
  std::string deep(100000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("recursion limit exceeded"), std::string::npos);
}

// Has one field for each way of reading: name must be present, note may be absent or null, and
// flag and xs keep these initial values when absent. A null flag is a fault.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<double> xs;
};

bool read_value(Reader& r, const std::string& path, Sample& out) {
  Fields f(r, path, "struct Sample");
  f.required("name", out.name);
  f.optional("note", out.note);
  f.with_default("flag", out.flag);
  f.with_default("xs", out.xs);
  return f.finish();
}

// The result of read_value can be ignored because the reader keeps the fault; failed() is asked
// before s is handed out.
Result<Sample> read_sample(const std::string& text) {
  auto doc = parse_document(text);
  if (!doc) return err(doc.error());
  Reader r(*doc);
  Sample s;
  read_value(r, "", s);
  if (r.failed()) return err(r.error());
  return s;
}

TEST(RecordReader, ReadsKnownKeysAndIgnoresOthers) {
  // read_record reads a clean text without positions first; a repeated unknown key sends it to the
  // reading with them.
  for (const char* text : {R"({"name":"a","other":[1],"note":null,"xs":[1,2.5]})",
                           R"({"name":"a","other":[1],"other":{},"note":null,"xs":[1,2.5]})"}) {
    for (const auto& s : {read_sample(text), read_record<Sample>(text)}) {
      ASSERT_TRUE(s) << text << ": " << s.error();
      EXPECT_EQ(s->name, "a");
      EXPECT_FALSE(s->note);
      EXPECT_EQ(s->xs, (std::vector<double>{1, 2.5}));
    }
  }
}

TEST(RecordReader, PathsAreJsonPointers) {
  auto doc = parse_document(R"({"a/b":{"c~d":[10,20],"":true},"n":1})");
  ASSERT_TRUE(doc) << doc.error();
  Reader r(*doc);
  EXPECT_EQ(*r.at_path(""), doc->value);
  EXPECT_EQ(*r.at_path("/a~1b/c~0d/1"), 20);
  EXPECT_EQ(*r.at_path("/a~1b/"), true);
  // child_path takes the raw key and escapes it itself: "c~d" becomes "c~0d", so the whole path is
  // "/a~1b/c~0d/0". Passing an escaped key would escape it twice.
  EXPECT_EQ(*r.at_path(child_path(child_path("/a~1b", "c~d"), 0)), 10);
  // Whatever a pointer does not reach reads as null.
  for (const char* path : {"/a~1b/c~0d/01", "/a~1b/c~0d/2", "/a~1b/c~0d/-", "/a~1b/c~0d/+1", "/a~1b/c~0d/",
                           "/a~2b", "/a~", "/x", "a", "/n/0", "/n/x", "/a~1b/c~0d/0/0"})
    EXPECT_TRUE(r.at_path(path)->is_null()) << path;
}

// A wrong value is reported where it starts, a repeated field at its second key, and a missing one
// at the closing brace, column 13 of {"flag":true}. With two wrong values the order in the text
// decides: flag at column 9 wins although read_value asks for name first.
TEST(RecordReader, FaultsNameTheKeyLineAndColumn) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"name\":\"a\",\n\"name\":\"b\"}", "duplicate field `name` at line 2 column 1"},
      {"{\"flag\":true}", "missing field `name` at line 1 column 13"},
      {"{\"name\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"name\":\"a\",\"flag\":null}", "invalid type: null, expected a boolean at line 1 column 20"},
      {"{\"name\":\"a\",\"xs\":[1,\"x\"]}", "invalid type: string \"x\", expected f64 at line 1 column 21"},
      {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      // The fault earliest in the text wins.
      {"{\"flag\":1,\"name\":2}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      // Unknown keys may repeat.
      {"{\"x\":1,\"x\":2}", "missing field `name` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    for (const auto& s : {read_sample(c.text), read_record<Sample>(c.text)}) {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace pexa::json
