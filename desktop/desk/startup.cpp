/*
 * Decides what a launch of the program becomes: a tool server, a second start that gives way, or a
 * window. For a window it first asks pgrep for candidates, checks each through /proc, then copies
 * what the data directory lacks from the shell's own folder. The copying walks folders recursively
 * and carries the set of folders it is currently inside, which is how it notices a link leading
 * back into one of them.
 */
#include "desk/startup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/names.hpp"
#include "common/utf8.hpp"
#include "desk/app.hpp"
#include "desk/daemon.hpp"
#include "mcp/stdio.hpp"
#include "process/process.hpp"

namespace pexa::desk {

namespace {

using Ancestors = std::set<std::pair<dev_t, ino_t>>;

// `ancestors` holds the device and inode of each folder on the path from the top down to here.
// Both the file test and stat follow links, so a linked folder is recognised by its real identity,
// whatever path led to it.
bool copy_tree(const fs::path& source, const fs::path& target, Ancestors& ancestors) {
  std::error_code ec;
  if (fs::is_regular_file(source, ec)) {
    return fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec) && !ec;
  }
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return false;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!ancestors.insert(key).second) return false;
  bool ok = true;
  // Made with the source folder's own mode (files keep theirs in the copy): a folder of the user's
  // alone, such as the chats, stays so.
  if (::mkdir(target.c_str(), 0700) == 0)
    (void)::chmod(target.c_str(), st.st_mode & 0777);
  else if (errno != EEXIST)
    ok = false;
  // When the target folder could not be made, the empty iterator skips the entries. A folder that
  // already exists is no failure: the entries are copied into it.
  fs::directory_iterator it = ok ? fs::directory_iterator(source, ec) : fs::directory_iterator();
  if (ec) ok = false;
  // A failed entry does not stop the others.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!copy_tree(it->path(), target / it->path().filename(), ancestors)) ok = false;
  if (ec) ok = false;
  // Removed on the way out, so two sibling links to the same folder are both copied; only a folder
  // inside itself is refused.
  ancestors.erase(key);
  return ok;
}

// from_chars takes a minus sign but no plus, so the plus is removed here. The digit test after it
// keeps "+-5" from passing as -5. "+12" gives 12; "12a" and 99999999999 give none.
std::optional<pid_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

// With self 34, the output "12\r\n\n 34\nabc\n56" gives 12 and 56. The last line needs no line
// feed.
std::vector<pid_t> listed_pids(std::string_view output, pid_t self) {
  std::vector<pid_t> out;
  const std::string text = utf8::lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto pid = parse_pid(names::trim(line));
    if (pid && *pid != self) out.push_back(*pid);
  }
  return out;
}

// A process that ended after pgrep listed it fails the stat or the read and counts as no window.
// The list may hold negative numbers, which are refused first.
bool desktop_window_process(pid_t pid) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto cmdline = files::read(proc / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string> argv;
  // The kernel ends each argument with a zero byte: "quorvane-desk\0mcp\0" splits into two
  // arguments, with no empty third. An empty command line leaves `argv` empty.
  for (std::size_t start = 0; start < cmdline->size();) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    argv.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (argv.empty() || fs::path(argv[0]).filename() != "quorvane-desk") return false;
  return argv.size() < 2 || argv[1] != "mcp";
}

bool another_instance(std::string_view pattern, pid_t self) {
  process::Options o;
  o.program = "pgrep";
  o.args = {"-f", std::string(pattern)};
  process::RunOptions ro;
  ro.stdout_cap = 1 << 20;
  ro.stderr_cap = 0;
  // A pgrep that hangs can hold up the start for about ten seconds at most.
  ro.deadline = process::Clock::now() + std::chrono::seconds(10);
  auto r = process::run(std::move(o), ro);
  if (!r) return false;
  for (pid_t pid : listed_pids(r->out, self))
    if (desktop_window_process(pid)) return true;
  return false;
}

bool copy_dir_recursive(const fs::path& source, const fs::path& target) {
  Ancestors ancestors;
  return copy_tree(source, target, ancestors);
}

void migrate(const fs::path& source, const fs::path& target,
             const std::function<void(const std::string&)>& report) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return;
  (void)files::make_private_dirs(target, {});
  fs::directory_iterator it(source, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!utf8::valid(name) || name.empty() || name[0] == '.' || name == "ui-dist" || name == "bin" ||
        name == "daemon.lock")
      continue;
    const fs::path to = target / name;
    std::error_code exists_ec;
    // symlink_status does not follow links, so a dangling link in the target also counts as taken.
    // An error yields a type other than not_found and skips the entry too.
    if (fs::symlink_status(to, exists_ec).type() != fs::file_type::not_found) continue;  // taken, or unknown
    if (copy_dir_recursive(it->path(), to))
      report("migrated " + files::display(it->path()) + " -> " + files::display(to) + "\n");
  }
}

int desktop_main(int argc, char** argv, const std::function<int()>& run_shell) {
  // A closed peer (an agent client gone, a socket) is a write error, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  logging::init();
  const Variant variant = Variant::from_env();
  const Locations where = Locations::from_env(variant);
  // Node code never reaches this system's server, from tool mode or from the window's canvas runs.
  forbid_daemon_ports(where.data_root);
  // Tool mode leaves before the instance check and the migration, so it can run beside an open
  // window and copies nothing.
  if (argc > 1 && std::string_view(argv[1]) == "mcp") return mcp::serve_stdio();
  if (another_instance(variant.instance_pattern(), ::getpid())) {
    std::fputs(std::string(kAlreadyRunning).c_str(), stderr);
    return 0;
  }
  migrate(where.app_id_dir, where.data_root,
          [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  return run_shell();
}

}  // namespace pexa::desk
