// Removes personal data from a knowledge store before it is served to an agent.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace pexa::mcp {

// A copy of `value` in which every member under a privacy key (compared in lower case) holds
// "[scrubbed]" and every personal name in a text (two or more capitalised words separated only by
// white space) reads "[личное имя]".
json::Json scrub_privacy(const json::Json& value);

// The name scrub of one text.
std::string scrub_names(std::string_view text);

}  // namespace pexa::mcp
