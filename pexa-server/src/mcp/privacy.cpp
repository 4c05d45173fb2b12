/*
 * Removes personal data from JSON values before they are handed out. scrub_privacy walks the value
 * recursively: a listed key has its value replaced, and other strings go through scrub_names,
 * which masks runs of capitalised words found by words_of.
 */
#include "mcp/privacy.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "mcp/unicode_text.hpp"

namespace pexa::mcp {

namespace {

constexpr std::array<std::string_view, 28> kPrivacyKeys = {
    "name",       "username",  "user",      "owner",   "author",     "person",     "full_name",
    "first_name", "last_name", "lastname",  "surname", "patronymic", "email",      "mail",
    "phone",      "tel",       "mobile",    "contact", "address",    "birth_date", "birthdate",
    "dob",        "passport",  "id_number", "ssn",     "private",    "personal",   "secret"};

constexpr std::string_view kScrubbed = "[scrubbed]";
constexpr std::string_view kPersonalName = "[личное имя]";

// The whole key must match, ignoring case: "Email" does, "user_email" does not.
bool is_privacy_key(const std::string& key) {
  std::string lower = to_lower(key);
  for (std::string_view k : kPrivacyKeys)
    if (lower == k) return true;
  return false;
}

// A run of alphabetic characters as a half-open byte range, so `end` is one past its last byte.
struct Word {
  std::size_t begin;  // byte offsets
  std::size_t end;
  bool capitalised;
};

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  bool in_word = false;
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    // Moves `i` past a whole UTF-8 sequence. An ill-formed one gives a negative `c`, which counts
    // as no letter and ends the word.
    U8_NEXT(s, i, len, c);
    bool alpha = c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    if (alpha && !in_word) {
      // `end` stays 0 until the first non-letter, or the end of the text, closes the word.
      words.push_back(
          {static_cast<std::size_t>(start), 0, static_cast<bool>(u_hasBinaryProperty(c, UCHAR_UPPERCASE))});
    }
    if (!alpha && in_word) words.back().end = static_cast<std::size_t>(start);
    in_word = alpha;
  }
  if (in_word) words.back().end = text.size();
  return words;
}

}  // namespace

// Two or more capitalised words in a row become one marker. In "ask Anna Lee now" the run covers
// bytes 4 to 12: "ask " is copied, the marker is added, `copied` becomes 12, and " now" follows at
// the end.
std::string scrub_names(std::string_view text) {
  std::vector<Word> words = words_of(text);
  std::string out;
  std::size_t copied = 0;  // text before this offset is already in `out`
  std::size_t i = 0;
  while (i < words.size()) {
    if (!words[i].capitalised) {
      ++i;
      continue;
    }
    std::size_t last = i;
    // Only blank text may separate the words of a run, so the comma in "Anna, Lee" keeps them
    // apart.
    while (last + 1 < words.size() && words[last + 1].capitalised &&
           is_blank(text.substr(words[last].end, words[last + 1].begin - words[last].end)))
      ++last;
    // A lone capitalised word, such as one that starts a sentence, stays as it is.
    if (last == i) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, words[i].begin - copied));
    out.append(kPersonalName);
    copied = words[last].end;
    i = last + 1;
  }
  out.append(text.substr(copied));
  return out;
}

json::Json scrub_privacy(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::array: {
      json::Json out = json::Json::array();
      for (const json::Json& v : value) out.push_back(scrub_privacy(v));
      return out;
    }
    case json::Json::value_t::object: {
      json::Json out = json::Json::object();
      // The key is tested before descending, so an object or array under "contact" is replaced
      // whole by one string. Keys themselves are kept.
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = is_privacy_key(it.key()) ? json::Json(kScrubbed) : scrub_privacy(it.value());
      return out;
    }
    case json::Json::value_t::string:
      return scrub_names(value.get_ref<const std::string&>());
    // Numbers, booleans and null pass unchanged unless they sit under a listed key.
    default:
      return value;
  }
}

}  // namespace pexa::mcp
