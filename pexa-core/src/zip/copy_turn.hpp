// How many copies of archives run at once in this process: extraction copies a package file before it
// reads it, and only a few such copies run together; the others wait for their turn.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pexa::zip {

// One of the few copies of archives that may run at once in this process; waits for its turn.
class CopyTurn {
 public:
  static constexpr int kConcurrent = 2;
  CopyTurn() {
    std::unique_lock lock(mutex());
    ++counts().waiting;
    cv().wait(lock, [] { return counts().running < kConcurrent; });
    --counts().waiting;
    ++counts().running;
  }
  ~CopyTurn() {
    {
      std::lock_guard lock(mutex());
      --counts().running;
    }
    cv().notify_one();
  }
  CopyTurn(const CopyTurn&) = delete;
  CopyTurn& operator=(const CopyTurn&) = delete;

  // How many wait for a turn now.
  static int waiting() {
    std::lock_guard lock(mutex());
    return counts().waiting;
  }

 private:
  struct Counts {
    int running = 0;
    int waiting = 0;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static Counts& counts() {
    static Counts c;
    return c;
  }
};

}  // namespace pexa::zip
