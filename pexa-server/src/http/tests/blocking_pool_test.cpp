#include "http/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace pexa::http {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for `done`, checking as things change.
template <class Pred>
bool eventually(Pred done) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A burst of `n` tasks that all run at once (so on `n` threads) and end together; their threads.
std::set<std::thread::id> burst(BlockingPool& pool, int n) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int left = n;
  bool release = false;
  std::set<std::thread::id> threads;
  for (int i = 0; i < n; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --left;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return started == n; });
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return left == 0; });  // the tasks no longer touch this frame
  return threads;
}

// A burst grows the pool; idle threads beyond the core go, the core stays and takes the next work.
TEST(BlockingPool, IdleThreadsGoButTheCoreStays) {
  BlockingPool pool(64, 1 << 20, 2, 20ms);
  const auto burst_threads = burst(pool, 6);
  EXPECT_EQ(pool.threads(), 6u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }));

  std::atomic<bool> ran{false};
  std::thread::id where;
  pool.spawn([&] {
    where = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(burst_threads.count(where));  // a thread of the core, not a new one
  EXPECT_EQ(pool.threads(), 2u);
}

// Work that comes one piece at a time goes to the thread that went idle last, so a steady stream of
// runs stays on one thread (and its isolate) while the others wait idle.
TEST(BlockingPool, TheThreadIdleLastTakesTheNextWork) {
  BlockingPool pool(64, 1 << 20, 4, std::chrono::hours(1));
  burst(pool, 4);
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 4; }));

  std::set<std::thread::id> used;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    pool.spawn([&] {
      used.insert(std::this_thread::get_id());
      ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_threads() == 4; }));
  }
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(pool.threads(), 4u);
}

// Work that comes while a task hands its result on waits for that task's thread: back-to-back requests
// of one client stay on one thread even when the next one arrives before the thread is idle again.
TEST(BlockingPool, WorkThatComesWhileATaskFinishesWaitsForItsThread) {
  BlockingPool pool(64, 1 << 20, 1, std::chrono::hours(1));
  std::mutex mu;
  std::set<std::thread::id> used;
  std::atomic<int> done{0};
  std::function<void(int)> step = [&](int left) {
    pool.spawn([&, left] {
      {
        std::lock_guard lock(mu);
        used.insert(std::this_thread::get_id());
      }
      BlockingPool::finishing();
      if (left > 0) step(left - 1);  // the next request, before this thread is idle again
      ++done;
    });
  };
  step(19);
  ASSERT_TRUE(eventually([&] { return done.load() == 20 && pool.idle_threads() == 1; }));
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace pexa::http
