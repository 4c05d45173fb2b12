// What the check of who holds the other end costs: new connections per second (one GET /health on a
// fresh connection each) and requests per second on a kept-alive connection, against two servers of
// the same process, one with the check and one without, taken in turns; and one lookup alone.
//
//   build/bench/bench_http_peer_check_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/peer_user.hpp"
#include "http/server.hpp"

namespace {

using namespace pexa::http;

class Served {
 public:
  explicit Served(bool check) {
    Router r;
    r.route("GET", "/health", [](Request&) { return text(Status::ok, "ok"); });
    ServerOptions o;  // one I/O thread per processor, as the daemon has
    if (check) o.admit_peer = peer_is_own_user;
    server_ = std::make_unique<Server>(std::make_shared<const Router>(std::move(r)), std::move(o));
    if (!server_->listen({boost::asio::ip::make_address_v4("127.0.0.1"), 0})) std::abort();
    port_ = server_->local_endpoint().port();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Served& server(bool check) {
  static Served with(true), without(false);
  return check ? with : without;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` and reads one answer to /health (its fixed length), or to the close.
bool exchange(int fd, const std::string& request, bool until_close) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  char buf[4096];
  std::size_t got = 0;
  while (true) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return until_close && got > 0;
    got += static_cast<std::size_t>(n);
    if (!until_close && got >= 4 && std::string_view(buf, got).find("\r\n\r\nok") != std::string_view::npos)
      return true;
  }
}

using Clock = std::chrono::steady_clock;

// Each iteration takes one turn at each server, so both meet the same load on a shared machine; the
// counters give the mean microseconds per connection (or request) at each, and their rates for all
// client threads together.
void report(benchmark::State& state, double without_us, double with_us) {
  const double n = static_cast<double>(state.iterations());
  const double threads = static_cast<double>(state.threads());
  state.counters["without_us"] = benchmark::Counter(without_us / n, benchmark::Counter::kAvgThreads);
  state.counters["with_us"] = benchmark::Counter(with_us / n, benchmark::Counter::kAvgThreads);
  state.counters["without_per_s"] = benchmark::Counter(n * 1e6 / without_us * threads, benchmark::Counter::kAvgThreads);
  state.counters["with_per_s"] = benchmark::Counter(n * 1e6 / with_us * threads, benchmark::Counter::kAvgThreads);
}

double micros(Clock::time_point from) {
  return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

// One GET /health on a fresh connection at each server.
void NewConnections(benchmark::State& state) {
  const std::uint16_t without = server(false).port(), with = server(true).port();
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double without_us = 0, with_us = 0;
  for (auto _ : state)
    for (auto [port, total] : {std::pair{without, &without_us}, std::pair{with, &with_us}}) {
      auto start = Clock::now();
      int fd = connect_to(port);
      if (!exchange(fd, request, true)) state.SkipWithError("no answer");
      ::close(fd);
      *total += micros(start);
    }
  report(state, without_us, with_us);
}
BENCHMARK(NewConnections)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);

// GET /health on one kept-alive connection to each server.
void KeptAlive(benchmark::State& state) {
  int without = connect_to(server(false).port()), with = connect_to(server(true).port());
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  double without_us = 0, with_us = 0;
  for (auto _ : state)
    for (auto [fd, total] : {std::pair{without, &without_us}, std::pair{with, &with_us}}) {
      auto start = Clock::now();
      if (!exchange(fd, request, false)) state.SkipWithError("no answer");
      *total += micros(start);
    }
  ::close(without);
  ::close(with);
  report(state, without_us, with_us);
}
BENCHMARK(KeptAlive)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);

// One lookup of a loopback pair's other end.
void Lookup(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = connect_to(ntohs(a.sin_port));
  int served = ::accept(listener, nullptr, nullptr);
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  ::getsockname(served, reinterpret_cast<sockaddr*>(&local), &local_len);
  ::getpeername(served, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  for (auto _ : state) benchmark::DoNotOptimize(peer_is_own_user(local, peer));
  ::close(served);
  ::close(client);
  ::close(listener);
}
BENCHMARK(Lookup);

}  // namespace
