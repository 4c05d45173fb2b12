/*
 * Carries a stop request from one thread to a run on another. A thread-local token marks the run a
 * thread is in, and RunningRuns lists such tokens by package id so that a request can find and
 * cancel them. Run and CancelScope swap the thread's token and put the old one back, so they must
 * end on the thread that made them, in reverse order.
 */
#include "runtime/cancel.hpp"

#include <algorithm>

namespace pexa::runtime {

namespace {
thread_local std::shared_ptr<CancelToken> t_current;
}  // namespace

CancelToken::Registration::~Registration() {
  // Id 0 marks an empty or moved-from registration, with nothing to remove.
  if (!token_ || id_ == 0) return;
  // Taken while cancel() runs the stop functions, so a stop never outlives its registration.
  std::lock_guard lock(token_->mu_);
  token_->stops_.erase(id_);
}

void CancelToken::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The stops run with mu_ held, so a stop must not register on this token or destroy one of its
  // registrations.
  for (auto& [id, stop] : stops_) stop();
  stops_.clear();
}

CancelToken::Registration CancelToken::on_cancel(const std::shared_ptr<CancelToken>& token,
                                                 std::function<void()> stop) {
  if (!token) return {};
  std::unique_lock lock(token->mu_);
  // Checked under the lock cancel() holds: a stop is either stored before the flag is set and
  // called there, or called here after unlocking.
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

RunningRuns& RunningRuns::process() {
  static RunningRuns* runs = new RunningRuns();  // never destroyed: runs may outlive static destruction
  return *runs;
}

RunningRuns::Run::Run(RunningRuns& runs, std::string package_id)
    : runs_(runs), package_id_(std::move(package_id)), token_(t_current), previous_(t_current) {
  if (!token_) token_ = std::make_shared<CancelToken>();
  t_current = token_;
  std::lock_guard lock(runs_.mu_);
  runs_.runs_[package_id_].push_back(token_);
}

RunningRuns::Run::~Run() {
  t_current = std::move(previous_);
  std::lock_guard lock(runs_.mu_);
  auto it = runs_.runs_.find(package_id_);
  if (it == runs_.runs_.end()) return;
  auto& tokens = it->second;
  // Removes one entry only: nested runs of one package share a token and list it twice.
  if (auto t = std::find(tokens.begin(), tokens.end(), token_); t != tokens.end()) tokens.erase(t);
  if (tokens.empty()) runs_.runs_.erase(it);
}

std::size_t RunningRuns::cancel(std::string_view package_id) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    // Copied out so that the stops run without this lock and other runs can start or end
    // meanwhile.
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(package_id); it != runs_.end()) tokens = it->second;
  }
  for (const auto& t : tokens) t->cancel();
  return tokens.size();
}

std::size_t RunningRuns::count(std::string_view package_id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(package_id);
  return it == runs_.end() ? 0 : it->second.size();
}

CancelScope::CancelScope(std::shared_ptr<CancelToken> token) : previous_(std::move(t_current)) {
  t_current = std::move(token);
}

CancelScope::~CancelScope() { t_current = std::move(previous_); }

}  // namespace pexa::runtime
