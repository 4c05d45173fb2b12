/*
 * Holds one runner factory for the process and builds runners from it, using the default when none
 * is installed or the factory returns null.
 */
#include "mcp/node_runner.hpp"

#include <mutex>

#include "node_runtime/tarnel_runner.hpp"

namespace pexa::mcp {

namespace {

std::mutex g_factory_mutex;
NodeRunnerFactory g_factory;

}  // namespace

void set_node_runner_factory(NodeRunnerFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::unique_ptr<runtime::NodeCodeRunner> make_node_runner() {
  NodeRunnerFactory factory;
  {
    // Copied under the lock but called after its release, so a factory may itself replace the
    // factory without deadlock.
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  if (factory) {
    if (auto runner = factory()) return runner;
  }
  return default_node_runner();
}

std::unique_ptr<runtime::NodeCodeRunner> default_node_runner() {
  return std::make_unique<node_runtime::TarnelRunner>();
}

}  // namespace pexa::mcp
