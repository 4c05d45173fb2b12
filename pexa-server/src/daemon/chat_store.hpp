// The chat store: one pretty JSON file per chat session, under <root>/<package id>/<canvas>/<id>.json
// (root: QUORVANE_DESK_HOME/chats, else the application identifier directory's chats). Package ids and
// canvas names go through the one name rule (common/names) and are used in their trimmed form; one that
// breaks it names no folder, and nothing is read or written for it. Updates of one session take turns
// and replace the file through a unique temporary file and a rename, so concurrent appends keep every
// message; only the session id stored in a file that passes the session-id rule ever names a file that
// is written. Session files are the user's alone (0600), and so are the store's folders (0700).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

struct ChatMessage {
  std::string role;  // "user" or "assistant" as the run route writes them
  std::string text;
  std::uint64_t ts = 0;
};

struct ChatSession {
  std::string id;
  std::string title;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;  // last append, rename or brief change
  std::vector<ChatMessage> messages;
  json::Json brief = nullptr;
  bool pinned = false;
};

// Keys in declared order (id, title, created, updated, messages, brief, pinned).
json::OrderedJson to_json(const ChatSession& s);
// The record reader's error names the key and its line and column.
Result<ChatSession> parse_session(std::string_view text);

// One item of the session list.
struct SessionMeta {
  std::string id;  // as stored inside the file
  std::string title;
  std::uint64_t updated = 0;
  std::uint64_t message_count = 0;
  bool pinned = false;
};
// Keys sorted: id, message_count, pinned, title, updated.
json::Json to_json(const SessionMeta& m);

inline constexpr const char* kDefaultChatTitle = "Новый чат";

class ChatStore {
 public:
  explicit ChatStore(fs::path root) : root_(std::move(root)) {}
  // The store of this process's environment, worked out anew on each call.
  static ChatStore from_env();

  const fs::path& root() const { return root_; }
  // <root>/<package>/<canvas> with the trimmed names; none when either name breaks the name rule.
  std::optional<fs::path> session_dir(std::string_view qac_id, std::string_view canvas) const;

  // Errors of every operation below for a name that breaks the name rule: "bad qac_id", "bad path
  // segment" (the canvas name).

  // Errors: "bad session id", "open session: {}", "parse session: {}".
  Result<ChatSession> read(std::string_view qac_id, std::string_view canvas, std::string_view sid) const;
  // Replaces <dir>/<session.id>.json. Errors: "bad session id" (the stored id breaks the session-id
  // rule), "mkdir: {}", "write session: {}", "rename: {}".
  Status write(std::string_view qac_id, std::string_view canvas, const ChatSession& session) const;
  // Errors: "mkdir: {}", "write session: {}".
  Result<ChatSession> create(std::string_view qac_id, std::string_view canvas,
                             const std::optional<std::string>& title) const;
  // A failed creation of a canvas's session: no such canvas (the route's 404), or the store's error.
  struct CreateError {
    bool missing = false;
    std::string text;
  };
  // A new session of a canvas installed in `catalog_root`, found as a run finds it (by the id its
  // package states); nothing is made for one that is not there. Errors: the lookup's "qac not found: {}"
  // or "canvas not found: {}/{}" (missing), and those of `create`.
  Result<ChatSession, CreateError> create_for_canvas(const fs::path& catalog_root, std::string_view qac_id,
                                                     std::string_view canvas,
                                                     const std::optional<std::string>& title) const;

  // A failed update: reading it (the route's 404) or writing it back (500).
  struct UpdateError {
    bool read = true;
    std::string text;
  };
  // Reads the session, applies `change` and writes it back, while no other update of it runs.
  Result<ChatSession, UpdateError> update(std::string_view qac_id, std::string_view canvas,
                                          std::string_view sid,
                                          const std::function<void(ChatSession&)>& change) const;
  // Appends {role, text, now} and moves `updated`; never creates a session.
  Status append(std::string_view qac_id, std::string_view canvas, std::string_view sid, std::string role,
                std::string text) const;
  // Several messages (role, text) in one rewrite of the session file.
  Status append(std::string_view qac_id, std::string_view canvas, std::string_view sid,
                std::vector<std::pair<std::string, std::string>> messages) const;

  // Pinned first, then the most recently updated; damaged files are left out.
  std::vector<SessionMeta> list(std::string_view qac_id, std::string_view canvas) const;
  // Error: "delete: {}" (a missing file included).
  Status remove(std::string_view qac_id, std::string_view canvas, std::string_view sid) const;

 private:
  fs::path root_;
};

// Whole Unix seconds; 0 before the epoch.
std::uint64_t unix_now();

}  // namespace pexa::daemon
