// Children that this process starts and leaves running (the daemon): reaped when they end, so none
// lingers as a zombie, and never killed when this process ends.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "process/process.hpp"

namespace pexa::desk {

class Children {
 public:
  // The process-wide keeper; it is never destroyed, so the children outlive the process.
  static Children& instance();

  void keep(process::Child child);
  // Collects the children that have ended.
  void reap();
  // Whether a kept child has this pid.
  bool holds(pid_t pid);
  // SIGKILL to the kept child with this pid (its process group), then reaps it; false when none is kept.
  bool kill(pid_t pid);

 private:
  std::mutex mu_;
  std::vector<process::Child> kept_;
};

}  // namespace pexa::desk
