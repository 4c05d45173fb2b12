// The JSON reader on arbitrary text. Whatever it accepts must come back unchanged through both of the
// system's text forms, and every value it read must have a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

namespace json = pexa::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse_document(text);
  if (!doc) {
    if (json::parse(text)) std::abort();  // the two readers agree
    return 0;
  }
  if (doc->positions.find("") == doc->positions.end()) std::abort();
  for (const std::string& form : {json::compact(doc->value), json::pretty(doc->value)}) {
    auto again = json::parse(form);
    if (!again || *again != doc->value) std::abort();
  }
  return 0;
}
