// Helpers for the agent tool server's tests: a scratch catalog on disk and the real program as a child
// process talking over pipes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "process/process.hpp"

namespace pexa::mcp::testing {

namespace fs = std::filesystem;

using pexa::testing::slurp;
using pexa::testing::TempDir;

// Sets or clears environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* key, const char* value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key);
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(key, value, 1);
    else
      ::unsetenv(key);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline fs::path server_binary() { return fs::path(PEXA_BINARY_DIR) / "bin" / "pexa-server"; }

// `pexa-server mcp` with its standard input and output on pipes and the given catalog root.
class McpChild {
 public:
  // `program`: another build's server (benchmarks compare builds side by side).
  explicit McpChild(const fs::path& catalog_root, const std::map<std::string, std::string>& env = {},
                    const fs::path& program = server_binary()) {
    std::map<std::string, std::string> set = env;
    set.emplace("QUORVANE_DESK_HOME", catalog_root.string());
    process::Options o;
    o.program = program;
    o.args = {"mcp"};
    o.env = process::environment_with(set);
    o.in = process::Stream::pipe();
    o.out = process::Stream::pipe();
    o.err = process::Stream::fd_of(STDERR_FILENO);  // its diagnostics show with the test's
    o.contain = true;
    if (auto child = process::spawn(o)) child_ = std::move(*child);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  bool started() const { return child_.pid() > 0; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(child_.stdin_fd(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() { child_.close_stdin(); }
  void close_output() { child_.close_stdout(); }

  // One line without its line feed; nullopt at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything until the child closes its output.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // The exit status, or -1 when it did not end in time or died of a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto st = child_.wait_until(std::chrono::steady_clock::now() + timeout);
    if (!st || !*st || !(*st)->exited()) return -1;
    return (*st)->exit_code();
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (child_.stdout_fd() < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    return pexa::testing::read_some(child_.stdout_fd(), buf_, static_cast<int>(left.count())) > 0;
  }

  process::Child child_;
  std::string buf_;
};

}  // namespace pexa::mcp::testing

namespace pexa::mcp::testing {

// A golden file of tests/golden, without the line feed that ends the file.
inline std::string golden(const std::string& name) {
  std::string text = slurp(fs::path(PEXA_SOURCE_DIR) / "pexa-server/src/mcp/tests/golden" / name);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A fund node folder that loads: node.json with one input "in" and one output "out", and its code file.
inline void write_fund_node(const TempDir& tmp, const fs::path& package_rel, const std::string& folder,
                            const std::string& id) {
  tmp.write(package_rel / "nodes" / folder / "node.json",
            R"({"id":")" + id + R"(","label":"Node )" + id +
                R"(","kind":"local","position":[0,0],"code":"code.wasm","inputs":[{"port":"in"}],)"
                R"("outputs":[{"port":"out"}]})");
  tmp.write(package_rel / "nodes" / folder / "code.wasm", "");
}

// A canvas manifest over the given node references ({"id","path"} objects), entry port "in".
inline std::string canvas_manifest(const std::string& id, const std::string& nodes,
                                   const std::string& extra = "") {
  return R"({"format":"quorvane-canvas/1","id":")" + id + R"(","title":"Canvas )" + id +
         R"(","graph":{"nodes":)" + nodes + R"(,"edges":[]},"entry_points":[{"port":"in"}])" + extra + "}";
}

}  // namespace pexa::mcp::testing
