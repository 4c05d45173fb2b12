// The canvas engine's loader as the catalog uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::mcp {

struct LoadedCanvas {
  json::Json json;  // the canvas package in its JSON form
  std::string id;
  std::string title;
  std::optional<std::string> version;
};

// Loads and checks the canvas folder; the error is the loader's text unchanged.
Result<LoadedCanvas> load_canvas(const std::filesystem::path& dir);

}  // namespace pexa::mcp
