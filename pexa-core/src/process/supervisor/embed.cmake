# cmake -DIN=<executable> -DOUT=<file.cpp> -P embed.cmake: the executable's bytes as a C++ array.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.
#include \"process/supervisor_image.hpp\"

namespace pexa::process {
namespace {
const unsigned char kImage[${size}] = {
${bytes}
};
}  // namespace
std::span<const unsigned char> supervisor_image() { return kImage; }
}  // namespace pexa::process
")
