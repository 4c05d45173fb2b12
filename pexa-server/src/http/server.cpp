#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/files.hpp"
#include "http/request_reader.hpp"

namespace pexa::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 64 * 1024;
// After an answer that leaves a body unread, what is still sent is read and dropped for a while, so
// that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kLingerLimit = std::chrono::seconds(2);

// FD_CLOEXEC is the only descriptor flag: one call, not a read and a write, per connection.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

sockaddr_storage address_of(const tcp::endpoint& e) {
  sockaddr_storage a{};
  std::memcpy(&a, e.data(), std::min<std::size_t>(e.size(), sizeof a));
  return a;
}

bool bodiless_status(unsigned code) { return code < 200 || code == 204 || code == 304; }

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec.value() == ENFILE;
}

// Connections allowed from the descriptor limit: an eighth (at least 32) stays for files, pipes and
// child processes.
std::size_t connections_for_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(32, limit / 8);
  return limit > reserve + 16 ? limit - reserve : 16;
}

class Session;

// What every connection of one server shares.
struct Shared {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  sockaddr_storage local{};  // the listener's address, which every connection shares
  std::size_t max_connections = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> body_bytes{0};

  bool reserve_body(std::size_t n) {
    std::size_t cur = body_bytes.load();
    do {
      if (n > options.body_memory_limit || cur > options.body_memory_limit - n) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void release_body(std::size_t n) { body_bytes.fetch_sub(n); }
};

// One event loop with the connections it serves; the list and the sweep belong to the loop's thread.
struct Loop {
  explicit Loop(Shared& s) : shared(s), guard(ioc.get_executor()), sweep(ioc) {}
  void start_sweeping();
  // Closes up to `quota` connections: those waiting longest for a request first, then those
  // longest in the middle of a head.
  void shed(std::size_t quota);

  Shared& shared;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard;
  net::steady_timer sweep;
  std::list<std::shared_ptr<Session>> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { kIdle, kHead, kBody, kHandler, kWrite, kLinger, kClosed };

  Session(tcp::socket socket, std::shared_ptr<Shared> shared, Loop& loop, tcp::endpoint peer)
      : peer_(peer),
        socket_(std::move(socket)),
        shared_(std::move(shared)),
        opts_(shared_->options),
        loop_(loop),
        reader_(ReadLimits{opts_.header_limit, opts_.framing_limit}) {}

  void start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->loop_.sessions.push_back(self);
      self->entry_ = std::prev(self->loop_.sessions.end());
      self->registered_ = true;
      // Once per connection, on the loop that serves it.
      if (self->opts_.admit_peer)
        self->foreign_ = !self->opts_.admit_peer(self->shared_->local, address_of(self->peer_));
      self->await_request();
    });
  }

  Phase phase() const { return phase_; }
  Clock::time_point since() const { return since_; }
  Clock::time_point deadline() const { return deadline_; }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    release_body_memory();
    shared_->connections.fetch_sub(1);
    if (registered_) {
      registered_ = false;
      loop_.sessions.erase(entry_);  // may drop the last reference but one: callers hold `self`
    }
  }

 private:
  bool closed() const { return phase_ == Phase::kClosed; }

  void enter(Phase p, std::chrono::milliseconds limit) {
    phase_ = p;
    since_ = Clock::now();
    deadline_ = since_ + limit;
  }

  // ---- reading -------------------------------------------------------------------------------

  void await_request() {
    enter(Phase::kIdle, opts_.deadlines.idle);
    reader_.start();
    if (reader_.buffered()) {  // a pipelined request
      enter(Phase::kHead, opts_.deadlines.header);
      return step();
    }
    read_more();
  }

  void read_more() {
    auto room = reader_.prepare();
    if (room.size() == 0) return close();
    socket_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t got) {
      if (self->closed()) return;
      if (ec) return self->close();
      self->reader_.commit(got);
      if (self->phase_ == Phase::kIdle) self->enter(Phase::kHead, self->opts_.deadlines.header);
      self->step();
    });
  }

  void step() {
    switch (reader_.advance()) {
      case RequestReader::Event::kNeedMore:
        return read_more();
      case RequestReader::Event::kHead:
        return on_head();
      case RequestReader::Event::kDone:
        return dispatch(reader_.take());
      case RequestReader::Event::kRefuse: {
        keep_alive_ = false;
        if (phase_ == Phase::kHead) head_only_ = false;  // the method may not be known
        Response refusal = reader_.refusal();
        return write(refusal.result() == Status::payload_too_large ? too_large() : std::move(refusal));
      }
      case RequestReader::Event::kClose:
        return close();
    }
  }

  void on_head() {
    Request& head = reader_.head();
    keep_alive_ = head.msg.keep_alive();
    head_only_ = head.msg.method() == bhttp::verb::head;
    if (foreign_) {
      keep_alive_ = false;
      return refuse_before_body(json(Status::forbidden, json::Json{{"error", "forbidden peer"}}));
    }
    target_ = shared_->router->resolve(head.method(), head.path);

    std::optional<Response> refusal;
    try {
      refusal = shared_->router->check_head(target_, head);
    } catch (...) {
      report_failure(head);
      return close();
    }
    if (refusal) return refuse_before_body(std::move(*refusal));
    // A route that takes no body answers without reading it, whatever its size.
    if (!target_.reads_body && reader_.body_pending()) {
      keep_alive_ = false;
      return dispatch(reader_.take_without_body());
    }
    auto length = reader_.content_length();
    if (length && *length > target_.body_limit) return refuse_before_body(too_large());
    if (reader_.body_pending()) {
      std::size_t want = length ? static_cast<std::size_t>(*length) : target_.body_limit;
      if (!shared_->reserve_body(want))
        return refuse_before_body(
            text(Status::service_unavailable, "Too many request bodies in flight; try again shortly"));
      reserved_ = want;
    }
    reader_.read_body(target_.body_limit);
    if (!reader_.body_pending()) return step();
    enter(Phase::kBody, opts_.deadlines.body);
    if (beast::iequals(head.msg[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(Status::continue_, 11);
      deadline_ = Clock::now() + opts_.deadlines.write;
      bhttp::async_write(socket_, *cont,
                         [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                           if (self->closed()) return;
                           if (ec) return self->close();
                           self->deadline_ = self->since_ + self->opts_.deadlines.body;
                           self->step();
                         });
      return;
    }
    step();
  }

  // A body over the route's limit: the route's own answer, else the framework's 413.
  Response too_large() const {
    if (target_.too_large != nullptr) return (*target_.too_large)();
    return text(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  }

  // The body stays unread: the answer goes out and the connection closes.
  void refuse_before_body(Response refusal) {
    if (reader_.body_pending()) keep_alive_ = false;
    write(std::move(refusal));
  }

  void release_body_memory() {
    if (reserved_ == 0) return;
    shared_->release_body(reserved_);
    reserved_ = 0;
  }

  // ---- handling ------------------------------------------------------------------------------

  void dispatch(std::shared_ptr<Request> req) {
    enter(Phase::kHandler, std::chrono::milliseconds::zero());
    deadline_ = Clock::time_point::max();  // a handler may run long (a canvas run)
    if (target_.blocking) {
      BlockingPool::shared().spawn([self = shared_from_this(), req] {
        auto res = self->call(*req);
        BlockingPool::finishing();  // the client's next request finds this thread, and its isolate
        net::post(self->socket_.get_executor(), [self, res = std::move(res)]() mutable {
          if (self->closed()) return;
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
      return shared_->router->handle(target_, req);
    } catch (...) {
      report_failure(req);
      return std::nullopt;
    }
  }

  void report_failure(const Request& req) {
    if (!opts_.on_handler_failure) return;
    try {
      opts_.on_handler_failure(std::current_exception(), req);
    } catch (...) {
    }
  }

  // ---- writing -------------------------------------------------------------------------------

  void write(Response res) {
    if (closed()) return;
    release_body_memory();
    phase_ = Phase::kWrite;
    res_ = std::move(res);
    source_ = std::move(res_.source);
    res_.version(11);
    res_.keep_alive(keep_alive_);
    forbid_framing(res_);
    if (bodiless_status(res_.result_int())) {
      res_.erase(bhttp::field::content_length);
      res_.body().clear();
      source_.reset();
    } else if (source_) {
      res_.body().clear();
      res_.content_length(source_->size());
    } else {
      res_.content_length(res_.body().size());
    }
    if (head_only_) {  // the head only: Content-Length states the size a GET would carry
      res_.body().clear();
      source_.reset();
    }
    serializer_.emplace(res_);
    split_ = head_only_ || source_;
    if (split_) serializer_->split(true);
    write_some();
  }

  void write_some() {
    deadline_ = Clock::now() + opts_.deadlines.write;
    bhttp::async_write_some(
        socket_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (self->closed()) return;
          if (ec) return self->close();
          bool done = self->split_ ? self->serializer_->is_header_done() : self->serializer_->is_done();
          if (!done) return self->write_some();
          if (self->source_) {
            self->source_offset_ = 0;
            return self->send_piece();
          }
          self->finish_write();
        });
  }

  void send_piece() {
    std::uint64_t left = source_->size() - source_offset_;
    if (left == 0) return finish_write();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    if (piece_.size() < want) piece_.resize(want);
    long got = source_->read(source_offset_, piece_.data(), want);
    if (got <= 0) return close();  // the promised length cannot be kept
    deadline_ = Clock::now() + opts_.deadlines.write;
    net::async_write(socket_, net::buffer(piece_.data(), static_cast<std::size_t>(got)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                       if (self->closed()) return;
                       if (ec) return self->close();
                       self->source_offset_ += n;
                       self->send_piece();
                     });
  }

  void finish_write() {
    serializer_.reset();
    res_ = Response();
    source_.reset();
    std::vector<char>().swap(piece_);
    if (!keep_alive_) return linger();
    await_request();
  }

  // Stops sending, then reads and drops what the client still sends (an unread body, for a refusal),
  // so that closing does not reset the connection before the client has read the answer.
  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    enter(Phase::kLinger, std::min<std::chrono::milliseconds>(kLingerLimit, opts_.deadlines.idle));
    drained_ = 0;
    drain();
  }

  void drain() {
    // Dropped bytes: one buffer per I/O thread serves every lingering connection of that thread.
    static thread_local std::array<char, 65536> discard;
    socket_.async_read_some(net::buffer(discard),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed()) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close();
                              self->drain();
                            });
  }

  tcp::endpoint peer_;
  tcp::socket socket_;
  std::shared_ptr<Shared> shared_;
  const ServerOptions& opts_;
  Loop& loop_;
  std::list<std::shared_ptr<Session>>::iterator entry_;
  bool registered_ = false;

  Phase phase_ = Phase::kIdle;
  Clock::time_point since_{};
  Clock::time_point deadline_ = Clock::time_point::max();

  RequestReader reader_;
  std::size_t reserved_ = 0;
  Router::Target target_;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool foreign_ = false;  // the other end belongs to another user: refused

  Response res_;
  std::shared_ptr<BodySource> source_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  bool split_ = false;
  std::uint64_t source_offset_ = 0;
  std::vector<char> piece_;
  std::size_t drained_ = 0;
};

void Loop::start_sweeping() {
  const Deadlines& d = shared.options.deadlines;
  auto shortest = std::min({d.idle, d.header, d.body, d.write});
  auto period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(1000));
  sweep.expires_after(period);
  sweep.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Session>> late;
    for (const auto& s : sessions)
      if (now >= s->deadline()) late.push_back(s);
    for (auto& s : late) s->close();
    start_sweeping();
  });
}

