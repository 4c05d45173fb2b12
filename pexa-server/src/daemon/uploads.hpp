// Files the web front end hands to the daemon or reads back: chat attachments in `uploads`, the crash
// logs of the fatal-failure handler and the front end's own crash reports in `crashes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace pexa::daemon {

inline constexpr std::size_t kMaxUploadBytes = 26'214'400;
inline constexpr std::size_t kCrashLogsListed = 5;

// Milliseconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_millis();

// The name an upload is stored under (after "{ms}-"): the last component of `filename` with "/" as
// separator, or "unknown_{now_ms}" when there is none or it is "..".
std::string upload_stored_name(std::string_view filename, std::uint64_t now_ms);

// Content-Type of a served upload, by the exact extension of its file name.
std::string_view upload_content_type(const std::filesystem::path& file);

// POST /api/ui/upload?filename=: stores the body in `data_dir`/uploads.
http::Response upload(const http::Request& req, const std::filesystem::path& data_dir);
// The answer to a body over kMaxUploadBytes.
http::Response upload_too_large();
// GET /api/ui/uploads?path=: serves a stored upload, nothing outside `data_dir`/uploads.
http::Response get_upload(const http::Request& req, const std::filesystem::path& data_dir);
// GET /api/ui/crash-logs: the newest crash logs of `crash_logs_dir`.
http::Response crash_logs(const std::filesystem::path& crash_logs_dir);
// POST /api/ui/crash-report: stores the posted JSON in `data_dir`/crashes.
http::Response post_crash_report(const http::Request& req, const std::filesystem::path& data_dir);

}  // namespace pexa::daemon
