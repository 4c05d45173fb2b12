// The segment rule for names taken from requests and tool arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexa::names {

// Trims white space; the trimmed name must be 1 to 128 characters, hold no "..", "/" or "\" and not
// be "." (".." is already excluded). Returns the trimmed name when it passes.
std::optional<std::string> segment(std::string_view name);

std::string_view trim(std::string_view s);

// Number of Unicode code points in UTF-8 text.
std::size_t code_points(std::string_view s);

}  // namespace pexa::names
