// Carrying the user's own work from an installed package folder into the new version that replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pexa::packages {

namespace fs = std::filesystem;

struct Migration {
  // In order: "canvas:<name>" per moved canvas, then "secret:<node>:<key>" per carried value.
  std::vector<std::string> items;
  // Lines for the package's .update.log: a value of the user's that would have widened the new
  // version's node policy, and was left at the new version's value.
  std::vector<std::string> widenings;
};

// Moves the user's canvases (those the new package lacks, and those whose manifest.json is newer than the
// new package's) from old/canvases into new_root/canvases, then copies every non-empty config value of
// the old node declarations of the remaining shared canvases into the new ones. The node policy keys
// (kPolicyKeys) follow their own rule: the new version's value stays unless the user had changed the
// key from the value the old version shipped (the old package's install record) and the user's value
// admits no more than the new version's; without a record the new value stays. A canvas carried over
// whole gets the new version's policy for its nodes by the same rule.
// Acts only on folders of this user that are folders themselves, never through a symbolic link: with
// either package folder, or its canvases folder, anything else, nothing happens. Never fails: whatever
// cannot be read, moved or written is skipped. Running it again after an interruption carries over what
// is left.
Migration migrate_user_data(const fs::path& old_package, const fs::path& new_root);

}  // namespace pexa::packages
