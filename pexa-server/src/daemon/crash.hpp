// Crash reports: crash_logs/panic-<unix seconds>.log in the daemon's folder, one per internal failure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace pexa::daemon {

// "Unknown panic type" when the failure carries no message.
std::string failure_message(std::exception_ptr failure);

// Writes the report (errors ignored; nothing when there is no data folder).
void write_crash_report(std::string_view description, std::string_view message);

// Installs the handler for failures that would end the process: it writes the report, then runs the
// handler installed before it.
void setup_panic_hook();

// For a failure inside one request: the report, then the usual message on standard error.
void report_request_failure(std::exception_ptr failure, std::string_view where);

}  // namespace pexa::daemon
