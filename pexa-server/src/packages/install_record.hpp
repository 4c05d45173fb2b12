// The note an install leaves in the package folder about what the package itself shipped: the files the
// user never edits, with their digests (for the library sync's damage check), and the node policy of
// every canvas node as shipped (for the next update's migration, which keeps only the user's own
// changes of it).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "node_runtime/sandbox.hpp"

namespace pexa::packages {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstalledFilesRecord = ".installed-files.json";

// The config keys that bound what a node may reach: a maker's new values reach users at an update
// unless the user changed them to values that admit no more.
inline constexpr const auto& kPolicyKeys = node_runtime::kSandboxKeys;
bool is_policy_key(std::string_view key);

// The policy of every node of the package's canvases: {"<canvas>/<node>": {key: value}} with the keys of
// kPolicyKeys that the node's config holds (a key the config lacks is left out).
json::Json policy_of(const fs::path& package);

// Writes <package>/.installed-files.json: {"files": {relative path: SHA-256}, "policy": `policy`, else
// policy_of(package)}. The files are every regular file outside canvases/ and every node container;
// canvas manifests, node settings (node.json) and .update.log are the user's and the installer's to
// change.
Status record_installed_files(const fs::path& package, const std::optional<json::Json>& policy = std::nullopt);

// The shipped policy that the package's record holds; none without a readable record.
std::optional<json::Json> recorded_policy(const fs::path& package);

}  // namespace pexa::packages
