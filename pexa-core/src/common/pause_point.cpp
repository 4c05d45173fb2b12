/*
 * Lets a test stop the process at a named step by comparing that step with an environment
 * variable. The checks on kDevOverrides are made at compile time, so other builds return before
 * reading the environment.
 */
#include "common/pause_point.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pexa/build_config.hpp"

namespace pexa::seams {

namespace {

[[noreturn]] void wait_to_be_killed(std::string_view wanted) {
  std::fprintf(stderr, "[pause] %.*s\n", static_cast<int>(wanted.size()), wanted.data());
  std::fflush(stderr);
  // pause() returns after a handled signal, so the loop goes back to waiting.
  for (;;) ::pause();
}

}  // namespace

void pause_point(std::string_view step) {
  if constexpr (!build::kDevOverrides) return;
  const char* wanted = std::getenv("PEXA_TEST_PAUSE_AT");
  if (wanted == nullptr || step != wanted) return;
  wait_to_be_killed(step);
}

void pause_point(std::string_view step, std::string_view detail) {
  if constexpr (!build::kDevOverrides) return;
  const char* env = std::getenv("PEXA_TEST_PAUSE_AT");
  if (env == nullptr) return;
  const std::string_view wanted = env;
  // The length test comes first: it keeps the index of the colon in range and makes step, colon
  // and detail cover the whole text without overlap. "install" and "aside" need exactly 7 + 1 + 5
  // = 13 characters.
  if (wanted.size() != step.size() + 1 + detail.size() || !wanted.starts_with(step) ||
      wanted[step.size()] != ':' || !wanted.ends_with(detail))
    return;
  wait_to_be_killed(wanted);
}

void say_waiting(std::string_view step, std::string_view detail) {
  if constexpr (!build::kDevOverrides) return;
  const char* paused = std::getenv("PEXA_TEST_PAUSE_AT");
  // Whichever step is named, the line is printed and the caller carries on; the two are not
  // compared.
  if (paused == nullptr || *paused == '\0') return;
  std::fprintf(stderr, "[wait] %.*s:%.*s\n", static_cast<int>(step.size()), step.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
}

}  // namespace pexa::seams