void Loop::shed(std::size_t quota) {
  std::vector<std::shared_ptr<Session>> idle, heads;
  for (const auto& s : sessions) {
    if (s->phase() == Session::Phase::kIdle) idle.push_back(s);
    if (s->phase() == Session::Phase::kHead) heads.push_back(s);
  }
  auto oldest_first = [](const auto& a, const auto& b) { return a->since() < b->since(); };
  std::sort(idle.begin(), idle.end(), oldest_first);
  std::sort(heads.begin(), heads.end(), oldest_first);
  for (auto* group : {&idle, &heads})
    for (auto& s : *group) {
      if (quota == 0) return;
      s->close();
      --quota;
    }
}

}  // namespace

// One event loop per worker thread: each connection stays on the loop that accepted it, so workers do
// not contend for a shared queue.
struct Server::Impl {
  Impl(std::shared_ptr<const Router> r, ServerOptions o) : shared(std::make_shared<Shared>()) {
    shared->router = std::move(r);
    shared->options = std::move(o);
    shared->max_connections = shared->options.max_connections ? shared->options.max_connections
                                                              : connections_for_descriptor_limit();
    std::size_t n = shared->options.io_threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*shared));
    acceptor = std::make_unique<tcp::acceptor>(loops[0]->ioc);
    retry = std::make_unique<net::steady_timer>(loops[0]->ioc);
  }

  // At this many connections accepting pauses until shedding has made room: a new client waits a
  // moment in the listen queue instead of the daemon running out of descriptors.
  std::size_t hard_cap() const {
    return shared->max_connections + std::max<std::size_t>(16, shared->max_connections / 16);
  }

  void accept() {
    Loop& target = *loops[next_loop++ % loops.size()];
    acceptor->async_accept(target.ioc, peer, [this, &target](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like: free some by closing idle connections and try again
        // shortly, neither spinning nor giving up.
        if (out_of_descriptors(ec)) shed();
        return pause();
      }
      std::size_t n = shared->connections.fetch_add(1) + 1;
      set_cloexec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), shared, target, peer)->start();
      if (n > shared->max_connections) shed();
      if (n >= hard_cap()) return pause();
      accept();
    });
  }

  // Accepting waits for a shedding round to finish, or at most a moment.
  void pause() {
    paused = true;
    retry->expires_after(std::chrono::milliseconds(20));
    retry->async_wait([this](beast::error_code ec) {
      if (ec) return;
      if (shared->connections.load() >= hard_cap()) shed();
      resume(true);
    });
  }

  // On the accepting loop. `waited`: the pause's time is up, accept even while still full (the
  // descriptor reserve covers it) unless shedding found nothing to close.
  void resume(bool waited) {
    if (!paused) return;
    if (!waited && shared->connections.load() >= hard_cap()) return;
    if (waited && shared->connections.load() >= hard_cap()) return pause();
    paused = false;
    retry->cancel();
    accept();
  }

  // One round at a time: each loop closes its share of a sixteenth of the limit.
  void shed() {
    if (shedding.exchange(true)) return;
    std::size_t batch = std::max<std::size_t>(1, shared->max_connections / 16);
    std::size_t quota = (batch + loops.size() - 1) / loops.size();
    auto pending = std::make_shared<std::atomic<std::size_t>>(loops.size());
    for (auto& loop : loops)
      net::post(loop->ioc, [this, l = loop.get(), quota, pending] {
        l->shed(quota);
        if (pending->fetch_sub(1) != 1) return;
        shedding = false;
        net::post(loops[0]->ioc, [this] { resume(false); });
      });
  }

  std::shared_ptr<Shared> shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::size_t next_loop = 0;  // touched only by the accepting loop
  tcp::endpoint peer;         // likewise: filled by each accept
  bool paused = false;        // likewise
  std::atomic<bool> shedding{false};
};

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() {
  stop();
  if (impl_) {
    impl_->retry.reset();
    impl_->acceptor.reset();
  }
}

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
  impl_->shared->local = address_of(a.local_endpoint(ec));
  return {};
}

