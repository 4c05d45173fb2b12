// Texts for tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pexa::testing {

// `piece` written `n` times: repeat("é", 65) is 65 characters of 130 bytes.
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace pexa::testing
