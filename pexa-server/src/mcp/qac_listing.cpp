#include "mcp/qac_listing.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <unordered_set>

#include "common/files.hpp"

namespace pexa::mcp {

using files::DirEntry;
using files::list_dir;

namespace {

// Everything that can change what a folder lists or what a file in it holds. Reading and opening
// are left out: the list's own reads must not wake it.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
// Past this many watches per listing, further packages are read afresh each time.
constexpr std::size_t kWatchCeiling = 8192;

std::size_t default_budget() {
  // Watches count against one limit for all of the user's processes: take a quarter at most.
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::size_t limit = 0;
  if (in >> limit && limit > 0) return std::min(kWatchCeiling, limit / 4);
  return kWatchCeiling;
}

// File systems whose changes can come from another machine, where no notification reports them.
bool remote_file_system(const fs::path& root) {
  struct statfs sf;
  if (::statfs(root.c_str(), &sf) != 0) return true;
  constexpr unsigned long kRemote[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x5346414F,  // AFS
      0x73757245,  // Coda
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
      0x0BD00BD0,  // Lustre
  };
  const auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
  return std::find(std::begin(kRemote), std::end(kRemote), type) != std::end(kRemote);
}

enum class Stands { Nothing, File, Folder, Other };

// What stands at `path` itself, or nothing when the answer could change without an event in the
// folder that holds it: a symbolic link (its target lies elsewhere) or a lookup that failed.
std::optional<Stands> stands(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stands::Nothing;
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if (S_ISREG(st.st_mode)) return Stands::File;
  return S_ISDIR(st.st_mode) ? Stands::Folder : Stands::Other;
}

}  // namespace

QacListing::QacListing(fs::path root, std::optional<std::size_t> max_watches)
    : root_(std::move(root)), max_watches_(max_watches.value_or(default_budget())) {}

std::size_t QacListing::watch_count() const {
  std::lock_guard lock(mu_);
  return owners_.size() + (root_wd_ >= 0 ? 1 : 0);
}

void QacListing::set_read_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(mu_);
  read_hook_ = std::move(hook);
}

Result<std::vector<QacEntry>> QacListing::list() {
  std::lock_guard lock(mu_);
  if (fd_) drain();
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    reset();
    return collect_qacs(root_);
  }
  // The root's path may lead elsewhere now (a parent renamed, a link pointed anew).
  if (fd_ && (st.st_dev != root_dev_ || st.st_ino != root_ino_)) reset();
  if (!fd_ && !start(st)) {
    reset();
    return collect_qacs(root_);
  }
  if (root_dirty_) {
    root_dirty_ = false;
    auto entries = list_dir(root_);
    if (!entries) {
      root_dirty_ = true;
      return err(std::move(entries).error());
    }
    std::vector<std::string> order;
    for (const DirEntry& e : *entries)
      if (listed_folder(e)) order.push_back(e.name);
    const std::unordered_set<std::string> listed(order.begin(), order.end());
    for (auto it = packages_.begin(); it != packages_.end();) {
      if (listed.count(it->first)) {
        ++it;
        continue;
      }
      forget(it->first, it->second);
      it = packages_.erase(it);
    }
    order_ = std::move(order);
  }
  // Watches given back since a package went without: it may get its own now.
  if (owners_.size() + 1 < max_watches_)
    for (auto& [name, p] : packages_) p.dirty = p.dirty || p.starved;

  std::vector<QacEntry> out;
  out.reserve(order_.size());
  std::optional<std::string> failure;
  for (const std::string& name : order_) {
    Package& p = packages_[name];
    if (p.dirty)
      refresh(name, p);
    else if (!p.watched)
      p.read = read_qac(root_ / name);
    if (!p.read) {
      p.dirty = true;  // a failure is never kept
      if (!failure) failure = p.read.error();
    } else if (*p.read) {
      out.push_back(**p.read);
    }
  }
  if (failure) return err(std::move(*failure));
  return out;
}

bool QacListing::start(const struct stat& st) {
  if (max_watches_ == 0 || remote_file_system(root_)) return false;
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) return false;
  root_wd_ = ::inotify_add_watch(fd_.get(), root_.c_str(), kChanges | IN_ONLYDIR);
  if (root_wd_ < 0) return false;
  // The watch holds the folder the path named when it was taken; make sure that is the one seen.
  struct stat again;
  if (::stat(root_.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return false;
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  root_dirty_ = true;
  return true;
}

void QacListing::reset() {
  fd_.reset();  // gives back every watch and drops the queue
  root_wd_ = -1;
  root_dirty_ = true;
  order_.clear();
  packages_.clear();
  owners_.clear();
}

void QacListing::drain() {
  alignas(struct inotify_event) char buf[16 * 1024];
  while (fd_) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) reset();  // no way to know what was missed
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) return reset();  // events were lost: nothing read can be trusted
      if (ev->wd == root_wd_) {
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return reset();
        root_dirty_ = true;
        if (ev->len > 0)
          if (auto it = packages_.find(ev->name); it != packages_.end()) it->second.dirty = true;
        continue;
      }
      touch(ev->wd, (ev->mask & IN_IGNORED) != 0);
    }
  }
}

