// UTF-8 checks and decoding shared by every module: names, paths, file contents, bodies, output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexa::utf8 {

// Length of the well-formed sequence starting at `i` (overlongs, surrogates and code points above
// U+10FFFF are not), or 0.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

bool valid(std::string_view bytes);

// How `lossy` walks: the length of the well-formed sequence at `i`, or the length of the maximal invalid
// subpart that begins there (at least 1) negated. `i` must lie inside `bytes`.
long step(std::string_view bytes, std::size_t i);

// U+FFFD, which `lossy` puts for each maximal invalid subpart.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Every maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends; valid
// input comes back unchanged.
std::string lossy(std::string_view bytes);

// Appends the encoding of `cp` (at most U+10FFFF).
void append(std::string& out, std::uint32_t cp);

// Bytes that are not continuation bytes: the number of code points in valid input.
std::size_t code_points(std::string_view bytes);

}  // namespace pexa::utf8
