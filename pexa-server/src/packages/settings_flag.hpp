// Switches that the user sets in settings.json and the installer and install routes read at the
// moment they matter.
#pragma once

#include <filesystem>
#include <string_view>

namespace pexa::packages {

// True when settings.json of the data directory holds the JSON boolean true under `key`, under its
// upper-case form, or (for a key of at least two "_"-separated parts) under its camelCase form
// (allow_unsigned_qac: ALLOW_UNSIGNED_QAC, allowUnsignedQac). A missing or broken file reads as {}.
bool settings_flag(std::string_view key);
// The same for the settings.json in `data_dir`.
bool settings_flag(const std::filesystem::path& data_dir, std::string_view key);

inline constexpr std::string_view kAllowUnsignedQac = "allow_unsigned_qac";
inline constexpr std::string_view kAllowQacDowngrade = "allow_qac_downgrade";

}  // namespace pexa::packages
