/*
 * Trims Unicode white space from text and accepts the rest as a path segment or a session id, or
 * answers nullopt. Both checks trim first and then measure bytes, so padding does not count
 * towards the limit. The trimmed view points into the caller's text, while accepted names are
 * returned as strings of their own.
 */
#include "daemon/ui_names.hpp"

#include <cstdint>

#include "common/names.hpp"
#include "common/utf8.hpp"

namespace pexa::daemon {

namespace {

// The code points with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
std::uint32_t decode(const char* p, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E3 80 80 gives 3 << 12 = 0x3000, the ideographic space.
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the sequence that ends at `end` (exclusive), or 0 when none is well formed there.
std::size_t last_sequence(std::string_view s, std::size_t end) {
  // A lone continuation byte is not well formed, so longer lengths are tried until one fits
  // exactly.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len)
    if (utf8::sequence_length(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = utf8::sequence_length(s, 0);
    // Malformed bytes end the trimming and stay in the text.
    if (len == 0 || !is_white_space(decode(s.data(), len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t len = last_sequence(s, s.size());
    if (len == 0 || !is_white_space(decode(s.data() + s.size() - len, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<std::string> safe_path_segment(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  // 128 is a limit in bytes: 64 two-byte letters fill it.
  if (t.empty() || t.size() > 128) return std::nullopt;
  return names::segment(t);
}

std::optional<std::string> safe_session_id(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty() || t.size() > 64) return std::nullopt;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

}  // namespace pexa::daemon
