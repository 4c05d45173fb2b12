// The access log of the user-interface routes: tab-separated STATIC, START and END records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "http/router.hpp"

namespace pexa::http {

// A log grown past this many bytes is moved to "<log>.1" (replacing the one before) and begun anew.
inline constexpr std::uint64_t kLogRotateSize = 10 * 1024 * 1024;
// Of a request's method and path, at most this many bytes are logged.
inline constexpr std::size_t kMaxLoggedField = 1024;

// Appends one record and a line feed to `log_file`, creating its folder and the file when missing,
// and rotates it past kLogRotateSize. Records of concurrent requests never interleave within a line;
// failures are ignored.
void log_request(const std::filesystem::path& log_file, std::string_view record);

// "<unix seconds with three decimals>"
std::string log_time();

// The STATIC record of the front-end folder.
void log_static_dir(const std::filesystem::path& log_file, const std::filesystem::path& ui_dir);

// Writes START and END around each request and sets Cache-Control on index and asset paths.
Layer access_log_layer(std::filesystem::path log_file);

}  // namespace pexa::http
