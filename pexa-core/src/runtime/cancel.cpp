#include "runtime/cancel.hpp"

namespace pexa::runtime {

namespace {
thread_local std::shared_ptr<CancelToken> t_current;
}  // namespace

CancelToken::Registration::~Registration() {
  if (!token_ || id_ == 0) return;
  // Taken while cancel() runs the stop functions, so a stop never outlives its registration.
  std::lock_guard lock(token_->mu_);
  token_->stops_.erase(id_);
}

void CancelToken::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, stop] : stops_) stop();
  stops_.clear();
}

CancelToken::Registration CancelToken::on_cancel(const std::shared_ptr<CancelToken>& token,
                                                 std::function<void()> stop) {
  if (!token) return {};
  std::unique_lock lock(token->mu_);
  if (token->cancelled()) {
    lock.unlock();
    stop();
    return {};
  }
  std::uint64_t id = token->next_id_++;
  token->stops_.emplace(id, std::move(stop));
  return Registration(token, id);
}

std::shared_ptr<CancelToken> current_cancel() { return t_current; }

bool run_cancelled() { return t_current && t_current->cancelled(); }

CancelToken::Registration on_current_cancel(std::function<void()> stop) {
  return CancelToken::on_cancel(t_current, std::move(stop));
}

CancelScope::CancelScope(std::shared_ptr<CancelToken> token) : previous_(std::move(t_current)) {
  t_current = std::move(token);
}

CancelScope::~CancelScope() { t_current = std::move(previous_); }

}  // namespace pexa::runtime
