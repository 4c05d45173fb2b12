/*
 * Turns a failure into readable text and a report file. setup_panic_hook installs on_terminate for
 * failures that end the process, while report_request_failure handles one that a request's caller
 * has caught and then returns. Both get the text from failure_message and pass it to
 * write_crash_report.
 */
#include "daemon/crash.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "daemon/version.hpp"

namespace pexa::daemon {

namespace {

std::terminate_handler g_previous = nullptr;

void on_terminate() {
  // Null when terminate was called without an active exception; failure_message has a fixed text
  // for that.
  std::exception_ptr failure = std::current_exception();
  std::string message = failure_message(failure);
  write_crash_report("terminate called on an uncaught failure:\n" + message, message);
  // Runs after the report is written, since the earlier handler is not expected to return. If it
  // does, abort still ends the process.
  if (g_previous != nullptr) g_previous();
  std::abort();
}

}  // namespace

std::string failure_message(std::exception_ptr failure) {
  if (!failure) return "Unknown panic type";
  // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by type.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
  }
  return "Unknown panic type";
}

void write_crash_report(std::string_view description, std::string_view message) {
  // An exception leaving this function inside the terminate handler would keep the previous
  // handler from running.
  try {
    auto dir = paths::variant_app_data();
    if (!dir) return;  // no place for a report
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (secs < 0) secs = 0;
    std::filesystem::path folder = *dir / "crash_logs";
    // The failure's text may hold what the user sent: the report is theirs alone, as the folder.
    (void)files::make_private_dirs(*dir, "crash_logs");
    std::string report;
    report += "Panic occurred at: " + std::to_string(secs) + "\n";
    report += "Server Version: " + std::string(kVersion) + "\n";
    report += "Message: " + std::string(description) + "\n";
    report += "Backtrace:\n";
    report += std::string(message) + "\n";
    (void)files::write_in_place(folder / ("panic-" + std::to_string(secs) + ".log"), report,
                                files::Access::owner_only);
  } catch (...) {
    // Never fail again inside the handler.
  }
}

// Call it once: a second call would store on_terminate as its own predecessor, and it would then
// call itself without end.
void setup_panic_hook() { g_previous = std::set_terminate(on_terminate); }

void report_request_failure(std::exception_ptr failure, std::string_view where) {
  std::string message = failure_message(failure);
  std::string description = "request handler failed at " + std::string(where) + ":\n" + message;
  write_crash_report(description, message);
  std::fprintf(stderr, "pexa-server: %s\n", description.c_str());
}

}  // namespace pexa::daemon
