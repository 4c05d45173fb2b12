/*
 * Holds the port in one process-wide atomic starting at -1, which only the first set_bound_port
 * can replace; until then bound_port gives nullopt.
 */
#include "http/bound_port.hpp"

#include <atomic>

namespace pexa::http {

namespace {
// 0..65535 when set, -1 before.
std::atomic<int> g_port{-1};
}  // namespace

bool set_bound_port(std::uint16_t port) {
  int expected = -1;
  return g_port.compare_exchange_strong(expected, port);
}

std::optional<std::uint16_t> bound_port() {
  int p = g_port.load(std::memory_order_acquire);
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

}  // namespace pexa::http
