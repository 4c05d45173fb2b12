// Where the daemon and the desktop application keep their files. Nothing here creates a folder:
// each writer creates what it writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace pexa::paths {

namespace fs = std::filesystem;

// The per-user data folder D: $XDG_DATA_HOME when absolute, else $HOME/.local/share; none when HOME is
// unset or empty as well.
std::optional<fs::path> user_data_dir();

// PEXA_PRODUCT is exactly "dev".
bool dev_variant();

// The daemon's folder in D: "pexa-dev" for the development variant, else "quorvane-pexa".
std::string_view data_folder_name(bool dev);

// PEXA_APP_DATA when set, valid UTF-8 and not empty; else D/quorvane-pexa whatever the variant,
// "./quorvane-pexa" without D. Never fails.
fs::path app_data();

// The variant-aware folder of config.json, daemon.lock and crash_logs: PEXA_APP_DATA as above, else
// D/pexa-dev in the development variant and D/quorvane-pexa otherwise. Fails with "no data dir"
// when there is no D.
Result<fs::path> variant_app_data();

// The folder of the running executable; none when the system does not say.
std::optional<fs::path> executable_dir();

}  // namespace pexa::paths
