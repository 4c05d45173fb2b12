#include "common/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pexa {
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

// A thread that ran work releases once it has been idle a moment: not while it works, once per idle
// spell, on its own thread; work handed to it while it releases waits for it instead of a new thread.
TEST(BlockingPool, AThreadReleasesOnceAfterItsWorkWhenIdle) {
  BlockingPool pool(64, 1 << 20, 2, std::chrono::hours(1));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> released;
  bool hold_release = false;
  pool.on_idle(20ms, [&] {
    std::unique_lock lock(mu);
    released.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_release; });
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return released.size();
  };

  // A long task: its thread releases only after it.
  bool finish = false;
  std::thread::id worker;
  pool.spawn([&] {
    std::unique_lock lock(mu);
    worker = std::this_thread::get_id();
    cv.notify_all();
    cv.wait(lock, [&] { return finish; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return worker != std::thread::id(); });
    cv.wait_for(lock, 200ms, [&] { return !released.empty(); });
    EXPECT_TRUE(released.empty());
    finish = true;
    hold_release = true;  // the next release waits for the test
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return count() == 1; }));

  // Work that comes while it releases waits for that thread.
  std::atomic<bool> ran{false};
  std::thread::id where;
  pool.spawn([&] {
    where = std::this_thread::get_id();
    ran = true;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(ran.load());
    hold_release = false;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(where, worker);
  EXPECT_EQ(pool.threads(), 1u);

  // That task's idle spell brings one more release, and idling on brings none.
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(released, (std::vector<std::thread::id>{worker, worker}));
}

}  // namespace
}  // namespace pexa
