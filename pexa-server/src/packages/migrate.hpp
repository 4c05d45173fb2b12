// Carrying the user's own work from an installed package folder into the new version that replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pexa::packages {

namespace fs = std::filesystem;

// Moves the user's canvases (those the new package lacks, and those whose manifest.json is newer than the
// new package's) from old/canvases into new_root/canvases, then copies every non-empty config value of
// the old node declarations of the remaining shared canvases into the new ones. Items, in order:
// "canvas:<name>" per moved canvas, then "secret:<node>:<key>" per copied value. Never fails: whatever
// cannot be read, moved or written is skipped.
std::vector<std::string> migrate_user_data(const fs::path& old_package, const fs::path& new_root);

// Moves the canvases that `items` name back from new_root/canvases into old/canvases, for an install
// that fails after the migration; the copied config values need no undoing (the old files never change).
void restore_moved_canvases(const fs::path& old_package, const fs::path& new_root,
                            const std::vector<std::string>& items);

}  // namespace pexa::packages
