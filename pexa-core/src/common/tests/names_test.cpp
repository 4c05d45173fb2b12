#include "common/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/text.hpp"

namespace pexa {
namespace {

using std::string_literals::operator""s;

TEST(Names, SegmentRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  pkg-1 ", "pkg-1"},
      {"a.b", "a.b"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {" . ", std::nullopt},
      {"..", std::nullopt},
      {"a..b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\\b", std::nullopt},
      {"ж", "ж"},
      // Unicode white space is trimmed as well: no-break space, ideographic space, next line.
      {"\u00A0pkg\u3000", "pkg"},
      {"\u0085pkg\u0085", "pkg"},
      {"a\u00A0b", "a\u00A0b"},
      // Not UTF-8.
      {"p\xFF", std::nullopt},
      {"\xC3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::path_segment(c.in), c.out) << c.in;
}

// A control character would cut the path short at the system call or reach a terminal: refused
// wherever it stands, unless it is white space at an end (then trimmed).
TEST(Names, SegmentRefusesControlCharacters) {
  auto utf8 = [](char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    return std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  };
  std::vector<char32_t> controls;
  for (char32_t c = 0; c < 0x20; ++c) controls.push_back(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) controls.push_back(c);
  for (char32_t c : controls) {
    const std::string ch = utf8(c);
    const bool white = (c >= 0x09 && c <= 0x0D) || c == 0x85;
    const std::optional<std::string> at_end = white ? std::optional<std::string>("p1") : std::nullopt;
    const struct {
      std::string name;
      std::optional<std::string> out;
    } cases[] = {
        {"plan" + ch + "x", std::nullopt}, {"p1" + ch, at_end}, {ch + "p1", at_end}, {ch, std::nullopt}};
    for (const auto& k : cases) {
      SCOPED_TRACE("U+" + std::to_string(static_cast<unsigned>(c)) + " in a name of " +
                   std::to_string(k.name.size()) + " bytes");
      EXPECT_EQ(names::path_segment(k.name), k.out);
    }
    EXPECT_TRUE(names::is_control(c));
  }
  EXPECT_FALSE(names::is_control(U'\u00A0'));
  EXPECT_FALSE(names::is_control(U' '));
}

// One length for every taker of a name, routes and agent tools alike: 128 bytes, not characters.
TEST(Names, SegmentLengthCountsBytes) {
  EXPECT_TRUE(names::path_segment(std::string(128, 'x')));
  EXPECT_FALSE(names::path_segment(std::string(129, 'x')));
  EXPECT_TRUE(names::path_segment(testing::repeat("ж", 64)));             // 128 bytes
  EXPECT_FALSE(names::path_segment(testing::repeat("ж", 65)));            // 65 characters, 130 bytes
  EXPECT_TRUE(names::path_segment("  " + std::string(128, 'x') + "  "));  // counted after trimming
}

// The folders the system keeps beside packages are never package ids, however the name is written.
TEST(Names, PackageIdsNeverNameTheSystemsOwnFolders) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"wasm-cache", std::nullopt},  {" chats ", std::nullopt},  {".trash", std::nullopt},
      {".pexa-install", std::nullopt}, {".hidden", std::nullopt}, {"\u00A0.x", std::nullopt},
      {"wasm-cache2", "wasm-cache2"}, {"my-chats", "my-chats"}, {"Chats", "Chats"},
      {"a.b", "a.b"},                 {" pkg ", "pkg"},          {"a/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::path_package_id(c.in), c.out) << c.in;
  // The segment rule alone still takes them: canvas names and other segments are not package ids.
  EXPECT_EQ(names::path_segment("chats"), "chats");
  EXPECT_EQ(names::path_segment(".hidden"), ".hidden");
}

// What something new may be called (a package folder, a canvas) is what every route can reach again:
// nothing trimmed away, at most 128 bytes, no control or bidirectional format character; a package also
// keeps off the reserved folders.
TEST(Names, NewNamesAreTheOnesEveryRouteReaches) {
  const std::string e64 = testing::repeat("é", 64);  // 128 bytes
  const std::vector<std::string> ok = {
      "p", "pkg-1.2", "ж", "a\u00A0b", std::string(128, 'x'), e64,
      // Neighbours of the bidirectional ranges.
      "a\u2029b", "a\u202Fb", "a\u2065b", "a\u206Ab", "a\u200Db", "a\u061Bb"};
  for (const std::string& name : ok) {
    EXPECT_TRUE(names::new_segment(name)) << name;
    EXPECT_TRUE(names::installable_package_id(name)) << name;
  }
  const std::string refused[] = {
      "",           " p",          "p ",           "p\n",          "\np",          "\u00A0p",  "p\u3000",
      "a\nb",       "a\tb",        "a\\b",         "a/b",          "x..y",         ".",        "..",
      "a\0b"s,      "a\x7F",       "a\u0085b",     std::string(129, 'x'),           e64 + "é",  "p\xFF",
      // Bidirectional format characters: marks, embeddings and overrides, isolates.
      "a\u061Cb",   "a\u200Eb",    "a\u200Fb",     "a\u202Ab",     "a\u202Bb",     "a\u202Cb",  "a\u202Db",
      "evil\u202Egpj.exe", "a\u2066b", "a\u2067b",   "a\u2068b",     "a\u2069b",
  };
  for (const std::string& name : refused) {
    EXPECT_FALSE(names::new_segment(name)) << name;
    EXPECT_FALSE(names::installable_package_id(name)) << name;
  }
  // The system's own folders are no package ids, but they are fine canvas names.
  for (const char* name : {"wasm-cache", "chats", ".trash", ".pexa-install", ".p"}) {
    EXPECT_TRUE(names::new_segment(name)) << name;
    EXPECT_FALSE(names::installable_package_id(name)) << name;
  }
}

// A name being made (a snapshot saved) holds no bidirectional format character either; names made
// before stay reachable through the segment rule.
TEST(Names, NewNamesRefuseControlAndBidiFormatCharacters) {
  EXPECT_TRUE(names::new_segment("a\u2029b"));
  for (const std::string& bad :
       {"evil\u202Egpj.json"s, "a\u061Cb"s, "a\u200Eb"s, "a\u200Fb"s, "a\u202Ab"s, "a\u2066b"s, "a\u2069b"s,
        "a\nb"s, "a\x7F"s, "a\u0085b"s, "a\0b"s, "."s, "a/b"s, std::string(129, 'x')})
    EXPECT_FALSE(names::new_segment(bad)) << bad;
  EXPECT_EQ(names::path_segment("evil\u202Egpj.json"), "evil\u202Egpj.json");
}

TEST(Names, SessionIdRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" a-B-9 ", "a-B-9"},
      {std::string(64, 'z'), std::string(64, 'z')},
      {std::string(65, 'z'), std::nullopt},
      {"", std::nullopt},
      {"a_b", std::nullopt},
      {"a.b", std::nullopt},
      {"..", std::nullopt},
      {"a/b", std::nullopt},
      {"ab\0c"s, std::nullopt},
      {"ab\x7F", std::nullopt},
      {"ж", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(names::session_id(c.in), c.out) << c.in;
}

TEST(Names, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(names::trim("\t\r\n x \u2028\u3000"), "x");
  EXPECT_EQ(names::trim("\u200B x"), "\u200B x");  // zero-width space is not White_Space
  EXPECT_EQ(names::trim("\u3000"), "");
  EXPECT_EQ(names::trim("x\xE3\x80"), "x\xE3\x80");  // a cut sequence stays
}

}  // namespace
}  // namespace pexa
