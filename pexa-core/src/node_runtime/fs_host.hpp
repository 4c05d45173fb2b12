// quorvane:node/fs-host: file access for node code, confined by the node's allowed paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "node_runtime/sandbox.hpp"

namespace pexa::node_runtime::fs_host {

// The largest file `read` hands to a node.
inline constexpr std::size_t kMaxFileBytes = std::size_t{256} << 20;

// The whole regular file as text; a file that is not valid UTF-8, is larger than kMaxFileBytes or is not
// a regular file (a device, a FIFO) fails.
Result<std::string> read(const NodeCtx& ctx, std::string_view path);
// Creates or truncates the regular file (its folder must exist); returns `path` as given.
Result<std::string> write(const NodeCtx& ctx, std::string_view path, std::string_view content);
// Entry names, sorted by byte value, without "." and "..".
Result<std::vector<std::string>> list_dir(const NodeCtx& ctx, std::string_view path);
// False for a refused path and for every failure.
bool exists(const NodeCtx& ctx, std::string_view path);

}  // namespace pexa::node_runtime::fs_host
