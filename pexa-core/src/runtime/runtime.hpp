// The canvas runner: orders a loaded canvas, runs every node once through a NodeCodeRunner and routes
// outputs along the edges. A failing node is recorded and the run goes on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/records.hpp"

namespace pexa::runtime {

// Runs the code of one node on the calling thread: code path and the compact JSON of the node input
// object in; the node's output text (expected to be JSON) or an error text out.
class NodeCodeRunner {
 public:
  virtual ~NodeCodeRunner() = default;
  virtual Result<std::string> run(const std::filesystem::path& code_path, const std::string& input) = 0;
};

class Runtime {
 public:
  explicit Runtime(std::unique_ptr<NodeCodeRunner> runner) : runner_(std::move(runner)) {}

  // Topological order (Kahn, first-in first-out, ties in declaration order).
  static Result<std::vector<std::string>> order(const CanvasPackage& package);

  // One run of the canvas loaded from `canvas_dir`. Every node with an input port named `entry_port`
  // receives `input`; members of a `context` object join every node's `_ctx`. Once the calling
  // thread's run is cancelled (runtime/cancel.hpp) no further node starts: the node runs so far are
  // the result.
  Result<std::vector<NodeRun>> execute(const std::filesystem::path& canvas_dir, const CanvasPackage& package,
                                       const std::string& entry_port, Json input,
                                       const std::optional<Json>& context = std::nullopt);

 private:
  std::unique_ptr<NodeCodeRunner> runner_;
};

}  // namespace pexa::runtime
