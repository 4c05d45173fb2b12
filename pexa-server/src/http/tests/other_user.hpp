// A client of another local user for tests of who the daemon serves: a forked child that drops to the
// user "nobody" (uid and gid 65534) before it connects. Only root can switch users; tests skip
// otherwise.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pexa::testing {

inline constexpr uid_t kNobody = 65534;

inline bool can_run_as_nobody() { return ::geteuid() == 0; }
inline const char* kNeedsRoot = "needs root to run a client as another user (uid 65534): run the tests as root";

namespace other_user_detail {

inline bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool drop_to_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace other_user_detail

// Sends each of `requests` on a fresh connection to 127.0.0.1:`port` as the user nobody and reads
// until the server closes; answers the bytes each connection received ("" when it could not connect,
// "(no setuid)" when the child could not switch users). The child makes only system calls on buffers
// made before the fork.
inline std::vector<std::string> exchange_as_nobody(std::uint16_t port, const std::vector<std::string>& requests) {
  namespace d = other_user_detail;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<char> scratch(1 << 16);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!d::drop_to_nobody()) {
      std::uint32_t n = 11;
      d::write_all(out[1], &n, sizeof n);
      d::write_all(out[1], "(no setuid)", n);
      ::_exit(1);
    }
    for (const std::string& r : requests) {
      std::uint32_t total = 0;
      int fd = d::connect_loopback(port);
      if (fd >= 0 && d::write_all(fd, r.data(), r.size())) {
        while (total < scratch.size()) {
          ssize_t got = ::recv(fd, scratch.data() + total, scratch.size() - total, 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          total += static_cast<std::uint32_t>(got);
        }
      }
      if (fd >= 0) ::close(fd);
      d::write_all(out[1], &total, sizeof total);
      d::write_all(out[1], scratch.data(), total);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  std::vector<std::string> answers;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t n;
    std::memcpy(&n, all.data() + at, 4);
    answers.push_back(all.substr(at + 4, n));
    at += 4 + n;
  }
  return answers;
}

// A connection to 127.0.0.1:`port` opened by a child running as nobody, held open until this object
// ends.
class NobodysConnection {
 public:
  explicit NobodysConnection(std::uint16_t port) {
    namespace d = other_user_detail;
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char ok = d::drop_to_nobody() && d::connect_loopback(port) >= 0 ? '1' : '0';
      d::write_all(ready[1], &ok, 1);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = '0';
    while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    connected_ = ok == '1';
  }
  ~NobodysConnection() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NobodysConnection(const NobodysConnection&) = delete;
  NobodysConnection& operator=(const NobodysConnection&) = delete;
  bool connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool connected_ = false;
};

}  // namespace pexa::testing
