// The node-code runner behind run_canvas and run_node_tool. A process may install its own factory (the
// program at start-up, a test before its calls); every call makes a fresh runner from it.
#pragma once

#include <functional>
#include <memory>

#include "runtime/runtime.hpp"

namespace pexa::mcp {

using NodeRunnerFactory = std::function<std::unique_ptr<runtime::NodeCodeRunner>()>;

// Replaces the factory for the whole process; an empty factory restores the default.
void set_node_runner_factory(NodeRunnerFactory factory);

// A runner from the installed factory, else the default runner.
std::unique_ptr<runtime::NodeCodeRunner> make_node_runner();

// The runner used when no factory is installed. Until signed node containers can be executed in
// this build, it runs nothing and answers every node with an error.
std::unique_ptr<runtime::NodeCodeRunner> default_node_runner();

}  // namespace pexa::mcp
