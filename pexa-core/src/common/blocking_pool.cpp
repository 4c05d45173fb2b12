#include "common/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace pexa {

namespace {
// The pool whose task the calling thread runs, and whether that task said it is finishing.
thread_local BlockingPool* tls_pool = nullptr;
thread_local bool tls_finishing = false;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t stack_bytes, std::size_t core_threads,
                           std::chrono::milliseconds idle_keep)
    : max_threads_(max_threads),
      stack_bytes_(stack_bytes),
      core_threads_(core_threads ? core_threads
                                 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)),
      idle_keep_(idle_keep) {}

std::size_t BlockingPool::threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_threads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Waiter* w : idle_) {
    w->woken = true;
    w->cv.notify_one();
  }
  idle_.clear();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: its threads may still run when the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // The thread that went idle last takes the work: one steady stream of runs stays on one thread and
  // its warm isolate, and the threads below it in the stack stay idle long enough to go.
  if (!idle_.empty()) {
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  if (finishing_ > 0) {  // a thread that is handing its result on takes it in a moment
    --finishing_;
    return;
  }
  if (threads_ >= max_threads_) return;  // a busy thread takes it when done
  ++threads_;
  lock.unlock();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  auto self = this;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        static_cast<BlockingPool*>(p)->worker();
        return nullptr;
      },
      self);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    lock.lock();
    --threads_;
    if (threads_ == 0) throw std::system_error(rc, std::generic_category(), "blocking pool thread");
  }
}

void BlockingPool::finishing() {
  if (!tls_pool || tls_finishing) return;
  std::lock_guard lock(tls_pool->mu_);
  tls_finishing = true;
  ++tls_pool->finishing_;
}

void BlockingPool::on_idle(std::chrono::milliseconds after, std::function<void()> release) {
  std::lock_guard lock(mu_);
  release_after_ = after;
  release_ = release ? std::make_shared<const std::function<void()>>(std::move(release)) : nullptr;
}

void BlockingPool::worker() {
  tls_pool = this;
  std::unique_lock lock(mu_);
  Waiter self;
  bool worked = false;  // a task ran since this thread last released memory
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      self.woken = false;
      idle_.push_back(&self);
      const auto woken = [&] { return self.woken; };
      const auto idle_since = std::chrono::steady_clock::now();
      if (worked && release_ && !self.cv.wait_for(lock, release_after_, woken)) {
        worked = false;
        auto release = release_;
        // It stays on the idle list: work handed to it meanwhile finds `woken` set afterwards.
        lock.unlock();
        try {
          (*release)();
        } catch (...) {  // nothing to report to: the memory simply stays
        }
        lock.lock();
      }
      bool woke = self.cv.wait_until(lock, idle_since + idle_keep_, woken);
      if (!woke) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (threads_ > core_threads_) break;  // the core stays, its isolates warm
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    worked = true;
    lock.lock();
    if (tls_finishing) {
      tls_finishing = false;
      if (finishing_ > 0) --finishing_;  // else work was queued counting on this thread: it is taken next
    }
  }
  --threads_;
  if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace pexa
