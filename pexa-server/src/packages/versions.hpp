// Version order of installed and offered packages, and the version of an installed package.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pexa::packages {

// Drops one leading lower-case "v", splits at "." and compares part by part: numbers (an optional "+"
// and decimal digits up to the 64-bit maximum) by value; the first pair where either part is not a
// number decides by bytes, even when equal. With every pair numerically equal, more parts is greater.
std::strong_ordering compare_qac_versions(std::string_view a, std::string_view b);

// The text `version` of <root>/<id>/qac.json, else of <root>/<id>/manifest.json; none when neither
// file reads, parses and holds a text version.
std::optional<std::string> get_installed_version(const std::filesystem::path& catalog_root,
                                                 std::string_view id);

}  // namespace pexa::packages
