/*
 * Checks names that come from outside before they are joined into a path, and rewrites unprintable
 * ones for messages. Text is walked one UTF-8 sequence at a time: utf8::sequence_length gives the
 * length, 0 for malformed bytes, and decode turns the sequence into a code point for the character
 * tests. path_segment is the base rule; the package id and new-name checks add conditions to its
 * result, while session_id has its own narrower alphabet. The functions share no mutable state.
 */
#include "common/names.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/utf8.hpp"

namespace pexa::names {

namespace {

// Code points with the White_Space property (Unicode 15), ascending.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// The binary search needs kWhiteSpace to stay in ascending order.
bool is_white_space(char32_t cp) { return std::binary_search(kWhiteSpace.begin(), kWhiteSpace.end(), cp); }

// The code point of the well-formed sequence of `len` bytes at `p`.
char32_t decode(const char* p, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  if (len == 1) return b(0);
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E3 80 80 starts as 3 and gains six bits per further byte, giving 0x3000.
  char32_t cp = b(0) & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (b(k) & 0x3F);
  return cp;
}

// Length of the white space sequence that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, then once more onto the lead byte. For E3 80
  // 80 that is two steps and one, and the length of 3 must match exactly, so a stray continuation
  // byte is not taken for part of a white space character.
  std::size_t start = end;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return 0;
  --start;
  std::size_t len = utf8::sequence_length(s, start);
  if (len != end - start || !is_white_space(decode(s.data() + start, len))) return 0;
  return len;
}

}  // namespace

std::optional<std::string> path_segment(std::string_view name) {
  const std::string_view t = trim(name);
  // ".." is refused anywhere, so "a..b" fails too, while a single dot inside or at the end of a
  // longer name passes.
  if (t.empty() || t == "." || t.find("..") != std::string_view::npos ||
      t.find_first_of("/\\") != std::string_view::npos)
    return std::nullopt;
  // Measured after trimming, so surrounding white space does not count towards the limit.
  if (t.size() > 128) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t len = utf8::sequence_length(t, i);
    if (len == 0 || is_control(decode(t.data() + i, len))) return std::nullopt;
    i += len;
  }
  return std::string(t);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_bidi_format(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

namespace {
// Malformed bytes are stepped over one at a time without asking pred; the minimum step of 1 keeps
// the loop moving when the length is 0.
template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8::sequence_length(text, i);
    if (len != 0 && pred(decode(text.data() + i, len))) return true;
    i += std::max<std::size_t>(len, 1);
  }
  return false;
}
}  // namespace

bool has_control(std::string_view text) { return any_code_point(text, is_control); }

bool has_control_or_bidi(std::string_view text) {
  return any_code_point(text, [](char32_t cp) { return is_control(cp) || is_bidi_format(cp); });
}

std::string escape_unsafe(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8::sequence_length(text, i);
    const char32_t cp = len != 0 ? decode(text.data() + i, len) : 0xFFFD;
    if (len != 0 && !is_control(cp) && !is_bidi_format(cp)) {
      out.append(text.substr(i, len));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%X}",
                    len != 0 ? static_cast<unsigned>(cp) : static_cast<unsigned char>(text[i]));
      out += buf;
    }
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8::sequence_length(s, 0);
    if (len == 0 || !is_white_space(decode(s.data(), len))) break;
    s.remove_prefix(len);
  }
  while (std::size_t len = white_space_before(s, s.size())) s.remove_suffix(len);
  return s;
}

std::size_t code_points(std::string_view s) { return utf8::code_points(s); }

// Compares the name as given, so callers must pass it trimmed: " chats" would not match.
bool reserved_folder(std::string_view name) {
  return name.starts_with('.') || name == "wasm-cache" || name == "chats";
}

std::optional<std::string> path_package_id(std::string_view id) {
  auto name = path_segment(id);
  if (name && reserved_folder(*name)) return std::nullopt;
  return name;
}

bool reaches_itself(std::string_view name) {
  auto segment = path_segment(name);
  // " a" trims to "a", which differs from the input, so the answer is false.
  return segment && *segment == name;
}

bool new_segment(std::string_view name) { return reaches_itself(name) && !has_control_or_bidi(name); }

bool installable_package_id(std::string_view id) { return new_segment(id) && !reserved_folder(id); }

std::optional<std::string> session_id(std::string_view id) {
  const std::string_view t = trim(id);
  if (t.empty() || t.size() > 64) return std::nullopt;
  // Multi-byte characters fail here on their first byte, so the byte limit above is also a
  // character limit.
  for (char c : t) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

}  // namespace pexa::names
