// A plain HTTP/1.1 server on 127.0.0.1 for tests of node HTTP access: one thread per connection, one
// request per connection, answers made by a handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pexa::node_runtime::testing {

// One request as the server parsed it. Header names keep the case in which they were sent; the
// lookups below ignore it.
struct Seen {
  std::string method;
  // The text between the first and the last space of the request line, so a query is part of it.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  int count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  // Returns the first match. A missing header and an empty one both give "", so use `count` to
  // tell them apart.
  std::string value(std::string_view name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) return h.second;
    return {};
  }
};

// `extra` goes in front of the blank line that ends the head, so each header line in it must bring
// its own "\r\n". Content-Length counts bytes: the body "hello" gives 5.
inline std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// The acceptor thread starts one worker per connection, and each worker reads a request, records
// it and sends the handler's answer. The handler is therefore called from several threads at once
// when connections overlap. Loops wait in steps of 20 ms and look at `stop_` in between, which is
// how the destructor ends them.
class Server {
 public:
  using Handler = std::function<std::string(const Seen&)>;

  // `trickle`: the answer goes out one byte per interval, a server that never quite stops.
  explicit Server(Handler handler, std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
      : handler_(std::move(handler)), trickle_(trickle) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the kernel chooses a free one and servers in parallel tests do not
    // collide.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    // Reads back the port that the kernel chose; `url` needs it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, not in the initializer list: by now `workers_`, `mu_` and `seen_`,
    // which are declared after `acceptor_`, exist, and `fd_` is listening.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Once the acceptor is joined, no one adds to `workers_` any more, so the
  // loop over it is sound; the socket is closed after its last user is gone.
  ~Server() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // `host` changes only how the client names the server, which lets a test present it as a
  // different host or origin.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so the caller can read it while workers go on appending.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // No lock is needed: this thread alone touches `workers_` until the destructor has joined
      // it.
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until `pred` holds, the peer closes or the server stops.
  bool fill(int c, std::string& buf, const std::function<bool()>& pred) {
    char tmp[65536];
    // The condition is tested before any read, so bytes already in `buf` can satisfy it without
    // waiting for the peer.
    while (!pred()) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // Zero means that the peer closed, a negative value that the read failed; both end the wait.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    Seen s;
    if (fill(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) {
      std::size_t end = buf.find("\r\n\r\n");
      std::string head = buf.substr(0, end);
      // Skips the four bytes of the blank line. What remains is the part of the body that arrived
      // together with the head.
      buf.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      s.method = first.substr(0, first.find(' '));
      // For "GET /ok HTTP/1.1" the method has 3 characters and the last space is at 7, so this
      // takes 7 - 3 - 1 = 3 characters from position 4: "/ok".
      s.target = first.substr(s.method.size() + 1, first.rfind(' ') - s.method.size() - 1);
      // A head without header lines has no "\r\n", and the loop below is then skipped.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        // The last header line has no "\r\n" of its own, because `head` was cut in front of it.
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
        // Removes just the one customary space after the colon, so other white space in a value
        // stays visible to tests.
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        s.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
      }
      // Without Content-Length nothing more is awaited, and the body is whatever came with the
      // head.
      std::size_t want = s.count("content-length") ? std::stoul(s.value("content-length")) : 0;
      fill(c, buf, [&] { return buf.size() >= want; });
      s.body = buf;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler answers, so a client that has its answer finds its request
        // in `seen()`.
        seen_.push_back(s);
      }
      std::string out = handler_(s);
      if (out.empty()) {
        // Say nothing until the client gives up.
        fill(c, buf, [] { return false; });
      } else {
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0 && !stop_) {
          std::size_t chunk = trickle_.count() > 0 ? 1 : left;
          // `send` may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
          // vanished client into an error return; otherwise SIGPIPE could end the test process.
          ssize_t n = ::send(c, p, chunk, MSG_NOSIGNAL);
          if (n <= 0) break;
          p += n;
          left -= static_cast<std::size_t>(n);
          if (trickle_.count() > 0) {
            // Polling zero descriptors is a plain sleep for the interval.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, static_cast<int>(trickle_.count()));
          }
        }
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  std::chrono::milliseconds trickle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace pexa::node_runtime::testing
