// A small blocking HTTP/1.1 client over loopback for tests: raw bytes out, a parsed answer back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pexa::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

struct Answer {
  int status = 0;  // 0: the connection closed (or timed out) without an answer
  bhttp::response<bhttp::string_body> msg;
  std::string header(const char* name) const {
    auto it = msg.find(name);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool has(const char* name) const { return msg.find(name) != msg.end(); }
  const std::string& body() const { return msg.body(); }
};

// Every operation is bounded by the time-out: its stream closes when the time is up (Beast applies
// time-outs to asynchronous operations only, so each one runs on the connection's own context).
class Connection {
 public:
  explicit Connection(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10))
      : stream_(ioc_), timeout_(timeout) {
    stream_.expires_after(timeout_);
    stream_.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port),
                          [](beast::error_code) {});
    run();
  }
  void send(const std::string& raw) {
    stream_.expires_after(timeout_);
    net::async_write(stream_, net::buffer(raw), [](beast::error_code, std::size_t) {});
    run();
  }
  // `head_only` for the answer to a HEAD request.
  Answer receive(bool head_only = false) {
    Answer a;
    beast::error_code ec;
    stream_.expires_after(timeout_);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head_only);
    bhttp::async_read(stream_, buffer_, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
    run();
    if (ec) return a;
    a.msg = parser.release();
    a.status = a.msg.result_int();
    return a;
  }
  Answer exchange(const std::string& raw) {
    send(raw);
    return receive();
  }

 private:
  void run() {
    ioc_.restart();
    ioc_.run();
  }

  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::chrono::seconds timeout_;
};

// One request on a fresh connection. `extra` holds further header lines, each ending in "\r\n";
// `host` replaces the Host value (an empty text sends none).
inline Answer request(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& extra = "", const std::string& body = "",
                      std::optional<std::string> host = std::nullopt) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (!host || !host->empty())
    raw += "Host: " + (host ? *host : "127.0.0.1:" + std::to_string(port)) + "\r\n";
  raw += extra;
  if (!body.empty() || method == "POST" || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  Connection c(port);
  return c.exchange(raw);
}

// A plain blocking loopback socket: one descriptor each, for tests that hold thousands of
// connections or send without end.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{20, 0};  // a send that cannot go on for this long fails
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False once the peer has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends `head` and then `filler` over and over until the peer ends the connection; false when
  // `limit` bytes went out first.
  bool send_until_closed(std::string_view head, std::string_view filler, std::size_t limit) {
    if (!send(head)) return true;
    for (std::size_t sent = 0; sent < limit; sent += filler.size())
      if (!send(filler)) return true;
    return false;
  }
  // Reads whatever arrives until the peer closes; true when it closed within `limit`, with what it
  // sent in `got`.
  bool wait_closed(std::chrono::milliseconds limit, std::string* got = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<std::size_t>(n));
    }
  }
  // The answer's first line and everything up to "\r\n\r\n", reading at most until `limit`.
  std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    char c;
    while (out.size() < 65536 && (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      out += c;
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits for `done` to hold, checking every few milliseconds; false when `limit` passed first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
inline std::size_t resident_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoul(line.substr(6)));
  return 0;
}

inline void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace pexa::testing
