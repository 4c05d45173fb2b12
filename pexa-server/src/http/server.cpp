#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "http/blocking_pool.hpp"

namespace pexa::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool bodiless_status(unsigned code) { return code < 200 || code == 204 || code == 304; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router, const ServerOptions& options)
      : stream_(std::move(socket)), router_(std::move(router)), options_(options) {}

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(
        std::numeric_limits<std::uint64_t>::max());  // the route's limit applies once the target is known
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return close();
    const auto& head = parser_->get();
    auto target = head.target();
    std::string_view t(target.data(), target.size());
    std::size_t q = t.find('?');
    path_ = std::string(t.substr(0, q));
    query_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    if (path_.empty()) path_ = "/";
    auto m = head.method_string();
    target_ = router_->resolve(std::string_view(m.data(), m.size()), path_);
    parser_->body_limit(target_.body_limit);
    if (auto length = parser_->content_length(); length && *length > target_.body_limit) return refuse_body();
    if (!parser_->is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(Status::continue_, 11);
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                           if (ec2) return self->close();
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void refuse_body() {
    keep_alive_ = false;
    head_ = false;
    if (target_.too_large != nullptr)
      write((*target_.too_large)());
    else
      write(text(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded"));
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse_body();
    if (ec) return close();
    auto req = std::make_shared<Request>();
    req->msg = parser_->release();
    req->path = std::move(path_);
    req->query = std::move(query_);
    keep_alive_ = req->msg.keep_alive();
    head_ = req->msg.method() == bhttp::verb::head;
    if (target_.blocking) {
      BlockingPool::shared().spawn([self = shared_from_this(), req] {
        auto res = self->call(*req);
        net::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
          if (res)
            self->write(std::move(*res));
          else
            self->close();
        });
      });
      return;
    }
    auto res = call(*req);
    if (res)
      write(std::move(*res));
    else
      close();
  }

  std::optional<Response> call(Request& req) {
    try {
      return router_->handle(target_, req);
    } catch (...) {
      if (options_.on_handler_failure) {
        try {
          options_.on_handler_failure(std::current_exception(), req);
        } catch (...) {
        }
      }
      return std::nullopt;
    }
  }

  void write(Response res) {
    res_ = std::move(res);
    res_.version(11);
    res_.keep_alive(keep_alive_);
    if (bodiless_status(res_.result_int())) {
      res_.erase(bhttp::field::content_length);
      res_.body().clear();
    } else {
      res_.content_length(res_.body().size());
      if (head_) res_.body().clear();
    }
    serializer_.emplace(res_);
    if (head_) {
      // The head only: Content-Length states the size a GET would carry.
      bhttp::async_write_header(
          stream_, *serializer_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
      return;
    }
    bhttp::async_write(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    serializer_.reset();
    if (ec) return close();
    if (!keep_alive_) return linger();
    read_header();
  }

  // Stops sending, then reads and drops what the client still sends (an unread body, for a refusal),
  // so that closing does not reset the connection before the client has read the answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(5));
    drain_ = std::make_shared<std::array<char, 16384>>();
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(*drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  const ServerOptions& options_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  Router::Target target_;
  std::string path_;
  std::string query_;
  Response res_;
  bool keep_alive_ = true;
  bool head_ = false;
  std::shared_ptr<std::array<char, 16384>> drain_;
};

}  // namespace

// One event loop per worker thread: each connection stays on the loop that accepted it, so workers do
// not contend for a shared queue.
struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {
    std::size_t n = options.io_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<net::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
    acceptor = std::make_unique<tcp::acceptor>(*loops[0]);
    retry = std::make_unique<net::steady_timer>(*loops[0]);
  }

  void accept() {
    net::io_context& target = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly instead of spinning.
        retry->expires_after(std::chrono::milliseconds(50));
        retry->async_wait([this](beast::error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      set_cloexec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), router, options)->start();
      accept();
    });
  }

  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::size_t next_loop = 0;  // touched only by the accepting loop
};

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() { stop(); }

pexa::Status Server::listen(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  auto& a = *impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (ec) return err(files::os_error(ec.value()));
  set_cloexec(a.native_handle());
  a.set_option(net::socket_base::reuse_address(true), ec);
  int off = 0;
  ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
  a.bind(endpoint, ec);
  if (ec) return err(files::os_error(ec.value()));
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err(files::os_error(ec.value()));
  return {};
}

tcp::endpoint Server::local_endpoint() const {
  beast::error_code ec;
  return impl_->acceptor->local_endpoint(ec);
}

void Server::run() {
  impl_->accept();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i)
    threads.emplace_back([this, i] { impl_->loops[i]->run(); });
  impl_->loops[0]->run();
  for (auto& t : threads) t.join();
}

void Server::stop() {
  if (!impl_) return;
  for (auto& loop : impl_->loops) loop->stop();
}

Result<std::uint16_t> probe_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(files::os_error(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    return err(files::os_error(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

}  // namespace pexa::http
