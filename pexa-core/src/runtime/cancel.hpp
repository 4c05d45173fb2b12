// Stopping a canvas run from another thread. A run's token is current on the run's thread (CancelScope,
// or RunningRuns::Run, which also lists the run under its package id); the canvas runner starts no
// further node once it is cancelled, and the node runner registers how to interrupt the node that is
// running (on_current_cancel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pexa::runtime {

// The error text of a node stopped by a cancelled run.
inline constexpr const char* kNodeCancelled = "node stopped: the run was cancelled";

class CancelToken {
 public:
  // While it lives, its stop function is called when the token is cancelled. Destroy it before what
  // the function stops is gone.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : token_(std::move(o.token_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<CancelToken> token, std::uint64_t id) : token_(std::move(token)), id_(id) {}
    std::shared_ptr<CancelToken> token_;
    std::uint64_t id_ = 0;
  };

  // Sets the flag and calls every registered stop function (once per token).
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers `stop`; when the token is already cancelled, `stop` runs at once (and is not kept).
  [[nodiscard]] static Registration on_cancel(const std::shared_ptr<CancelToken>& token,
                                              std::function<void()> stop);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> stops_;
};

// The token of the run on the calling thread, or null.
std::shared_ptr<CancelToken> current_cancel();
// True when the calling thread's run was cancelled.
bool run_cancelled();
// `stop` registered with the calling thread's token; an empty registration when there is none.
[[nodiscard]] CancelToken::Registration on_current_cancel(std::function<void()> stop);

// The canvas runs under way in this process, by package id, so that one request can stop them all.
class RunningRuns {
 public:
  // Registered while it lives: the run of `package_id` on the calling thread, under the thread's token
  // (a new one when the thread has none), which it makes the thread's token meanwhile.
  class Run {
   public:
    Run(RunningRuns& runs, std::string package_id);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    RunningRuns& runs_;
    std::string package_id_;
    std::shared_ptr<CancelToken> token_;
    std::shared_ptr<CancelToken> previous_;
  };

  static RunningRuns& process();

  // Cancels every run of the package under way; how many there were.
  std::size_t cancel(std::string_view package_id);
  std::size_t count(std::string_view package_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<CancelToken>>, std::less<>> runs_;
};

// Makes `token` the calling thread's token while it lives (the previous one comes back after).
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<CancelToken> token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace pexa::runtime
