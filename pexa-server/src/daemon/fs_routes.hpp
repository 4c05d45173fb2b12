// File routes: list, read and write files in the user's home folder, and the same on another machine
// through the system's ssh client. They reach far beyond the catalog, so every caller must present
// the daemon's bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "daemon/ui_state.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

// A local path resolved inside the home folder: `root` is the home folder with its links resolved
// and `rel` the path below it, free of links at the time of the check. Opening `rel` below `root`
// with beneath::open fails rather than follow a link swapped in later.
struct JailedPath {
  fs::path root;
  fs::path rel;
  fs::path full() const { return rel.empty() ? root : root / rel; }
};

// Resolves `path` against the home folder (HOME): "~/" and other relative paths below it, absolute
// paths as they are; "." and ".." textually; then links. Refused with 403 when the result is not
// the home folder or below it.
Result<JailedPath, ApiError> jailed(std::string_view path);

// What a remote command printed and how it ended (-1 when a signal ended it).
struct SshOutcome {
  int exit_code = 0;
  std::string output;  // empty when not valid UTF-8
};
// Runs `command` on `host` through the system's ssh client (found through PATH), in batch mode, the
// host always after "--"; `input` goes to its standard input. Fails with "ssh spawn: ...",
// "ssh wait: ..." or, after `timeout`, "ssh timeout" (the client and all it started are ended).
Result<SshOutcome> ssh_run(const std::string& host, const std::string& command,
                           const std::optional<std::string>& input, std::chrono::seconds timeout);

// `text` as one word the remote POSIX shell takes literally.
std::string shell_quote(std::string_view text);

http::Response fs_list(const http::Request& req);
http::Response fs_read(const http::Request& req);
http::Response fs_write(const http::Request& req);
http::Response fs_ssh(const http::Request& req);

}  // namespace pexa::daemon
