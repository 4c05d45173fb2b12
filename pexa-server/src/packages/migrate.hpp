// Carrying the user's own work from an installed package folder into the new version that replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pexa::packages {

namespace fs = std::filesystem;

// Moves the user's canvases (those the new package lacks, and those whose manifest.json is newer than the
// new package's) from old/canvases into new_root/canvases, then copies every non-empty config value of
// the old node declarations of the remaining shared canvases into the new ones. The node policy keys
// (kPolicyKeys) follow their own rule: the new version's value stays unless the user had changed the
// key from the value the old version shipped (the old package's install record); without a record the
// new value stays. A canvas carried over whole gets the new version's policy for its nodes by the same
// rule. Items, in order: "canvas:<name>" per moved canvas, then "secret:<node>:<key>" per carried value.
// Never fails: whatever cannot be read, moved or written is skipped. Running it again after an
// interruption carries over what is left.
std::vector<std::string> migrate_user_data(const fs::path& old_package, const fs::path& new_root);

}  // namespace pexa::packages
