// quorvane:node/fs-host: file access for node code, confined by the node's allowed paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "node_runtime/sandbox.hpp"

namespace pexa::node_runtime::fs_host {

// The whole file as text; a file that is not valid UTF-8 fails.
Result<std::string> read(const NodeCtx& ctx, std::string_view path);
// Creates or truncates the file (its folder must exist); returns `path` as given.
Result<std::string> write(const NodeCtx& ctx, std::string_view path, std::string_view content);
// Entry names, sorted by byte value, without "." and "..".
Result<std::vector<std::string>> list_dir(const NodeCtx& ctx, std::string_view path);
// False for a refused path and for every failure.
bool exists(const NodeCtx& ctx, std::string_view path);

}  // namespace pexa::node_runtime::fs_host
