// The web front end carried inside the program: a table of (path, brotli stream) generated from
// ui/dist at build time, decompressed when the window asks for a path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pexa::desk {

struct AssetBlob {
  std::string_view path;    // with its leading "/"
  std::string_view brotli;  // a raw brotli stream (RFC 7932)
};

// The generated table (empty when the front end was not built).
std::span<const AssetBlob> asset_table();

struct Asset {
  std::string bytes;
  std::string_view mime;
};

// The file for a request path ("/" is "/index.html"; a query or fragment is ignored); none when the
// table has no such path.
std::optional<Asset> load_asset(std::string_view path);

// The MIME type the web view is given for a path, by its extension.
std::string_view mime_type(std::string_view path);

Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace pexa::desk