void QacListing::touch(int wd, bool gone) {
  auto it = owners_.find(wd);
  if (it == owners_.end()) return;
  for (const std::string& name : it->second) {
    auto p = packages_.find(name);
    if (p == packages_.end()) continue;
    p->second.dirty = true;
    if (gone) std::erase(p->second.wds, wd);
  }
  if (gone) owners_.erase(it);  // the kernel dropped the watch (its folder was removed)
}

void QacListing::refresh(const std::string& name, Package& p) {
  // Clean before the read: a change during the read leaves an event that makes it dirty again.
  p.dirty = false;
  starved_ = false;
  std::vector<int> seen;
  const fs::path dir = root_ / name;
  p.watched = watch_paths(name, dir, seen);
  p.starved = !p.watched && starved_;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (int wd : p.wds)
    if (!std::binary_search(seen.begin(), seen.end(), wd)) release(name, wd);
  p.wds = std::move(seen);
  p.read = read_qac(dir);
  if (read_hook_) read_hook_(dir);
}

// Takes a watch on every folder whose entries the read of the package looks at and on every file
// whose content it reads, each before the read, and tells whether that covers every path the read
// follows. Mirrors read_qac: a change there needs a change here.
bool QacListing::watch_paths(const std::string& name, const fs::path& dir, std::vector<int>& seen) {
  if (!watch(name, dir, seen)) return false;
  // The package manifest's content is read: its own watch sees writes through any other hard link.
  const bool manifest_watched = watch(name, dir / "qac.json", seen, false);
  auto qac = stands(dir / "qac.json");
  if (!qac || (*qac == Stands::File && !manifest_watched)) return false;
  if (*qac != Stands::File) {
    // Read as a legacy canvas, which follows node references anywhere in the package: only a
    // folder without a canvas manifest file is known to stay no package until it changes.
    auto manifest = stands(dir / "manifest.json");
    return manifest && *manifest != Stands::File;
  }
  auto canvases = stands(dir / "canvases");
  if (!canvases) return false;
  if (*canvases == Stands::Folder) {
    if (!watch(name, dir / "canvases", seen)) return false;
    auto entries = list_dir(dir / "canvases");
    if (!entries) return false;
    for (const DirEntry& e : *entries)
      if (e.own_dir && (!watch(name, e.path, seen) || !stands(e.path / "manifest.json"))) return false;
  } else if (!stands(dir / "manifest.json")) {
    return false;
  }
  auto docs = stands(dir / "docs");
  if (!docs) return false;
  if (*docs == Stands::Folder && (!watch(name, dir / "docs", seen) || !stands(dir / "docs" / "AGENT.md")))
    return false;
  return true;
}

bool QacListing::watch(const std::string& name, const fs::path& path, std::vector<int>& seen, bool folder) {
  if (owners_.size() + 1 >= max_watches_) {
    starved_ = true;
    return false;
  }
  // Not through a link: the entry itself, as the read reaches it from its watched parent.
  int wd =
      ::inotify_add_watch(fd_.get(), path.c_str(), kChanges | IN_DONT_FOLLOW | (folder ? IN_ONLYDIR : 0));
  if (wd < 0) {
    if (errno == ENOSPC) {  // the user's limit, shared with other programs, is reached
      max_watches_ = owners_.size() + 1;
      starved_ = true;
    }
    return false;
  }
  if (wd == root_wd_) return false;  // the root again, through a mount: its events mean other things
  auto& owners = owners_[wd];
  if (std::find(owners.begin(), owners.end(), name) == owners.end()) owners.push_back(name);
  seen.push_back(wd);
  return true;
}

void QacListing::release(const std::string& name, int wd) {
  auto it = owners_.find(wd);
  if (it == owners_.end()) return;
  std::erase(it->second, name);
  if (!it->second.empty()) return;
  ::inotify_rm_watch(fd_.get(), wd);
  owners_.erase(it);
}

void QacListing::forget(const std::string& name, Package& p) {
  for (int wd : p.wds) release(name, wd);
  p.wds.clear();
}

}  // namespace pexa::mcp
