// The daemon's HTTP server on a free loopback port, run on a thread of its own: for tests of the HTTP
// layer and as a stand-in for servers outside this machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "http/server.hpp"

namespace pexa::testing {

// A server on a free loopback port (two I/O workers unless the options say otherwise), run on its own
// thread.
class LiveServer {
 public:
  LiveServer(http::Router router, http::ServerOptions options = {}) {
    if (options.io_threads == 0) options.io_threads = 2;
    server_ = std::make_unique<http::Server>(std::make_shared<const http::Router>(std::move(router)),
                                             std::move(options));
    auto ok = server_->listen({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    EXPECT_TRUE(ok.ok());
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~LiveServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pexa::testing
