#include "daemon/interrupted_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/unique_fd.hpp"
#include "daemon/chat_store.hpp"
#include "daemon/ui_state.hpp"
#include "node_runtime/components.hpp"

namespace pexa::daemon {

namespace {

namespace fs = std::filesystem;

// Which files are rewritten in a folder, by the name of the file a temporary one was to replace.
using Rewritten = std::function<bool(std::string_view target)>;

// One open folder of this user; entered below without following a link.
class Folder {
 public:
  // `name` in the folder `parent`; `follow` only for the roots that the environment names. A folder of
  // another user is none.
  static std::optional<Folder> open(int parent, const fs::path& name, bool follow = false) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    return Folder(std::move(fd));
  }

  int fd() const { return fd_.get(); }
  std::optional<Folder> sub(const std::string& name) const { return open(fd(), name); }

  std::vector<files::DirEntry> entries() const {
    auto listed = files::list_dir(fd());
    return listed ? std::move(*listed) : std::vector<files::DirEntry>{};
  }

  // Each folder inside this one (a link to a folder is none).
  template <class Fn>
  void each_folder(Fn&& fn) const {
    for (const files::DirEntry& e : entries())
      if (e.own_dir)
        if (auto child = sub(e.name)) fn(e.name, *child);
  }

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// `entries`: the folder's listing, when the caller has it already.
std::size_t sweep(const Folder& folder, const Rewritten& rewritten,
                  const std::vector<files::DirEntry>& entries) {
  std::size_t removed = 0;
  for (const files::DirEntry& e : entries) {
    if (!e.regular) continue;
    auto temp = files::temporary_name(e.name);
    // This process is no writer yet: the sweep runs before the daemon writes anything.
    if (!temp || !rewritten(temp->target) || files::other_process_runs(temp->pid)) continue;
    if (::unlinkat(folder.fd(), e.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t sweep(const Folder& folder, const Rewritten& rewritten) {
  return sweep(folder, rewritten, folder.entries());
}

// A root the environment names (the data folder, the catalog root and the folder beside it): reached
// wherever links in its path lead, as every other part of the daemon reaches it.
std::optional<Folder> root(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  return Folder::open(AT_FDCWD, path, /*follow=*/true);
}

// A folder of the system's own (the chat store, the compile cache): only the folder itself, never a
// link in its place, which could lead into anyone's files.
std::optional<Folder> own_root(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  return Folder::open(AT_FDCWD, path);
}

bool is(std::string_view target, std::string_view name) { return target == name; }

bool json_file(std::string_view target) { return target.size() > 5 && target.ends_with(".json"); }

// Node folders of a package or canvas: `nodes/{node}/node.json`.
std::size_t sweep_nodes(const Folder& holder) {
  std::size_t removed = 0;
  if (auto nodes = holder.sub("nodes"))
    nodes->each_folder([&](const std::string&, const Folder& node) {
      removed += sweep(node, [](std::string_view t) { return is(t, "node.json"); });
    });
  return removed;
}

std::size_t sweep_catalog(const Folder& catalog) {
  std::size_t removed = 0;
  catalog.each_folder([&](const std::string& name, const Folder& package) {
    if (names::reserved_folder(name)) return;  // the chat store, the compile cache, staging, the trash
    removed += sweep(package, [](std::string_view t) {
      return is(t, "manifest.json") || is(t, ".installed-files.json");  // a legacy canvas, the install note
    });
    removed += sweep_nodes(package);
    if (auto canvases = package.sub("canvases"))
      canvases->each_folder([&](const std::string&, const Folder& canvas) {
        removed += sweep(canvas, [](std::string_view t) { return is(t, "manifest.json"); });
        removed += sweep_nodes(canvas);
      });
  });
  return removed;
}

std::size_t sweep_chats(const Folder& chats) {
  // "{id}.json" as sessions are rewritten now, "{id}" as earlier builds named them.
  const Rewritten session = [](std::string_view t) {
    if (t.ends_with(".json")) t.remove_suffix(std::string_view(".json").size());
    auto id = names::session_id(t);
    return id && *id == t;
  };
  std::size_t removed = 0;
  // {package}/{canvas}/, and one level up the __invalid__/ folder of earlier builds.
  chats.each_folder([&](const std::string&, const Folder& package) {
    const std::vector<files::DirEntry> entries = package.entries();  // one listing for both levels
    removed += sweep(package, session, entries);
    for (const files::DirEntry& e : entries)
      if (e.own_dir)
        if (auto canvas = package.sub(e.name)) removed += sweep(*canvas, session);
  });
  return removed;
}

}  // namespace

RewrittenFolders RewrittenFolders::of(fs::path data, const fs::path& catalog_root) {
  RewrittenFolders at;
  at.data = std::move(data);
  at.activities = activities_file(catalog_root).parent_path();
  at.catalog = catalog_root;
  at.chats = ChatStore::from_env().root();
  at.wasm_cache = node_runtime::compile_cache_dir();
  return at;
}

std::size_t remove_interrupted_writes(const RewrittenFolders& at) {
  std::size_t removed = 0;
  if (auto data = root(at.data)) {
    removed += sweep(*data, [](std::string_view t) { return is(t, "settings.json"); });
    if (auto stats = data->sub("stats")) removed += sweep(*stats, json_file);
    if (auto snapshots = data->sub("snapshots"))
      snapshots->each_folder(
          [&](const std::string&, const Folder& package) { removed += sweep(package, json_file); });
  }
  if (auto activities = root(at.activities))
    removed += sweep(*activities, [](std::string_view t) { return is(t, "activities.json"); });
  if (auto catalog = root(at.catalog)) removed += sweep_catalog(*catalog);
  if (auto chats = own_root(at.chats)) removed += sweep_chats(*chats);
  if (auto cache = own_root(at.wasm_cache))
    removed += sweep(*cache, [](std::string_view t) { return t.ends_with(".wcache"); });
  return removed;
}

}  // namespace pexa::daemon
