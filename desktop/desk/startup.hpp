// The desktop application's start: tool mode, the single-instance check and the migration of the
// shell's own folder into the data directory. The window itself is the shell's (desktop/shell).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexa::desk {

namespace fs = std::filesystem;

inline constexpr std::string_view kAlreadyRunning = "Quorvane PEXA GUI уже запущен; активирую существующий\n";

// The process ids that `pgrep` output lists, in order, as the check reads them: one per line (a
// carriage return before the line feed dropped), trimmed, a signed 32-bit decimal with an optional
// sign; empty lines, other text and `self` are passed over.
std::vector<pid_t> listed_pids(std::string_view output, pid_t self);

// Whether `pid` is a desktop window of this user: its program is quorvane-desk and its first argument
// is not "mcp". pgrep also lists tool-mode processes and any shell or editor whose command line names
// the program.
bool desktop_window_process(pid_t pid);

// Runs `pgrep -f pattern`: true when it lists another desktop window. False when pgrep cannot be run.
bool another_instance(std::string_view pattern, pid_t self);

// Copies `source` to `target`: a file (links followed) with the system's file copy, a folder entry by
// entry. Goes on after a failure; true only when everything was copied. A link back into a folder
// being copied is a failure, not an endless copy.
bool copy_dir_recursive(const fs::path& source, const fs::path& target);

// Copies every entry of `source` that `target` lacks (except names that are not UTF-8, begin with
// ".", or are "ui-dist", "bin" or "daemon.lock"); `report` receives "migrated {} -> {}\n" for each
// entry copied completely. Every failure is silent. The source is never changed.
void migrate(const fs::path& source, const fs::path& target,
             const std::function<void(const std::string&)>& report);

// The program's entry: "mcp" as the first argument serves the agent tool server over standard input
// and output; otherwise the single-instance check, the migration, then `run_shell`, whose status is
// the program's.
int desktop_main(int argc, char** argv, const std::function<int()>& run_shell);

}  // namespace pexa::desk
