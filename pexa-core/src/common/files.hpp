// File helpers shared by every module that writes state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace pexa::files {

namespace fs = std::filesystem;

// Bound on a file read whole: far beyond any manifest, setting or node container.
inline constexpr std::size_t kMaxReadBytes = std::size_t{256} << 20;

// Not a system error code: what the readers below answer for a FIFO, device or socket.
inline constexpr int kNotRegular = -1;

// A regular file of at most kMaxReadBytes as bytes, opened without blocking (a FIFO cannot hold the
// thread) and without taking a terminal. Errors as `read_regular` words them: the system's text,
// "not a regular file" or "file is larger than N bytes".
Result<std::string> read(const fs::path& path);
// Whole file as UTF-8 text: the same, and bytes that are not UTF-8 fail with kNotUtf8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
Result<std::string> read_text(const fs::path& path);
// The same with an error code, for callers that report more than its text: the system's code, EISDIR
// for a folder, kNotRegular for anything else that is not a regular file, EFBIG beyond the bound.
Result<std::string, int> read_errno(const fs::path& path);

// A regular file read whole from an open descriptor, at most `max_bytes`: anything else (a folder, a
// device, a FIFO, a socket) is refused without a read, so that it can neither block nor run on for ever.
// Errors: the system's text, "Is a directory (os error 21)", "not a regular file" or
// "file is larger than N bytes".
Result<std::string> read_regular(int fd, std::size_t max_bytes);
// The same for a path (opened without blocking on a FIFO and without taking a terminal).
Result<std::string> read_regular(const fs::path& path, std::size_t max_bytes);

// Opens `rel` beneath the folder `root` with `flags` (O_CLOEXEC is added) and, when it creates
// the file, `mode`: a path that leads out of the folder, by "..", by being absolute or through a
// symbolic link, fails with EXDEV; links that stay inside are followed. An empty `rel` opens the
// folder itself. The error is the system's error code.
Result<UniqueFd, int> open_beneath(const fs::path& root, const fs::path& rel, int flags, mode_t mode = 0);

// Creates the missing folders of `rel` beneath `root` (mode 0777 before the umask), each one opened
// as open_beneath opens: never outside the folder.
Result<void, int> create_directories_beneath(const fs::path& root, const fs::path& rel);

// True when `path` is `root` or lies below it, compared component by component (no link is read).
bool within(const fs::path& path, const fs::path& root);

// The rest of an open file as bytes; the error is the system's error code.
Result<std::string, int> read_all(int fd);

// The regular file `rel` beneath `root` (as `open_beneath` reaches it) read whole, at most kMaxReadBytes,
// without ever waiting on a FIFO. Errors: the system's error code (EXDEV for a path that leads out of
// the folder, EFBIG beyond the bound) or kNotRegular (a folder included).
Result<std::string, int> read_beneath(const fs::path& root, const fs::path& rel);
// Whether `rel` beneath `root` is a regular file.
bool is_regular_beneath(const fs::path& root, const fs::path& rel);

