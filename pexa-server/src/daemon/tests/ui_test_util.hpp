// Shared by the tests of the user-interface stores and routes: golden files and placeholders.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "common/testing/child_io.hpp"

namespace pexa::testing {

// A golden file of tests/golden with each "@NAME@" replaced.
inline std::string golden(const std::string& name, const std::map<std::string, std::string>& values = {}) {
  std::string text =
      slurp(std::filesystem::path(PEXA_SOURCE_DIR) / "pexa-server/src/daemon/tests/golden" / name);
  for (const auto& [key, value] : values) {
    const std::string marker = "@" + key + "@";
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
      text.replace(at, marker.size(), value);
  }
  return text;
}

}  // namespace pexa::testing
