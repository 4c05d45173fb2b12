// The blocking-task pool: threads for work that may block for long (canvas runs, outside requests).
// It grows on demand up to a cap and lets idle threads go, so a few long runs never hold up others;
// a core of threads never goes, so that node code finds a thread whose engine isolate is warm (a new
// isolate costs milliseconds).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pexa {

class BlockingPool {
 public:
  // `core_threads` 0: as many as the machine has cores, at least 2 and at most 8.
  explicit BlockingPool(std::size_t max_threads = 512, std::size_t stack_bytes = 8 * 1024 * 1024,
                        std::size_t core_threads = 0,
                        std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> task);

  // Called by a task of this pool that has done its work and only hands its result on (a request's
  // answer to the connection's thread): work that comes meanwhile (the client's next request) waits for
  // this thread instead of starting another one. Nothing long may follow the call. No effect elsewhere.
  static void finishing();

  // `release` runs on a thread of this pool once the thread has been idle for `after` since its last
  // task, once per idle spell: a warm thread gives back the memory its work left behind (its isolate's
  // spare heap, the allocator's free pages) while it waits. Work handed to the thread meanwhile waits
  // for `release` to end. Threads that have run no task since they last released skip it.
  void on_idle(std::chrono::milliseconds after, std::function<void()> release);

  // Threads alive now (running or idle), and those of them idle.
  std::size_t threads();
  std::size_t idle_threads();

  // The process-wide pool of the daemon.
  static BlockingPool& shared();

 private:
  void worker();

  // An idle thread, woken alone when work is handed to it.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  std::mutex mu_;
  std::vector<Waiter*> idle_;  // the thread that went idle last is at the back
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t stack_bytes_;
  std::size_t core_threads_;
  std::chrono::milliseconds idle_keep_;
  std::chrono::milliseconds release_after_{0};
  std::shared_ptr<const std::function<void()>> release_;
  std::size_t threads_ = 0;
  std::size_t finishing_ = 0;  // threads about to come back for work that no queued task counts on yet
  bool stopping_ = false;
};

}  // namespace pexa