// A regular file of at most `max_bytes` mapped read-only: large files are read without a copy and
// without faulting in a fresh buffer. Refuses what `read_regular` refuses, with the same texts.
class MappedFile {
 public:
  static Result<MappedFile> open(const fs::path& path, std::size_t max_bytes);
  MappedFile() = default;  // empty
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes all of `bytes` to `fd`, resuming after interrupted calls.
Status write_all(int fd, std::string_view bytes);

// Who may read a file that the system writes.
enum class Access {
  // A file rewritten keeps the permission bits of the file it replaces (a package's files keep those the
  // install gave them, and a file the user narrowed stays narrow); a new one gets 0666 less the umask.
  keep,
  // Only the user: 0600 whatever the umask, from the moment the file exists, and a file found wider is
  // narrowed. For the user's settings, keys, conversations, statistics and uploads.
  owner_only,
};

// Replaces `target` whole: writes a temporary file beside it (`temporary_beside`, made with the mode
// `access` gives before anything is written to it), flushes it to the disk and renames it over the
// target, so readers see the old or the new file. Development builds pause between the write and the
// rename at the step "rewrite:{file name}".
Status replace(const fs::path& target, std::string_view bytes, Access access = Access::keep);
// The same, telling which step failed: the temporary file's write or its rename over the target.
struct ReplaceFailure {
  bool renaming = false;
  std::string text;  // the system's text
};
Result<void, ReplaceFailure> replace_by_step(const fs::path& target, std::string_view bytes,
                                             Access access = Access::keep);

// A temporary file's path beside `target`: "{target}.{pid}-{n}.tmp", a name no other writer shares, in
// this process or another.
fs::path temporary_beside(const fs::path& target);
// What a name made by `temporary_beside` tells: the name of the file it was to replace and the process
// that wrote it. None for any other name.
struct TemporaryName {
  std::string_view target;
  pid_t pid = 0;
};
std::optional<TemporaryName> temporary_name(std::string_view name);
// Whether another process of this id runs: the writer a temporary file or a staging folder is named
// after may still be at work. This process's own id counts as a former run's.
bool other_process_runs(long long pid);

// Writes in place (create or truncate), never waiting on a FIFO at the path. An existing file keeps its
// mode unless `access` narrows it, before anything is written to it.
Status write_in_place(const fs::path& target, std::string_view bytes, Access access = Access::keep);

// Both follow symbolic links.
bool is_file(const fs::path& p);
bool is_dir(const fs::path& p);
// Anything at the path, a dangling link included. When false, errno tells why (ENOENT: nothing there).
bool exists_no_follow(const fs::path& p);
// A folder itself (not a link to one) that belongs to this process's user.
bool is_own_dir(const fs::path& p);
// Makes the folder `p`, with its missing parents, when nothing is there, and succeeds only when `p` is
// then a folder of this process's user itself. A link (to a folder or not) or anything else in its
// place is left as it is and fails with "Not a directory (os error 20)", another user's folder with
// "Operation not permitted (os error 1)", so that nothing is ever put there through a second name.
Status make_own_dir(const fs::path& p);
// Makes the folders of `rel` below `base` for files of the user's own (chats, statistics, snapshots,
// uploads): each one is made 0700 whatever the umask, or narrowed to 0700 when found wider (made by an
// earlier version or under another umask). `base` and its parents are made 0700 when missing and are
// otherwise left as they are, as is a symbolic link on the way (followed) or a folder of another user.
// An empty `rel` only makes `base`. Errors: the system's text; anything but a folder at the end fails
// with "Not a directory (os error 20)".
Status make_private_dirs(const fs::path& base, const fs::path& rel);
// A regular file itself (not a link to one), at most `max_bytes`, read whole without waiting on a FIFO.
// Errors as read_regular words them; a link fails with the system's text.
Result<std::string> read_no_follow(const fs::path& p, std::size_t max_bytes);

struct DirEntry {
  std::string name;
  fs::path path;
  bool own_dir = false;  // the entry itself is a folder (a link to one is not)
  bool regular = false;  // the entry itself is a regular file (likewise)
};

// Entries in the order the listing yields them; unreadable entries are left out. The error is the
// operating system's text.
Result<std::vector<DirEntry>> list_dir(const fs::path& dir);
// The same for the folder open as `dir`, read from its start whatever was read of it before; each
// entry's path is its bare name. The descriptor stays the caller's.
Result<std::vector<DirEntry>> list_dir(int dir);

// Removes a file or folder tree without ever following a symbolic link: a link is removed, never
// what it points to. A path that does not exist is no failure.
Status remove_tree(const fs::path& path);

// The path in the platform's display form (lossy for names that are not UTF-8).
std::string display(const fs::path& path);

// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error(int errnum);

}  // namespace pexa::files
