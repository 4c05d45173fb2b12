// A node-code runner for tests: the node's code file runs as a shell script in a real child process,
// with the input text on its standard input. Its standard output is the node's output; a non-zero
// exit is the node's error "exit {status}: {output}".
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mcp/node_runner.hpp"
#include "runtime/runtime.hpp"

namespace pexa::mcp::testing {

class ScriptRunner : public runtime::NodeCodeRunner {
 public:
  Result<std::string> run(const std::filesystem::path& code_path, const std::string& input) override {
    int in = ::memfd_create("node-input", MFD_CLOEXEC);
    if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0)
      return err("script runner: input");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return err("script runner: pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::execl("/bin/sh", "sh", code_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in);
    ::close(out[1]);
    std::string output;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return err("exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " + output);
    return output;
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
