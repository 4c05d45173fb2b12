// Starts the real pexa-server binary with a private environment and temporary folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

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

  // `exe`: another copy of the daemon's executable.
  DaemonProcess(const std::map<std::string, std::string>& env, std::vector<std::string> args = {},
                std::string exe = default_exe()) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{exe};
    for (auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~DaemonProcess() {
    if (!exited_) kill_and_reap(pid_);
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Waits for the listening line; the port it names, or nullopt when the process ended first.
  std::optional<std::uint16_t> wait_listening(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const std::string prefix = "pexa-server listening on http://127.0.0.1:";
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto nl = out_.find('\n');
      if (nl != std::string::npos) {
        if (out_.rfind(prefix, 0) != 0) return std::nullopt;
        return static_cast<std::uint16_t>(std::stoi(out_.substr(prefix.size(), nl - prefix.size())));
      }
      if (!pump(out_fd_, out_, 100)) return std::nullopt;
    }
    return std::nullopt;
  }

  // Waits for the process to end on its own.
  Exit wait_exit() {
    Exit e;
    while (pump(out_fd_, out_, -1)) {
    }
    while (pump(err_fd_, err_, -1)) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    e.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    e.out = out_;
    e.err = err_;
    return e;
  }

  // Standard error so far, waiting up to 5 s for `needle` to appear.
  std::string wait_err(const std::string& needle) {
    for (int i = 0; i < 100 && err_.find(needle) == std::string::npos; ++i)
      if (!pump(err_fd_, err_, 50)) break;
    return err_;
  }

  static std::string default_exe() { return std::string(PEXA_BINARY_DIR) + "/bin/pexa-server"; }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

 private:
  // Reads what is there within `ms`; false at end of file.
  static bool pump(int fd, std::string& into, int ms) { return read_some(fd, into, ms) >= 0; }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  std::string out_, err_;
};

}  // namespace pexa::testing
