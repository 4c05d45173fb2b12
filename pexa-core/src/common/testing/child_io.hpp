// Small pieces shared by tests that read from real child processes (started with the process module)
// and read files they leave behind.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace pexa::testing {

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file, folder and link under `dir` by relative path, with the content of files ("/" stands for a
// folder, "@" for a link); empty when `dir` does not exist.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[rel] = "@";
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = slurp(it->path());
  }
  return out;
}

// Waits up to `timeout_ms` (-1: no limit) for `fd` and appends one read to `into`: 1 when bytes came,
// 0 when the time ran out, -1 at end of file or on an error.
inline int read_some(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);  // a signal cuts the wait short; at worst it waits once more
  if (r <= 0) return r == 0 ? 0 : -1;
  char buf[65536];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  into.append(buf, static_cast<std::size_t>(n));
  return 1;
}

// Reads two streams of one child (its standard output and error) to their ends at once: draining one
// before the other would leave a child that fills the other's pipe blocked for ever.
inline void read_both_to_end(int fd_a, std::string& a, int fd_b, std::string& b) {
  pollfd p[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
  std::string* into[2] = {&a, &b};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p[i].fd = -1;  // at its end: poll skips it from now on
        continue;
      }
      into[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

// The first line a child writes to `fd` (without its line feed), waiting up to `limit`; none when the
// stream ends or the time runs out first. Fake servers print their port this way.
inline std::optional<std::string> first_line(int fd, std::chrono::seconds limit = std::chrono::seconds(90)) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    if (read_some(fd, text, 200) < 0) break;
  std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return text.substr(0, nl);
}

}  // namespace pexa::testing
