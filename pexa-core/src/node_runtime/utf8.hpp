// UTF-8 checks and lossy decoding for texts that reach node code (file contents, response bodies,
// process output, file names).
#pragma once

#include <string>
#include <string_view>

namespace pexa::node_runtime {

bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends; valid
// input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pexa::node_runtime
