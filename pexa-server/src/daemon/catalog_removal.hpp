// Removing a package or a canvas (moved by a rename into the data folder's .trash, never deleted) and
// duplicating a canvas inside its package.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

struct UiState;

// Copies a folder tree: folders are copied as folders, anything else as a regular file with the
// content it names (links followed) and its permissions. The first failure's text.
Status copy_dir_rec(const std::filesystem::path& source, const std::filesystem::path& target);

http::Response remove_package_route(const UiState& state, http::Request& req);
http::Response remove_canvas_route(const UiState& state, http::Request& req);
http::Response duplicate_canvas_route(const UiState& state, http::Request& req);

}  // namespace pexa::daemon
