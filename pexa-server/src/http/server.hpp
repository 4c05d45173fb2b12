// The HTTP/1.1 server: one multi-threaded I/O runtime serving a Router on one listener.
//
// Built for clients that may be hostile: every part of a request is bounded (head, chunk framing,
// trailers, body), every phase of a connection has a deadline, the checks a route can make on the
// head run before its body is read, bodies in flight share one memory budget, and near the
// descriptor limit the connections that wait longest for a request are closed first so that a new
// client is still answered. No page may frame an answer unless the answer allows it itself (the web
// front end's own pages).
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/router.hpp"

namespace pexa::http {

// Time limits of a connection, each from the start of its phase. A connection past one is closed.
struct Deadlines {
  // From the accept, or from the end of an answer on a kept-alive connection, to the next request's
  // first byte.
  std::chrono::milliseconds idle{60'000};
  // From a request's first byte to the end of its head: a client sending its head slowly gains
  // nothing.
  std::chrono::milliseconds header{20'000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body{60'000};
  // For each piece of an answer (at most 64 KiB) until the client has taken it.
  std::chrono::milliseconds write{30'000};
};

struct ServerOptions {
  std::size_t io_threads = 0;  // 0: one per processor
  Deadlines deadlines;
  // The request line and header fields together (431 past it). Also bounds one chunk-size line
  // with its extensions and the trailer block: past it the connection is closed.
  std::size_t header_limit = 64 * 1024;
  // All chunk framing of one request (size lines, extensions, trailers) beyond head and body.
  std::size_t framing_limit = 1024 * 1024;
  // What the bodies of all requests in flight may hold together. A request whose declared length
  // (or, for a chunked body, its route's limit) does not fit is refused with 503 before its body is
  // read.
  std::size_t body_memory_limit = 64 * 1024 * 1024;
  // Connections held at once; 0: the descriptor limit (RLIMIT_NOFILE) less an eighth for files,
  // pipes and child processes. Past it the connections waiting longest for a request are closed.
  std::size_t max_connections = 0;
  // Called on the failing thread when a handler throws; the request's connection is then closed
  // without an answer and serving goes on.
  std::function<void(std::exception_ptr, const Request&)> on_handler_failure;
  // Asked once per accepted connection with its two addresses (see peer_user.hpp); a connection it
  // refuses gets 403 {"error":"forbidden peer"} to its first request and is closed, its body unread.
  // Empty: every connection is served.
  std::function<bool(const sockaddr_storage& local, const sockaddr_storage& peer)> admit_peer;
};

// Reads "name=value,..." into `options`: idle_ms, header_ms, body_ms, write_ms, max_connections,
// body_memory_limit. A test seam of development builds.
pexa::Status apply_options_text(ServerOptions& options, std::string_view text);

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (close-on-exec, SO_REUSEPORT off). The error is the system's text.
  pexa::Status listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Serves on the calling thread and the I/O workers until stop().
  void run();
  void stop();

  // Open connections, and bytes reserved by request bodies in flight.
  std::size_t connections() const;
  std::size_t body_bytes_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Probes whether 127.0.0.1:port can be bound; answers the port obtained (the system's choice for 0).
Result<std::uint16_t> probe_bind(std::uint16_t port);

}  // namespace pexa::http
