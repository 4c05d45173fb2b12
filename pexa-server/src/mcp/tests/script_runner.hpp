// A node-code runner for tests: the node's code file runs as a shell script in a real child process,
// with the input text on its standard input. Its standard output is the node's output; a non-zero
// exit is the node's error "exit {status}: {output}" (standard output, then standard error).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/node_runner.hpp"
#include "process/process.hpp"
#include "runtime/runtime.hpp"

namespace pexa::mcp::testing {

class ScriptRunner : public runtime::NodeCodeRunner {
 public:
  Result<std::string> run(const std::filesystem::path& code_path, const std::string& input) override {
    process::Options o;
    o.program = "/bin/sh";
    o.argv0 = "sh";
    o.args = {code_path.string()};
    process::RunOptions ro;
    ro.input = input;
    auto r = process::run(std::move(o), ro);
    if (!r) return err("script runner: " + r.error());
    std::string output = r->out + r->err;
    if (r->status.code() != 0)
      return err("exit " + std::to_string(r->status.exited() ? r->status.exit_code() : -1) + ": " + output);
    return r->out;
  }
};

// Installs the script runner for the life of a test and restores the default afterwards.
class ScriptRunnerScope {
 public:
  ScriptRunnerScope() {
    set_node_runner_factory([] { return std::make_unique<ScriptRunner>(); });
  }
  ~ScriptRunnerScope() { set_node_runner_factory(nullptr); }
};

}  // namespace pexa::mcp::testing
