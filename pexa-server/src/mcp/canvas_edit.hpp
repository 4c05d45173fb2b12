// Agent tools that change one canvas of an installed package: its graph, entry points and editor
// positions in the canvas manifest, and the config of its fund nodes. The manifest is edited as a free
// JSON value, so members the engine does not know survive; every change is checked by loading the
// canvas before a file is replaced whole. A manifest keeps its mode; a node declaration whose config is
// set becomes the user's alone (0600).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/files.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"

namespace pexa::mcp {

Result<Json> add_node(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                      std::string_view node_path, const std::optional<Point>& position);
Result<Json> remove_node(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                         std::string_view node_id);
Result<Json> connect(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                     const PortPair& from, const PortPair& to);
Result<Json> disconnect(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                        const PortPair& from, const PortPair& to);
Result<Json> set_entry_points(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                              const Json& entry_points);
Result<Json> set_positions(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                           const Json& positions);
Result<Json> get_node_config(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                             std::string_view node_id);
Result<Json> set_node_config(const McpCatalog& catalog, std::string_view qac_id, std::string_view canvas,
                             std::string_view node_id, const Json& patch);

// Replaces `file` whole with `new_text`, then runs `check`. When the check fails, `old_text` is put
// back whole as well (a failure there is ignored) and the call fails with "validation failed, rolled
// back: {}"; readers only ever see one whole version. Both writes give the file the mode `access` asks
// for. A failed write gives the system's text.
Status replace_checked(const fs::path& file, std::string_view new_text, std::string_view old_text,
                       const std::function<Status()>& check, files::Access access = files::Access::keep);

}  // namespace pexa::mcp
