// Private to the engine (V8 types): stopping a store's guest code from another thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>
#include <v8.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "wasm/engine.hpp"

namespace pexa::wasm::engine_detail {

class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& flag_;
};

// Shared between a store (its thread) and whoever holds the handle (any thread).
class InterruptState final : public InterruptHandle {
 public:
  explicit InterruptState(v8::Isolate* isolate) : isolate_(isolate) {}
  ~InterruptState() override {
    if (event_fd_ >= 0) ::close(event_fd_);
  }

  void interrupt() override {
    SpinGuard lock(lock_);
    stopped_ = true;
    if (running_ && !terminate_sent_ && isolate_ != nullptr) {
      isolate_->TerminateExecution();
      terminate_sent_ = true;
    }
    if (event_fd_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(event_fd_, &one, sizeof one);
      (void)ignored;
    }
  }
  bool interrupted() const override { return stopped_.load(); }

  int wait_fd() override {
    SpinGuard lock(lock_);
    if (event_fd_ < 0) event_fd_ = ::eventfd(stopped_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event_fd_;
  }

  // Around the outermost guest call of the store.
  bool begin() {
    SpinGuard lock(lock_);
    if (stopped_) return false;
    running_ = true;
    return true;
  }
  void end() {
    SpinGuard lock(lock_);
    running_ = false;
    if (terminate_sent_) {
      // The stack is back in C++: make the isolate usable for other stores.
      isolate_->CancelTerminateExecution();
      terminate_sent_ = false;
    }
  }
  void detach() {
    SpinGuard lock(lock_);
    isolate_ = nullptr;
  }
  uint64_t next_generation() { return ++generation_; }
  uint64_t generation() const { return generation_.load(); }

 private:
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;  // held for a few instructions; taken twice per call
  v8::Isolate* isolate_;
  bool running_ = false;
  bool terminate_sent_ = false;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> generation_{0};
  int event_fd_ = -1;
};

}  // namespace pexa::wasm::engine_detail
