// The web front end's files, served from one folder with the single-page fallback.
#pragma once

#include <filesystem>
#include <optional>

#include "http/router.hpp"

namespace pexa::http {

// The first candidate folder holding a regular file index.html: PEXA_UI_DIR, then beside the running
// executable <exe>/../Resources/ui/dist, <exe>/../Resources/_up_/ui/dist, <exe>/ui/dist, then
// `source_ui_dir` (the source tree's ui/dist).
std::optional<std::filesystem::path> find_ui_dir(const std::filesystem::path& source_ui_dir);

// A path naming a file under `root` answers it; a path ending in "/" naming a folder answers its
// index.html; everything else answers root/index.html with 200. Nothing outside `root` is ever read,
// whatever the encoding of the path. Only pages of the daemon's own origin may frame these answers.
Handler static_files(std::filesystem::path root);

// Content-Type for a file name's extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace pexa::http
