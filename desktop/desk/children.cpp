/*
 * Keeps started child processes in one locked list that they leave when they end or are killed, so
 * that a pid can be matched to a child this process started before it is signalled.
 */
#include "desk/children.hpp"

#include <algorithm>

namespace pexa::desk {

Children& Children::instance() {
  static Children* keeper = new Children();  // leaked on purpose: no destructor kills the children
  return *keeper;
}

void Children::keep(process::Child child) {
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(child));
}

void Children::reap() {
  std::lock_guard lock(mu_);
  // A failed try_wait drops the entry as well, just as an exit status does; only a child still
  // running stays.
  std::erase_if(kept_, [](process::Child& c) {
    auto st = c.try_wait();
    return !st || st->has_value();
  });
}

bool Children::holds(pid_t pid) {
  std::lock_guard lock(mu_);
  return std::any_of(kept_.begin(), kept_.end(), [pid](const process::Child& c) { return c.pid() == pid; });
}

bool Children::kill(pid_t pid) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(kept_.begin(), kept_.end(), [pid](const process::Child& c) { return c.pid() == pid; });
  if (it == kept_.end()) return false;
  it->kill();
  kept_.erase(it);
  return true;
}

}  // namespace pexa::desk
