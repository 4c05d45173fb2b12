// Documentation tools: a package's documents, its node palette and a node's docs or knowledge store.
// They read and never write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "mcp/catalog.hpp"

namespace pexa::mcp {

// {"content", "path"} of a document below the package folder.
Result<Json> read_doc(const McpCatalog& catalog, std::string_view qac_id, const Json& ctx,
                      std::string_view path);

// The package's fund as editor palette items, sorted by folder name.
Result<Json> list_fund_nodes(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_id);

// {"content", "node", "path"}: the node's markdown document, or its knowledge store scrubbed.
Result<Json> get_docs(const McpCatalog& catalog, std::string_view qac_id, std::string_view node_path,
                      const std::optional<std::string>& doc);

// The package folder of a tool: by qac_id when it is not blank, else the first package of the root
// listing whose fund holds `node` (already stripped of surrounding "/").
Result<fs::path> doc_package(const McpCatalog& catalog, std::string_view qac_id, std::string_view node);

// `s` without leading and trailing "/".
std::string_view strip_slashes(std::string_view s);

}  // namespace pexa::mcp
