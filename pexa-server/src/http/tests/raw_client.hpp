// A small blocking HTTP/1.1 client over loopback for tests: raw bytes out, a parsed answer back.
#pragma once

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

class Connection {
 public:
  explicit Connection(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10))
      : stream_(ioc_) {
    stream_.expires_after(timeout);
    stream_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    timeout_ = timeout;
  }
  void send(const std::string& raw) {
    stream_.expires_after(timeout_);
    net::write(stream_, net::buffer(raw));
  }
  // `head_only` for the answer to a HEAD request.
  Answer receive(bool head_only = false) {
    Answer a;
    beast::error_code ec;
    stream_.expires_after(timeout_);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head_only);
    bhttp::read(stream_, buffer_, parser, ec);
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

inline void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace pexa::testing