tcp::endpoint Server::local_endpoint() const {
  beast::error_code ec;
  return impl_->acceptor->local_endpoint(ec);
}

pexa::Status Server::run() {
  for (auto& loop : impl_->loops) net::post(loop->ioc, [l = loop.get()] { l->start_sweeping(); });
  net::post(impl_->loops[0]->ioc, [this] { impl_->accept(); });
  // A failure that escapes a loop ends serving: every loop stops and its text is the answer.
  std::mutex failure_mu;
  std::optional<std::string> failure;
  auto serve = [&](Loop& loop) {
    try {
      loop.ioc.run();
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = e.what();
      stop();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i)
    threads.emplace_back([&, i] { serve(*impl_->loops[i]); });
  serve(*impl_->loops[0]);
  for (auto& t : threads) t.join();
  if (failure) return err(std::move(*failure));
  return {};
}

void Server::stop() {
  if (!impl_) return;
  for (auto& loop : impl_->loops) loop->ioc.stop();
}

std::size_t Server::connections() const { return impl_->shared->connections.load(); }
std::size_t Server::body_bytes_in_flight() const { return impl_->shared->body_bytes.load(); }

pexa::Status apply_options_text(ServerOptions& options, std::string_view text) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return err("expected name=value: " + std::string(item));
    std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    std::uint64_t v = 0;
    if (value.empty()) return err("empty value for " + std::string(name));
    for (char c : value) {
      if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
        return err("not a number: " + std::string(item));
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    auto ms = std::chrono::milliseconds(v);
    if (name == "idle_ms")
      options.deadlines.idle = ms;
    else if (name == "header_ms")
      options.deadlines.header = ms;
    else if (name == "body_ms")
      options.deadlines.body = ms;
    else if (name == "write_ms")
      options.deadlines.write = ms;
    else if (name == "max_connections")
      options.max_connections = static_cast<std::size_t>(v);
    else if (name == "body_memory_limit")
      options.body_memory_limit = static_cast<std::size_t>(v);
    else
      return err("unknown setting: " + std::string(name));
  }
  return {};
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
