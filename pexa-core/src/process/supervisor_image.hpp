// The supervisor executable (supervisor/supervisor.c), built with the library and carried inside it.
#pragma once

#include <span>

namespace pexa::process {

std::span<const unsigned char> supervisor_image();

}  // namespace pexa::process
