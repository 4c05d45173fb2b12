// The daemon's free-form settings (settings.json in the data folder) and the activity switches
// (activities.json beside the catalog root: package id -> canvas name -> on). Both are pretty JSON with
// sorted keys, replaced whole through a unique temporary file and a rename; updates of one file take
// turns. The flags other parts read (allow_unsigned_qac, ...) go through packages/settings_flag.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

// settings.json of the data folder (paths::app_data).
fs::path settings_file();

// The file's JSON value as parsed; {} when it is missing, unreadable or not JSON.
json::Json load_json_or_empty(const fs::path& file);

// Sets every key of `patch` (a non-empty object) in the stored object, replacing values whole, and
// writes the result; any other patch, or stored settings that are not an object, leave the value as it
// was (it is written back all the same). The complete settings, or the system's error text.
Result<json::Json> merge_settings(const fs::path& file, const json::Json& patch);

// Switches one canvas of a package on or off. Errors: "bad activities" (the stored value is not an
// object), "bad activities[qac]" (the package's entry is not an object), or the system's text.
Status set_activity(const fs::path& file, const std::string& qac_id, const std::string& canvas, bool on);

// True when the stored entry of `qac_id` is an object in which some canvas is switched on (true).
bool any_activity_on(const fs::path& file, std::string_view qac_id);

}  // namespace pexa::daemon
