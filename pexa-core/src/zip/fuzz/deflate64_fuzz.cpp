// The Deflate64 decoder on arbitrary bytes, with a small output limit so that every input ends quickly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zip/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pexa::zip::inflate64(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
  return 0;
}
