/*
 * Runs the HTTP server on a loopback port and talks to it over real sockets, checking what a
 * client sees and what the server's own counters say. Most tests build a Router, hand it to a
 * LiveServer and send raw requests, so that malformed, partial or slow input can be produced at
 * will. The first group covers body limits, keep-alive, failing and blocking handlers; the
 * HostileClients group covers deadlines, the shared body memory and the connection limit. Handlers
 * run on the server's threads, so what they share with a test is atomic or held under a mutex, and
 * is declared before the server so that it outlives it. The last test only parses option text and
 * needs no server.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "http/static_files.hpp"
#include "live_server.hpp"
#include "raw_client.hpp"

namespace pexa::http {
namespace {

using pexa::testing::Connection;
using pexa::testing::eventually;
using pexa::testing::LiveServer;
using pexa::testing::RawSocket;
using pexa::testing::request;
using namespace std::chrono_literals;

// Only the pointer is captured, so the text must outlive the handler; the callers pass string
// literals.
Handler ok_text(const char* t) {
  return [t](Request&) { return text(Status::ok, t); };
}

TEST(Server, BodyLimitsPerRoute) {
  Router r;
  r.route("POST", "/default", [](Request& q) { return text(Status::ok, std::to_string(q.body().size())); });
  // Both handlers answer with the number of bytes they received, so a body that was cut short
  // would show as a smaller number.
  r.route("POST", "/small", [](Request& q) { return text(Status::ok, std::to_string(q.body().size())); },
          {.body_limit = 10});
  LiveServer s(std::move(r));

  // The limit is inclusive: exactly kDefaultBodyLimit bytes pass and one more gives 413. The small
  // route shows the same with 10 and 11 bytes.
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
  // A chunked request declares no total, so the excess shows only while reading: the first chunk
  // brings 6 bytes, the second makes 12, and the limit is 10.
  Connection c(s.port());
  EXPECT_EQ(c.exchange(chunked).status, 413);
}

TEST(Server, RoutesThatTakeNoBodyAnswerWhateverItsSize) {
  Router r;
  r.route("POST", "/reads", [](Request& q) { return text(Status::ok, std::to_string(q.body().size())); });
  r.route("GET", "/get", ok_text("get"));
  r.route("DELETE", "/delete", ok_text("delete"));
  // The handler reports the body size to show that no_body hands it an empty body (0) even though
  // the client sent one.
  r.route("POST", "/no-body",
          [](Request& q) { return text(Status::ok, "no body " + std::to_string(q.body().size())); },
          {.no_body = true});
  r.fallback(ok_text("fallback"));
  LiveServer s(std::move(r));

  // One byte over the default limit, so a route that does read its body must refuse it. Only
  // /reads does; the other rows get their normal answer, including the fallback and the 405.
  const std::string over(kDefaultBodyLimit + 1, 'x');
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/reads", 413, "Failed to buffer the request body: length limit exceeded"},
      {"GET", "/get", 200, "get"},
      {"DELETE", "/delete", 200, "delete"},
      {"POST", "/no-body", 200, "no body 0"},
      {"POST", "/elsewhere", 200, "fallback"},
      {"PUT", "/get", 405, ""},
  };
  for (const Case& c : cases) {
    auto a = request(s.port(), c.method, c.path, "", over);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body(), c.body) << c.method << " " << c.path;
    // The body was never read, so the connection ends with the answer.
    EXPECT_EQ(a.header("Connection"), "close") << c.method << " " << c.path;
  }
  // A small body on such a route is not read either, and the connection carries no second request.
  Connection c(s.port());
  // The request has no Connection header, unlike those made by request(), so the "close" in the
  // answer is the server's own choice. If the connection stayed open, the unread "abc" would be
  // taken for the start of the next request.
  auto a = c.exchange("POST /no-body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(a.body(), "no body 0");
  EXPECT_EQ(a.header("Connection"), "close");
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
  // The answer announces 5 bytes but sends none. Without head_only the parser would wait for them
  // until the time-out.
  auto head = c.receive(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5");
  // Another exchange on the same connection proves that no body bytes followed the HEAD answer;
  // they would spoil the parsing of this one.
  EXPECT_EQ(c.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").body(), "alpha");
  Connection c2(s.port());
  c2.send("POST /empty HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto n = c2.receive();
  EXPECT_EQ(n.status, 204);
  // A 204 answer has no body and must not announce a length. The GET that follows shows that the
  // connection is still in step.
  EXPECT_FALSE(n.has("Content-Length"));
  EXPECT_EQ(c2.exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").body(), "alpha");
}

TEST(Server, AFailingHandlerEndsOnlyItsRequest) {
  std::atomic<int> failures{0};
  Router r;
  // One throwing handler runs the normal way and one as a blocking route, because both ways of
  // running a handler need to catch the exception.
  r.route("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  r.route("GET", "/slow-boom", [](Request&) -> Response { throw std::runtime_error("slow"); },
          {.blocking = true});
  r.route("GET", "/fine", ok_text("fine"));
  ServerOptions o;
  // The failure hook gets the request as well, and the path check makes sure that it is the one
  // that failed.
  o.on_handler_failure = [&](std::exception_ptr, const Request& req) {
    if (req.path == "/boom" || req.path == "/slow-boom") failures++;
  };
  LiveServer s(std::move(r), std::move(o));
  // Status 0 means that the connection ended without an answer: a failed handler gives no 500.
  EXPECT_EQ(request(s.port(), "GET", "/boom").status, 0);
  EXPECT_EQ(request(s.port(), "GET", "/slow-boom").status, 0);
  EXPECT_EQ(request(s.port(), "GET", "/fine").body(), "fine");
  // The count is read without waiting, so the hook has to run before the client sees its
  // connection close.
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
            // Counted before the wait, so the loop below knows that all 16 handlers are running at
            // once before /health is tried.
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
  // Sized up front, so each thread writes its own element and the vector never moves while they
  // run. The values are read only after the joins.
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
    // The flag changes under the mutex the handlers wait with; otherwise one of them could test
    // it, miss the notification and sleep on.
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
  // Only the head goes out. The five declared bytes are held back until the interim 100 has
  // arrived, as a client that sends Expect does.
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
  // 98 is EADDRINUSE on Linux, so the test accepts only "port in use" and not some other bind
  // failure.
  EXPECT_NE(second.error().find("os error 98"), std::string::npos) << second.error();
  // Port 0 asks the system to pick a free port, and the result must be the number picked, not the
  // 0 passed in.
  auto free_port = probe_bind(0);
  ASSERT_TRUE(free_port.ok());
  EXPECT_NE(*free_port, 0);
}

}  // namespace
}  // namespace pexa::http

namespace pexa::http {
namespace {

// Deadlines short enough that a test sees each one pass.
ServerOptions quick() {
  // The limits on connections and body memory keep their defaults; only the four deadlines are
  // shortened, to 300 ms each.
  ServerOptions o;
  o.deadlines = {.idle = 300ms, .header = 300ms, .body = 300ms, .write = 300ms};
  return o;
}

Router echo_router() {
  Router r;
  r.route("GET", "/health", [](Request&) { return text(Status::ok, "ok"); });
  r.route("POST", "/echo", [](Request& q) { return text(Status::ok, q.body()); });
  return r;
}

TEST(HostileClients, EveryPartOfARequestIsBounded) {
  LiveServer s(echo_router(), quick());
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each head stops inside one part of a request and the filler makes that part grow without ever
  // finishing it. In the last row a chunk of 60007 bytes on the wire carries one body byte, so
  // counting body bytes alone would hardly notice the traffic.
  struct Case {
    const char* what;
    std::string head;
    std::string filler;  // sent again and again
  } cases[] = {
      {"request line", "GET /", std::string(4096, 'a')},
      {"header field", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(4096, 'a')},
      {"header fields", "GET / HTTP/1.1\r\nHost: x\r\n", "X-Many: 1\r\n"},
      {"chunk-size line", chunked, std::string(4096, '0')},
      {"chunk extension", chunked + "5;", std::string(4096, 'a')},
      {"chunk extensions", chunked + "5", ";name=value"},
      {"trailer", chunked + "0\r\nX-Trailer: ", std::string(4096, 'a')},
      {"trailers", chunked + "0\r\n", "X-Trailer: 1\r\n"},
      {"framing of small chunks", chunked, "1;" + std::string(60000, 'e') + "\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    RawSocket client(s.port());
    ASSERT_TRUE(client.ok());
    // Far more than any bound; the server ends the connection long before.
    EXPECT_TRUE(client.send_until_closed(c.head, c.filler, 512u << 20)) << c.what;
  }
  // The client may see the close a moment before the server drops the connection from its count,
  // hence the polling. Once the count is 0, the reserved body bytes must be back at 0 as well.
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; })) << s.server().connections();
  EXPECT_EQ(s.server().body_bytes_in_flight(), 0u);

  // An over-long head gets its refusal before the close.
  RawSocket big(s.port());
  // This head is complete, with its final blank line, and about 70 KiB long, so length is the
  // reason for the 431.
  big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.read_head().rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST(HostileClients, DeadlinesCloseIdleSlowAndStalledConnections) {
  pexa::testing::TempDir dir("pexa-deadlines");
  // 32 MiB is meant to exceed what the socket buffers can take, so the write to a client that does
  // not read has to stall.
  pexa::testing::write_file(dir.path() / "big.bin", std::string(32u << 20, 'b'));
  Router r = echo_router();
  r.fallback(static_files(dir.path()));
  LiveServer s(std::move(r), quick());

  // Sends one byte of `text` at a time, a while apart, until the server closes the connection.
  auto dribble = [](RawSocket& c, const std::string& text) {
    // A byte goes out every 50 ms, well inside the 300 ms deadlines, so a timer that restarted
    // with each byte would not fire. The 42 bytes of the slow head take about 2.1 s for one round,
    // so the deadline passes during the first. 400 rounds only keep a failing test from running
    // forever.
    for (int round = 0; round < 400; ++round)
      for (char ch : text) {
        // After the peer closes, a first send may still succeed and a later one fails, so the
        // close is noticed a byte or more late.
        if (!c.send(std::string_view(&ch, 1))) return true;
        std::this_thread::sleep_for(50ms);
      }
    return false;
  };
  {
    RawSocket never_speaks(s.port());
    EXPECT_TRUE(never_speaks.wait_closed(20s)) << "idle";
  }
  {
    RawSocket kept_alive(s.port());
    kept_alive.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(kept_alive.wait_closed(20s, &got)) << "idle keep-alive";
    // The answer must have arrived before the close: it is the wait for a next request that runs
    // out, not the first request.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  }
  {
    RawSocket slow_head(s.port());
    EXPECT_TRUE(dribble(slow_head, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n")) << "slow head";
  }
  {
    RawSocket slow_body(s.port());
    // The dribble sends at most 1600 bytes in all, so the declared 100000 are never reached and
    // only the body deadline can end the request.
    slow_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_TRUE(dribble(slow_body, "body")) << "slow body";
  }
  {
    // Asks for a large file and never reads it: once the socket buffers are full the write
    // deadline passes.
    RawSocket stalled(s.port());
    // A small receive buffer lets the client side take in little of the file, so the server's
    // writes block sooner.
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client does not read, so it cannot notice the close itself; the server's connection
    // count is the evidence. The socket is still open in this scope, so the count does not fall
    // because the client left.
    EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; })) << "stalled reader";
  }
  EXPECT_TRUE(eventually([&] { return s.server().connections() == 0; }));
  EXPECT_EQ(s.server().body_bytes_in_flight(), 0u);
}

TEST(HostileClients, HeadChecksRefuseBeforeTheBodyIsSent) {
  std::atomic<int> handled{0};
  Router r;
  r.route("POST", "/guarded",
          [&](Request&) {
            handled++;
            return text(Status::ok, "ran");
          },
          {.head_check = [](const Request& q) -> std::optional<Response> {
            // The check sees only the head. A request without X-Key does not equal "open" and is
            // refused like one with a wrong key.
            if (q.header("X-Key") != "open") return text(Status::unauthorized, "no key");
            return std::nullopt;
          }});
  LiveServer s(std::move(r));
  // Only the head is sent: an answer proves nobody waits for the body.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    Connection c(s.port());
    auto a = c.exchange(std::string("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n") +
                        expect + "\r\n");
    // With Expect set, the first answer must be the 401 and not an interim 100, which would invite
    // the client to send a body nobody wants.
    EXPECT_EQ(a.status, 401) << expect;
    EXPECT_EQ(a.body(), "no key");
    EXPECT_EQ(a.header("Connection"), "close");
  }
  EXPECT_EQ(handled.load(), 0);
  // Past the checks, an Expect client gets its go-ahead and the body is read.
  Connection c(s.port());
  // The same route with the right key: the 100 comes only after the check has passed, then the
  // four body bytes are read and the handler runs once.
  c.send(
      "POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: open\r\nContent-Length: 4\r\nExpect: "
      "100-continue\r\n\r\n");
  EXPECT_EQ(c.receive().status, 100);
  c.send("body");
  EXPECT_EQ(c.receive().body(), "ran");
  EXPECT_EQ(handled.load(), 1);
}

TEST(HostileClients, BodiesInFlightShareOneMemoryBudget) {
  ServerOptions o;
  // 3 MiB leaves room for one 2 MiB body and 1 MiB beside it, but not for two of 2 MiB.
  o.body_memory_limit = 3u << 20;
  LiveServer s(echo_router(), o);
  const std::string two_mib = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n";
  RawSocket first(s.port());
  first.send(two_mib);
  // The whole declared length is reserved as soon as the head is read, although no body byte has
  // been sent. The requests below rely on this, so the test waits until the reservation is
  // visible.
  ASSERT_TRUE(eventually([&] { return s.server().body_bytes_in_flight() == 2097152; }));

  // The next 2 MiB, declared or chunked, does not fit: refused at once, before its body.
  auto refused = request(s.port(), "POST", "/echo", "", std::string(2097152, 'x'));
  EXPECT_EQ(refused.status, 503);
  Connection chunked(s.port());
  // Only the head is sent and no size is stated. The refusal therefore comes before the first
  // chunk, even though 1 MiB of the budget is free.
  auto c = chunked.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(c.status, 503);
  // A smaller one fits beside it.
  EXPECT_EQ(request(s.port(), "POST", "/echo", "", std::string(1u << 20, 'y')).body().size(), 1u << 20);

  // The first request kept its reservation while others were refused, and it still completes.
  // After that the budget must return to 0.
  first.send(std::string(2097152, 'z'));
  EXPECT_NE(first.read_head().find("Content-Length: 2097152"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return s.server().body_bytes_in_flight() == 0; }));
}

TEST(HostileClients, NearTheConnectionLimitIdleConnectionsGoFirst) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  Router r = echo_router();
  r.route("GET", "/long",
          [&](Request&) {
            // Tells the test that the handler is running. The flood may start only then, since a
            // connection still waiting to be served could count as idle.
            started = true;
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return release; });
            return text(Status::ok, "long done");
          },
          {.blocking = true});
  ServerOptions o;
  o.max_connections = 64;
  LiveServer s(std::move(r), o);

  // A request in progress is never shed.
  Connection busy(s.port());
  busy.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  // Keeps all 300 client sockets open until the test ends, so a fall in the server's count can
  // only come from the server. RawSocket cannot be copied, hence the pointers.
  std::vector<std::unique_ptr<RawSocket>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<RawSocket>(s.port()));
    // Half of the sockets send a request and then sit in keep-alive, the other half never speak;
    // both kinds are idle connections that may be dropped.
    if (i % 2 == 0) flood.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");  // then kept alive
  }
  Connection fresh(s.port(), 20s);
  auto a = fresh.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  // The count may go over the limit by a margin of 16 while old connections are being closed: 80
  // at most, against more than 300 opened.
  EXPECT_LE(s.server().connections(), 64u + 16u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The long request outlived the flood. Had its connection been dropped, receive would return an
  // empty body.
  EXPECT_EQ(busy.receive().body(), "long done");
}

TEST(HostileClients, LargeFilesAreSentInPiecesWithTheirLength) {
  pexa::testing::TempDir dir("pexa-stream");
  std::string big;
  // Writes the numbers 0 to 299999, one per line, 1988890 bytes in all. Since no two lines are
  // alike, a piece that is lost, repeated or out of place changes the comparison.
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + "\n";
  pexa::testing::write_file(dir.path() / "index.html", "INDEX");
  pexa::testing::write_file(dir.path() / "big.txt", big);
  Router r;
  r.fallback(static_files(dir.path()));
  LiveServer s(std::move(r));
  Connection c(s.port());
  auto a = c.exchange("GET /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(big.size()));
  // Compared with == inside EXPECT_TRUE, so a failure does not print two texts of nearly 2 MB.
  EXPECT_TRUE(a.body() == big);
  c.send("HEAD /big.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.receive(true);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(big.size()));
  // Shows that the connection is still in step after a large answer and a HEAD: stray file bytes
  // would be read here in place of "INDEX".
  EXPECT_EQ(c.exchange("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n").body(), "INDEX");
}

}  // namespace
}  // namespace pexa::http

namespace pexa::http {
namespace {

TEST(ServerOptionsText, SetsDeadlinesAndLimitsAndRefusesWhatItCannotRead) {
  ServerOptions o;
  // The six keys get six different values, so a key that is stored in the wrong field shows up
  // below.
  ASSERT_TRUE(apply_options_text(o,
                                 "idle_ms=1,header_ms=2,body_ms=3,write_ms=4,max_connections=5,"
                                 "body_memory_limit=6")
                  .ok());
  EXPECT_EQ(o.deadlines.idle.count(), 1);
  EXPECT_EQ(o.deadlines.header.count(), 2);
  EXPECT_EQ(o.deadlines.body.count(), 3);
  EXPECT_EQ(o.deadlines.write.count(), 4);
  EXPECT_EQ(o.max_connections, 5u);
  EXPECT_EQ(o.body_memory_limit, 6u);
  // In order: no equals sign, no value, a negative number, a unit after the number, an unknown
  // key, and a number too large for 64 bits. Each must be reported as an error and not cut down to
  // something usable.
  for (const char* bad :
       {"idle_ms", "idle_ms=", "idle_ms=-1", "idle_ms=1s", "speed=3", "idle_ms=99999999999999999999999"})
    EXPECT_FALSE(apply_options_text(o, bad).ok()) << bad;
}

}  // namespace
}  // namespace pexa::http
