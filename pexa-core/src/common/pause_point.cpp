#include "common/pause_point.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pexa/build_config.hpp"

namespace pexa::seams {

void pause_point(std::string_view step) {
  if constexpr (!build::kDevOverrides) return;
  const char* wanted = std::getenv("PEXA_TEST_PAUSE_AT");
  if (wanted == nullptr || step != wanted) return;
  std::fprintf(stderr, "[pause] %.*s\n", static_cast<int>(step.size()), step.data());
  std::fflush(stderr);
  for (;;) ::pause();
}

}  // namespace pexa::seams
