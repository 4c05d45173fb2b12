// The process-wide progress slot: which node a canvas run is working on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace pexa::progress {

struct ProgressEvent {
  std::string package_id;
  std::string node_id;
  std::string node_label;
  std::uint64_t index = 0;  // node runs so far in this run + 1
  std::uint64_t total = 0;  // nodes in the execution order, skipped ones included
  std::string phase;        // "running", or "compiling" while the node's component is compiled
  double started_at = 0;    // seconds since the Unix epoch, with the fraction
};

// Keys in exactly the declared order.
json::OrderedJson to_json(const ProgressEvent& e);

// Seconds since the Unix epoch with the fraction of a second; 0 before the epoch.
double now_seconds();

std::optional<ProgressEvent> get();
void set(ProgressEvent event);
void clear();

}  // namespace pexa::progress
