#include "http/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// A burst grows the pool; idle threads beyond the core go, the core stays and takes the next work.
TEST(BlockingPool, IdleThreadsGoButTheCoreStays) {
  BlockingPool pool(64, 1 << 20, 2, 20ms);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::set<std::thread::id> burst_threads;
  for (int i = 0; i < 6; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(mu);
      burst_threads.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 6; });
    release = true;
    cv.notify_all();
  }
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

}  // namespace
}  // namespace pexa::http
