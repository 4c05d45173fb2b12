/*
 * Holds at most one progress event for the whole process behind a mutex. A later set() replaces
 * the earlier event whole, and readers get their own copy, so nothing they hold changes under
 * them.
 */
#include "progress/progress.hpp"

#include <chrono>
#include <mutex>

namespace pexa::progress {

namespace {

struct Slot {
  std::mutex mutex;
  std::optional<ProgressEvent> event;
};

// Created on first use and never destroyed, so runs on other threads may outlive static destruction.
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

json::OrderedJson to_json(const ProgressEvent& e) {
  json::OrderedJson j;
  j["package_id"] = e.package_id;
  j["node_id"] = e.node_id;
  j["node_label"] = e.node_label;
  j["index"] = e.index;
  j["total"] = e.total;
  j["phase"] = e.phase;
  j["started_at"] = e.started_at;
  return j;
}

double now_seconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return 0;
  // Seconds and remainder are converted apart because today's nanosecond count is beyond the 2^53
  // a double holds exactly. 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::optional<ProgressEvent> get() {
  std::lock_guard lock(slot().mutex);
  return slot().event;
}

void set(ProgressEvent event) {
  std::lock_guard lock(slot().mutex);
  slot().event = std::move(event);
}

void clear() {
  std::lock_guard lock(slot().mutex);
  slot().event.reset();
}

}  // namespace pexa::progress
