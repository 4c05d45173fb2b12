// Unicode questions about UTF-8 text (ICU behind them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pexa::mcp {

// Empty or only characters with the White_Space property.
bool is_blank(std::string_view text);

// Full Unicode lower-case mapping.
std::string to_lower(std::string_view text);

// The first `n` code points of `text` (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t n);

}  // namespace pexa::mcp
