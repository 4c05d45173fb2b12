// A test seam of development builds: a test names one step of a long operation in PEXA_TEST_PAUSE_AT
// ("self-update:linked", "install:aside", ...); the process that reaches that step says so on standard
// error ("[pause] {step}") and waits there until it is killed, so that the test can kill it exactly
// between two steps. Release builds never look at the variable.
#pragma once

#include <string_view>

namespace pexa::seams {

void pause_point(std::string_view step);
// The step "{step}:{detail}" (a file's name, say), put together only when a test names a step.
void pause_point(std::string_view step, std::string_view detail);
// While a test pauses a step, a request that is about to wait behind the paused one says so
// ("[wait] {step}:{detail}"), so that the test knows it is queued without guessing how long that takes.
void say_waiting(std::string_view step, std::string_view detail);

}  // namespace pexa::seams
