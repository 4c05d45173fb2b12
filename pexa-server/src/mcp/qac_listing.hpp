// The package list kept in memory between calls and refreshed from file-change notifications (one
// inotify descriptor for the catalog root, each package folder, the folders below it that the list
// reads and its package manifest). Its answer is always the one `collect_qacs` would give at that
// moment: a package whose paths are watched is read again after any change in them, by this process or
// another; one the watches cannot vouch for (a path through a symbolic link, a legacy canvas that reads
// node declarations, a package past the watch budget) is read afresh on every call, and so is the whole
// list when notifications are not available (or the root lies on a network file system) or their queue
// overflowed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "mcp/catalog.hpp"

namespace pexa::mcp {

class QacListing {
 public:
  // Watches at most `max_watches` folders (the root included); the default keeps to a share of the
  // system's per-user limit.
  explicit QacListing(fs::path root, std::optional<std::size_t> max_watches = std::nullopt);
  QacListing(const QacListing&) = delete;
  QacListing& operator=(const QacListing&) = delete;

  // What collect_qacs(root) answers now.
  Result<std::vector<QacEntry>> list();

  // Folders watched now; for tests and diagnostics.
  std::size_t watch_count() const;
  // Called with the package folder right after each read of a package that refreshes it: tests change
  // the package there, in the moment between reading it and answering.
  void set_read_hook(std::function<void(const fs::path&)> hook);

 private:
  struct Package {
    Result<std::optional<QacEntry>> read{std::optional<QacEntry>()};
    bool dirty = true;     // read again before the next answer
    bool watched = false;  // every path the read depends on is watched
    bool starved = false;  // not watched for want of watch budget
    std::vector<int> wds;
  };

  bool start(const struct stat& st);
  void reset();
  void drain();
  void touch(int wd, bool gone);
  void refresh(const std::string& name, Package& p);
  bool watch_paths(const std::string& name, const fs::path& dir, std::vector<int>& seen);
  bool watch(const std::string& name, const fs::path& path, std::vector<int>& seen, bool folder = true);
  void release(const std::string& name, int wd);
  void forget(const std::string& name, Package& p);

  const fs::path root_;
  std::size_t max_watches_;
  mutable std::mutex mu_;
  UniqueFd fd_;
  int root_wd_ = -1;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  bool root_dirty_ = true;
  bool starved_ = false;            // the last refresh ran out of watch budget
  std::vector<std::string> order_;  // listed folders in the root listing's order
  std::unordered_map<std::string, Package> packages_;
  std::unordered_map<int, std::vector<std::string>> owners_;  // package watches by descriptor
  std::function<void(const fs::path&)> read_hook_;
};

}  // namespace pexa::mcp
