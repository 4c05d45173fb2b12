#include "common/names.hpp"

#include "common/utf8.hpp"

namespace pexa::names {

namespace {
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::size_t code_points(std::string_view s) { return utf8::code_points(s); }

std::optional<std::string> segment(std::string_view name) {
  std::string_view t = trim(name);
  std::size_t len = code_points(t);
  if (len < 1 || len > 128) return std::nullopt;
  if (t.find("..") != std::string_view::npos || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos || t == ".")
    return std::nullopt;
  return std::string(t);
}

}  // namespace pexa::names
