// Starts the real pexa-server binary with a private environment and temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "process/process.hpp"

namespace pexa::testing {

namespace fs = std::filesystem;

// HOME, the data folder (PEXA_APP_DATA) and the catalog root (QUORVANE_DESK_HOME) of one test.
struct Sandbox {
  pexa::testing::TempDir tmp{"pexa-daemon"};
  fs::path root, home, data, desk;
  Sandbox() {
    root = tmp.path();
    home = root / "home";
    data = root / "data";
    desk = root / "desk";
    fs::create_directories(home);
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", home.string()},
            {"PEXA_APP_DATA", data.string()},
            {"QUORVANE_DESK_HOME", desk.string()}};
  }
};

class DaemonProcess {
 public:
  struct Exit {
    int status = -1;
    int signal = 0;  // the signal that ended the process
    std::string out, err;
  };

  // `exe`: another copy of the daemon's executable. `launcher` runs first and executes the daemon in
  // its place (e.g. prlimit with its options and "--").
  DaemonProcess(const std::map<std::string, std::string>& env, std::vector<std::string> args = {},
                std::string exe = default_exe(), std::vector<std::string> launcher = {}) {
    process::Options o;
    if (launcher.empty()) {
      o.program = exe;
    } else {
      o.program = launcher.front();
      o.args.assign(launcher.begin() + 1, launcher.end());
      o.args.push_back(exe);
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env.emplace();
    for (const auto& [k, v] : env) o.env->push_back(k + "=" + v);
    o.out = process::Stream::pipe();
    o.err = process::Stream::pipe();
    o.contain = true;  // nothing it starts outlives the test
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }

  // Waits for the listening line; the port it names, or nullopt when the process ended first.
  std::optional<std::uint16_t> wait_listening(std::chrono::seconds limit = std::chrono::seconds(90)) {
    const std::string prefix = "pexa-server listening on http://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = out_.find('\n');
      if (nl != std::string::npos) {
        if (out_.rfind(prefix, 0) != 0) return std::nullopt;
        return static_cast<std::uint16_t>(std::stoi(out_.substr(prefix.size(), nl - prefix.size())));
      }
      if (!pump(child_.stdout_fd(), out_, 100)) return std::nullopt;
    }
    return std::nullopt;
  }

  // Waits for the process to end on its own.
  Exit wait_exit() {
    Exit e;
    read_both_to_end(child_.stdout_fd(), out_, child_.stderr_fd(), err_);
    auto st = child_.wait();
    e.status = st && st->exited() ? st->exit_code() : -1;
    e.signal = st && st->signaled() ? st->signal() : 0;
    e.out = out_;
    e.err = err_;
    return e;
  }

  // Standard error so far, waiting up to `limit` for `needle` to appear.
  std::string wait_err(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (!pump(child_.stderr_fd(), err_, 100)) break;
    return err_;
  }

  static std::string default_exe() { return std::string(PEXA_BINARY_DIR) + "/bin/pexa-server"; }

  pid_t pid() const { return child_.pid(); }
  const std::string& out() const { return out_; }

 private:
  // Reads what is there within `ms`; false at end of file.
  static bool pump(int fd, std::string& into, int ms) { return read_some(fd, into, ms) >= 0; }

  process::Child child_;
  std::string out_, err_;
};

// One call of the agent tool `name` through `pexa-server mcp` over standard input and output, in the
// sandbox's environment: the JSON that the result's text holds, or everything the program said.
inline Result<json::Json> stdio_tool_call(const std::map<std::string, std::string>& env, const std::string& name,
                                          const json::Json& arguments) {
  process::Options o;
  o.program = DaemonProcess::default_exe();
  o.args = {"mcp"};
  o.env.emplace();
  for (const auto& [k, v] : env) o.env->push_back(k + "=" + v);
  process::RunOptions ro;
  ro.deadline = process::Clock::now() + std::chrono::seconds(60);
  const json::Json call = {{"jsonrpc", "2.0"},
                           {"id", 2},
                           {"method", "tools/call"},
                           {"params", {{"name", name}, {"arguments", arguments}}}};
  ro.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
             "\n" +
             call.dump() + "\n";
  auto ran = process::run(o, ro);
  if (!ran) return err(std::move(ran).error());
  const std::string replies = ran->out.substr(ran->out.find('\n') + 1);
  auto reply = json::parse(replies.substr(0, replies.find('\n')));
  if (!reply || !(*reply)["result"]["content"][0]["text"].is_string()) return err(ran->out + ran->err);
  auto text = json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
  if (!text) return err(ran->out);
  return std::move(*text);
}

}  // namespace pexa::testing
