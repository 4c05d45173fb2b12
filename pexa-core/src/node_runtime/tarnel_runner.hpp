// Running one node: its signed container is found beside its code, verified (once per distinct content
// in a process), its component taken from COMPONENTS (or compiled) and its `run` called in a fresh
// sandbox store on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "node_runtime/container.hpp"
#include "node_runtime/sandbox.hpp"
#include "runtime/runtime.hpp"

namespace pexa::node_runtime {

inline constexpr const char* kContainerFile = "node.container.v1";
// A node container is read whole before anything is checked: it must be a regular file of at most this.
inline constexpr std::size_t kMaxContainerBytes = std::size_t{256} << 20;

// The longest a node's guest code may run (instantiation and `run` together) before it is stopped:
// the node's thread is never held for ever. The default equals the longest any caller waits for a
// whole canvas run; PEXA_NODE_RUN_TIMEOUT_MS (a positive integer of milliseconds) replaces it.
inline constexpr std::chrono::milliseconds kNodeRunCeiling{1'200'000};
std::chrono::milliseconds node_run_ceiling();

// Verified node and input text in, the text its `run` returned out. Errors are of kind Execution.
Result<std::string, NodeError> run_node(const VerifiedNode& node, const std::string& input);

class TarnelRunner : public runtime::NodeCodeRunner {
 public:
  Result<std::string> run(const std::filesystem::path& code_path, const std::string& input) override;
};

}  // namespace pexa::node_runtime
