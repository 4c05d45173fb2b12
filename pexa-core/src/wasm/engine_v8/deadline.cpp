// Deadlines: one watchdog thread interrupts the stores whose deadline has passed.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "wasm/engine_v8/deadline.hpp"
#include "wasm/engine_v8/store.hpp"

namespace pexa::wasm::engine_detail {
namespace {

// Deadlines of all stores, served by one thread.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // its thread runs until the process ends
    return *w;
  }
  void add(std::chrono::steady_clock::time_point at, std::weak_ptr<InterruptState> target,
           uint64_t generation) {
    std::lock_guard lock(mu_);
    // Deadlines lie far ahead (minutes) while runs end in microseconds: drop the entries of finished
    // stores and replaced deadlines whenever the queue has doubled, or it would hold every run of the
    // last minutes.
    if (queue_.size() >= 2 * kept_after_sweep_ + 64) sweep();
    const auto added = queue_.emplace(at, Entry{std::move(target), generation});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The thread sleeps until the earliest entry; a later one (the usual case: every run has the same
    // ceiling) need not wake it, which spares each store a wake-up of another thread.
    if (added == queue_.begin()) cv_.notify_one();
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<InterruptState> target;
    uint64_t generation;
  };
  void run();
  void sweep();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> queue_;
  size_t kept_after_sweep_ = 0;
  bool started_ = false;
};

void Watchdog::sweep() {
  std::erase_if(queue_, [](const auto& item) {
    auto target = item.second.target.lock();
    return !target || target->generation() != item.second.generation;
  });
  kept_after_sweep_ = queue_.size();
}

void Watchdog::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    Entry e = std::move(first->second);
    queue_.erase(first);
    lock.unlock();
    if (auto target = e.target.lock(); target && target->generation() == e.generation) target->interrupt();
    lock.lock();
  }
}

}  // namespace

void V8Store::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  uint64_t generation = interrupt_->next_generation();
  if (deadline) Watchdog::get().add(*deadline, interrupt_, generation);
}

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

size_t Engine::pending_deadlines() { return Watchdog::get().pending(); }

}  // namespace pexa::wasm
