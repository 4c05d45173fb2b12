// The HTTP/1.1 server: one multi-threaded I/O runtime serving a Router on one listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/router.hpp"

namespace pexa::http {

struct ServerOptions {
  std::size_t io_threads = 0;  // 0: one per processor
  // Called on the failing thread when a handler throws; the request's connection is then closed
  // without an answer and serving goes on.
  std::function<void(std::exception_ptr, const Request&)> on_handler_failure;
};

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Probes whether 127.0.0.1:port can be bound; answers the port obtained (the system's choice for 0).
Result<std::uint16_t> probe_bind(std::uint16_t port);

}  // namespace pexa::http
