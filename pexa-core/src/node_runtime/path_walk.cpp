#include "node_runtime/path_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

namespace pexa::node_runtime {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
constexpr int kMissingLast = -1;

void split_into(std::string_view p, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    i = j + 1;
  }
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

bool identity_of(int fd, Identity& id, mode_t* mode = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  if (mode) *mode = st.st_mode;
  return true;
}

UniqueFd open_path(int dir, const char* name) {
  int fd;
  do fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

class Walk {
 public:
  Result<WalkedPath> run(std::string_view path) {
    if (path.empty()) return err("empty path");
    if (path.find('\0') != std::string_view::npos) return err("NUL in path");
    std::vector<std::string_view> parts;
    std::string cwd;
    if (path.front() != '/') {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr) return err("no current folder");
      cwd = buf;
      split_into(cwd, parts);
    }
    split_into(path, parts);
    pending_.assign(parts.begin(), parts.end());
    if (auto st = to_root(); !st) return err(st.error());

    while (!pending_.empty()) {
      std::string c(pending_.front());
      pending_.pop_front();
      came_from_link_ = from_link_ > 0;
      if (came_from_link_) --from_link_;
      if (c == "..") {
        if (auto st = up(); !st) return err(st.error());
        continue;
      }
      const bool last = pending_.empty();
      UniqueFd fd = open_path(cur_.get(), c.c_str());
      if (!fd) {
        int e = errno;
        // A missing last component is a file yet to be written; anything else ends the walk with the
        // rest taken as text.
        if (last && e == ENOENT) return finish(std::move(c), kMissingLast);
        return missing(std::move(c), e);
      }
      Identity id;
      mode_t mode;
      if (!identity_of(fd.get(), id, &mode)) return missing(std::move(c), errno);
      if (S_ISLNK(mode)) {
        if (auto st = follow(fd.get()); !st) return err(st.error());
        continue;
      }
      if (last) return finish(std::move(c), 0);
      if (!S_ISDIR(mode)) return missing(std::move(c), ENOTDIR);
      names_.push_back(std::move(c));
      ids_.push_back(id);
      cur_ = std::move(fd);
    }
    // The path names a folder reached by its components (or the root): act on it from its parent.
    if (names_.empty()) return finish("", 0);
    std::string name = std::move(names_.back());
    names_.pop_back();
    ids_.pop_back();
    UniqueFd parent = open_dir(cur_.get(), "..");
    Identity pid;
    if (!parent || !identity_of(parent.get(), pid) || !(pid == ids_.back())) return err("the path changed");
    cur_ = std::move(parent);
    return finish(std::move(name), 0);
  }

 private:
  static UniqueFd open_dir(int dir, const char* name) {
    int fd;
    do fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
  }

  Status to_root() {
    cur_ = open_dir(AT_FDCWD, "/");
    Identity id;
    if (!cur_ || !identity_of(cur_.get(), id)) return err("no root folder");
    names_.clear();
    ids_.assign(1, id);
    return {};
  }

  // ".." from a folder reached by the walk: its parent, which must still be the folder the walk came
  // through (a folder moved meanwhile would take the walk elsewhere than its text says).
  Status up() {
    if (names_.empty()) return {};
    UniqueFd parent = open_dir(cur_.get(), "..");
    Identity id;
    if (!parent || !identity_of(parent.get(), id) || !(id == ids_[ids_.size() - 2])) return err("the path changed");
    names_.pop_back();
    ids_.pop_back();
    cur_ = std::move(parent);
    return {};
  }

  Status follow(int link_fd) {
    if (++links_ > kMaxLinks) return err("too many symbolic links");
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(link_fd, "", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return err("unreadable symbolic link");
    targets_.emplace_back(buf, static_cast<std::size_t>(n));
    const std::string& target = targets_.back();
    std::vector<std::string_view> parts;
    split_into(target, parts);
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
    from_link_ += parts.size();
    if (target.front() == '/') return to_root();
    return {};
  }

  // Something on the way cannot be entered: the operation will fail with `e`; the rest of the path is
  // appended as text, unless it could climb out of what the text says or a link led here.
  Result<WalkedPath> missing(std::string c, int e) {
    if (came_from_link_) return err("dangling symbolic link");
    for (std::string_view rest : pending_)
      if (rest == "..") return err("`..` below a missing folder");
    std::string text = canonical_text();
    text += (text.size() > 1 ? "/" : "") + c;
    for (std::string_view rest : pending_) (text += '/') += rest;
    WalkedPath w;
    w.text = std::move(text);
    w.missing = e;
    return w;
  }

  Result<WalkedPath> finish(std::string name, int e) {
    // A missing last component that a link pointed at: the link leads nowhere.
    if (e == kMissingLast && came_from_link_) return err("dangling symbolic link");
    if (e == kMissingLast) e = 0;
    WalkedPath w;
    w.text = canonical_text();
    if (!name.empty()) w.text += (w.text.size() > 1 ? "/" : "") + name;
    w.name = std::move(name);
    w.dir = std::move(cur_);
    w.missing = e;
    return w;
  }

  std::string canonical_text() const {
    std::string t;
    for (const std::string& n : names_) (t += '/') += n;
    return t.empty() ? "/" : t;
  }

  std::deque<std::string_view> pending_;
  std::deque<std::string> targets_;  // link texts that `pending_` points into
  std::vector<std::string> names_;
  std::vector<Identity> ids_;  // root first, then one per entry of `names_`
  UniqueFd cur_;
  int links_ = 0;
  std::size_t from_link_ = 0;  // how many of the first pending components came from a link's text
  bool came_from_link_ = false;  // the component being walked did
};

}  // namespace

Result<WalkedPath> walk_path(std::string_view path) { return Walk().run(path); }

bool path_inside(std::string_view path, std::string_view root) {
  std::vector<std::string_view> p, r;
  split_into(path, p);
  split_into(root, r);
  if (r.size() > p.size()) return false;
  // A relative root (an entry that does not resolve) never admits an absolute path.
  if (!root.empty() && root.front() != '/' && !path.empty() && path.front() == '/') return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace pexa::node_runtime
