// Rules for names taken from requests and tool arguments before they become part of a file path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pexa::names {

// The segment rule (`safe_path_segment`), the one rule for every name that becomes part of a path,
// whoever takes it (a route, an agent tool, the desktop). White space (Unicode White_Space) is trimmed at
// both ends and the trimmed name is the one to use. It must be valid UTF-8 of 1 to 128 bytes (bytes, not
// characters), hold no "..", "/", "\" or control character (C0, DEL, C1: a NUL would cut the path short at
// the system call) and not be ".".
std::optional<std::string> path_segment(std::string_view name);

// Package ids: the segment rule, and never one of the folders the system keeps beside packages in the
// catalog root (see `reserved_folder`). The trimmed id, or nothing.
std::optional<std::string> path_package_id(std::string_view id);

// The folders the system keeps where packages live, which no package may take or name: `wasm-cache`,
// `chats`, `.trash`, `.pexa-install` and any name beginning with ".".
bool reserved_folder(std::string_view name);

// Whether `name`, given to a route or a tool, reaches the folder of that very name: `path_segment`
// accepts it as it stands. White space around it would be trimmed away and reach another folder.
bool reaches_itself(std::string_view name);

// Whether something new that routes reach by name (a package folder, a canvas) may take `name`:
// `path_segment` accepts it as it stands (white space around it is refused, never trimmed away) and it
// holds no bidirectional format character, so every route can reach, show and remove it afterwards.
bool new_segment(std::string_view name);

// Whether a new package may take `id` as its folder name: `new_segment`, and no reserved folder.
bool installable_package_id(std::string_view id);

// Chat session ids: trimmed, 1 to 64 ASCII letters, digits or "-".
std::optional<std::string> session_id(std::string_view id);

// True for U+0000 to U+001F, U+007F and U+0080 to U+009F.
bool is_control(char32_t cp);
// Whether UTF-8 text holds a control character (bytes that are not UTF-8 are not looked at).
bool has_control(std::string_view text);
// True for the bidirectional format characters, which reorder how text around them is shown:
// U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F and U+061C.
bool is_bidi_format(char32_t cp);
// Whether UTF-8 text holds a control or a bidirectional format character: a name that is shown or
// framed line by line can then not pass for something it is not.
bool has_control_or_bidi(std::string_view text);
// The text with such characters, and bytes that are not UTF-8, written as "\u{XXXX}" (a byte as
// its value), for messages that quote a refused name.
std::string escape_unsafe(std::string_view text);

// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view s);

// Number of Unicode code points in UTF-8 text.
std::size_t code_points(std::string_view s);

}  // namespace pexa::names
