/*
 * Checks the scrubbing of personal data in two layers: scrub_names on plain strings, then
 * scrub_privacy on JSON values, which replaces values by key and applies the name rule to the
 * strings it keeps. Results are compared whole, so text that must survive is checked too.
 */
#include "mcp/privacy.hpp"

#include <gtest/gtest.h>

namespace pexa::mcp {
namespace {

const std::string kName = "[личное имя]";

TEST(ScrubNames, ReplacesRunsOfCapitalisedWords) {
  struct Case {
    std::string in, want;
  };
  // A run needs two words or more and becomes one placeholder, so "Alpha Beta Gamma delta" keeps
  // only "delta". A comma ends the run, and a hyphen leaves "Alpha-" outside it.
  const Case cases[] = {
      {"Alpha  Beta", kName},
      {"Alpha\nBeta", kName},
      {"Alpha\u00a0Beta", kName},
      {"Alpha Beta Gamma delta", kName + " delta"},
      {"alpha Beta Gamma", "alpha " + kName},
      {"API Key", kName},
      {"Alpha-Beta Gamma", "Alpha-" + kName},
      {"Иван Петров пришёл", kName + " пришёл"},
      {"(Alpha Beta), Gamma Delta!", "(" + kName + "), " + kName + "!"},
      {"Ünal Çelik", kName},
      {"Alpha", "Alpha"},
      {"Alpha, Beta", "Alpha, Beta"},
      {"Alpha2 Beta", "Alpha2 Beta"},
      {"Alpha beta", "Alpha beta"},
      {"", ""},
      {"ends with Alpha Beta", "ends with " + kName},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_names(c.in), c.want) << c.in;
}

TEST(ScrubPrivacy, ScrubsPrivacyKeysAndNamesInTexts) {
  // Keys match whole, not by substring: "NAME" loses its array, while "user_name" keeps "x". Even
  // a null under "tel" is replaced.
  json::Json in = *json::parse(R"({
    "Email": "a@b.c", "facts": ["Alpha Beta came", 3, null, true], "user_name": "x", "age": 7,
    "person": {"deep": "Alpha Beta"}, "NAME": [1], "ПРИВАТ": 1, "nested": {"Phone": 5, "tel": null},
    "notes": {"text": "Alpha Beta"}
  })");
  json::Json before = in;
  json::Json out = scrub_privacy(in);
  // The argument must stay untouched; the scrubbed value is a separate one.
  EXPECT_EQ(in, before);
  json::Json want = *json::parse(R"({
    "Email": "[scrubbed]", "facts": ["[личное имя] came", 3, null, true], "user_name": "x", "age": 7,
    "person": "[scrubbed]", "NAME": "[scrubbed]", "ПРИВАТ": 1, "nested": {"Phone": "[scrubbed]", "tel": "[scrubbed]"},
    "notes": {"text": "[личное имя]"}
  })");
  EXPECT_EQ(out, want);
  EXPECT_EQ(scrub_privacy(json::Json("Alpha Beta")), kName);
  EXPECT_EQ(scrub_privacy(json::Json(1.5)), json::Json(1.5));
}

TEST(ScrubPrivacy, KeysCompareAfterFullLowerCaseMapping) {
  // U+0130 lower-cases to "i" followed by a combining dot, so "PRİVATE" names no privacy key.
  json::Json in = {{"SeCrEt", 1}, {"PR\u0130VATE", 2}, {"Owner", 3}};
  json::Json out = scrub_privacy(in);
  EXPECT_EQ(out["SeCrEt"], "[scrubbed]");
  EXPECT_EQ(out["PR\u0130VATE"], 2);
  EXPECT_EQ(out["Owner"], "[scrubbed]");
}

}  // namespace
}  // namespace pexa::mcp
