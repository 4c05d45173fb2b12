/*
 * Checks replacement, validity, sequence lengths and counting of UTF-8 against byte strings
 * written out by hand, broken ones included.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pexa::utf8 {
namespace {

TEST(Utf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Some literals are split after an escape because the a or b that follows is itself a hex digit
  // and would be read as part of it.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"Я \xF0\x9F\x98\x80", "Я \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},  // a 4-byte character cut short
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    EXPECT_EQ(valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, SequenceLengthAndCodePoints) {
  // Characters start at 0, 1, 3 and 6; the overlong pair takes bytes 10 and 11, so s.size() is 12.
  const std::string s = "a\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xAF";
  EXPECT_EQ(sequence_length(s, 0), 1u);
  EXPECT_EQ(sequence_length(s, 1), 2u);
  EXPECT_EQ(sequence_length(s, 3), 3u);
  EXPECT_EQ(sequence_length(s, 6), 4u);
  EXPECT_EQ(sequence_length(s, 10), 0u);  // overlong
  EXPECT_EQ(sequence_length(s, 2), 0u);   // continuation byte
  EXPECT_EQ(sequence_length(s, s.size()), 0u);
  EXPECT_EQ(sequence_length("\xE2\x82", 0), 0u);  // cut short
  EXPECT_EQ(code_points("a\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace pexa::utf8
