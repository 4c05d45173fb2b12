// Names that the user-interface routes take from requests before they become parts of file paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexa::daemon {

// The segment rule for package ids, canvas names and other path segments: Unicode white space trimmed
// at both ends, 1 to 128 bytes of UTF-8, no "..", "/" or "\", never "." (and whatever else the shared
// rule of common/names refuses). The trimmed text when it passes.
std::optional<std::string> safe_path_segment(std::string_view text);

// The session-id rule: trimmed, 1 to 64 ASCII letters, digits or "-". The trimmed id when it passes.
std::optional<std::string> safe_session_id(std::string_view text);

// Unicode White_Space trimmed at both ends of UTF-8 text (invalid bytes are never trimmed).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace pexa::daemon
