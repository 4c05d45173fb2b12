#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "live_server.hpp"
#include "raw_client.hpp"

namespace pexa::http {
namespace {

using pexa::testing::Connection;
using pexa::testing::LiveServer;
using pexa::testing::request;

Handler ok_text(const char* t) {
  return [t](Request&) { return text(Status::ok, t); };
}

TEST(Server, BodyLimitsPerRoute) {
  Router r;
  r.route("POST", "/default", [](Request& q) { return text(Status::ok, std::to_string(q.body().size())); });
  r.route("POST", "/small", [](Request& q) { return text(Status::ok, std::to_string(q.body().size())); },
          {.body_limit = 10});
  LiveServer s(std::move(r));

  std::string at_limit(kDefaultBodyLimit, 'x');
  EXPECT_EQ(request(s.port(), "POST", "/default", "", at_limit).body(), std::to_string(kDefaultBodyLimit));
  auto over = request(s.port(), "POST", "/default", "", at_limit + "x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(request(s.port(), "POST", "/small", "", "0123456789").body(), "10");
  EXPECT_EQ(request(s.port(), "POST", "/small", "", "0123456789a").status, 413);

  // A chunked body over the limit is refused the same way.
  std::string chunked =
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n";
  Connection c(s.port());
  EXPECT_EQ(c.exchange(chunked).status, 413);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnectionAndHeadHasNoBody) {
  Router r;
  r.route("GET", "/a", ok_text("alpha"));
  r.route("POST", "/empty", [](Request&) { return empty(Status::no_content); });
  LiveServer s(std::move(r));
  Connection c(s.port());
  for (int i = 0; i < 3; ++i) {
    auto a = c.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body(), "alpha");
  }
  c.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.receive(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(c.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").body(), "alpha");
  Connection c2(s.port());
  c2.send("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto n = c2.receive();
  EXPECT_EQ(n.status, 204);
  EXPECT_FALSE(n.has("Content-Length"));
  EXPECT_EQ(c2.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").body(), "alpha");
}

TEST(Server, AFailingHandlerEndsOnlyItsRequest) {
  std::atomic<int> failures{0};
  Router r;
  r.route("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  r.route("GET", "/slow-boom", [](Request&) -> Response { throw std::runtime_error("slow"); },
          {.blocking = true});
  r.route("GET", "/fine", ok_text("fine"));
  ServerOptions o;
  o.on_handler_failure = [&](std::exception_ptr, const Request& req) {
    if (req.path == "/boom" || req.path == "/slow-boom") failures++;
  };
  LiveServer s(std::move(r), std::move(o));
  EXPECT_EQ(request(s.port(), "GET", "/boom").status, 0);
  EXPECT_EQ(request(s.port(), "GET", "/slow-boom").status, 0);
  EXPECT_EQ(request(s.port(), "GET", "/fine").body(), "fine");
  EXPECT_EQ(failures.load(), 2);
}

TEST(Server, LongBlockingHandlersNeverDelayShortOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  Router r;
  r.route("POST", "/run",
          [&](Request&) {
            started++;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
            return text(Status::ok, "done");
          },
          {.blocking = true});
  r.route("GET", "/health", ok_text("ok"));
  LiveServer s(std::move(r));

  // Far more long runs than I/O workers.
  constexpr int kRuns = 16;
  std::vector<std::thread> runs;
  std::vector<int> statuses(kRuns);
  for (int i = 0; i < kRuns; ++i)
    runs.emplace_back([&, i] { statuses[i] = request(s.port(), "POST", "/run").status; });
  while (started.load() < kRuns) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The test client gives up after its time-out; a starved /health would fail here.
  Connection c(s.port(), std::chrono::seconds(5));
  auto health = c.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body(), "ok");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : runs) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
  Router r;
  r.route("POST", "/echo", [](Request& q) { return text(Status::ok, q.body()); });
  LiveServer s(std::move(r));
  Connection c(s.port());
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.receive();
  EXPECT_EQ(interim.status, 100);
  c.send("hello");
  EXPECT_EQ(c.receive().body(), "hello");
}

TEST(Server, ProbeBindRefusesAPortInUse) {
  Router r;
  LiveServer s(std::move(r));
  auto second = probe_bind(s.port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("os error 98"), std::string::npos) << second.error();
  auto free_port = probe_bind(0);
  ASSERT_TRUE(free_port.ok());
  EXPECT_NE(*free_port, 0);
}

}  // namespace
}  // namespace pexa::http
