// Shared state and error type of the user-interface routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "http/message.hpp"
#include "mcp/catalog.hpp"

namespace pexa::daemon {

// Built once with the router and read by every user-interface handler.
struct UiState {
  mcp::McpCatalog catalog;                // one folder per installed package
  std::filesystem::path activities_path;  // activities.json beside the catalog root
};

UiState make_ui_state(mcp::McpCatalog catalog);
// activities.json beside the catalog root.
std::filesystem::path activities_file(const std::filesystem::path& catalog_root);

// A package id and a canvas name that a route takes from a request, each through the one name rule
// (common/names) and trimmed; a route checks them so before anything else and uses only these forms.
struct CanvasRef {
  std::string qac_id;
  std::string canvas;
};
// The refusal's text: "bad qac_id" when the package id breaks the rule, else "bad path segment".
Result<CanvasRef> canvas_ref(std::string_view qac_id, std::string_view canvas);

// A failing user-interface handler: answered as `status` with `message` as plain text.
struct ApiError {
  std::string message;
  std::uint16_t status = 500;

  ApiError(std::string text) : message(std::move(text)) {}  // NOLINT: a bare text is a 500
  ApiError(std::uint16_t code, std::string text) : message(std::move(text)), status(code) {}

  http::Response response() const;
};

}  // namespace pexa::daemon
