// Helpers for the agent tool server's tests: a scratch catalog on disk and the real program as a child
// process talking over pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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
  explicit McpChild(const fs::path& catalog_root, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::setenv("QUORVANE_DESK_HOME", catalog_root.c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = server_binary().string();
      ::execl(bin.c_str(), bin.c_str(), "mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~McpChild() {
    close_input();
    if (from_child_ >= 0) ::close(from_child_);
    if (!reaped_) pexa::testing::kill_and_reap(pid_);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  bool started() const { return pid_ > 0; }

  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  void close_output() {
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
  }

  // One line without its line feed; nullopt at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }

  // The exit status, or -1 when it did not end in time or died of a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(2000);
    }
    return -1;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (from_child_ < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    return pexa::testing::read_some(from_child_, buf_, static_cast<int>(left.count())) > 0;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buf_;
};

}  // namespace pexa::mcp::testing

namespace pexa::mcp::testing {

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
