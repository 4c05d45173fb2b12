/*
 * Sends `request` calls to a loopback server and checks status, body, error text and what arrived
 * on the wire. The request target chooses the answer in `route`, so a test states the server's
 * behaviour in the URL it asks for. A redirect rule takes its destination from the target as well,
 * which lets one URL describe a chain. The fixture gives each test its own `ctx_` and `server_`,
 * so `allowed_hosts` and the list of seen requests start fresh. Tests compare the length of that
 * list to prove that a refusal came before any connection.
 */
#include "node_runtime/http_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "node_runtime/tests/http_test_server.hpp"

namespace pexa::node_runtime {
namespace {

using http_host::Header;
using http_host::request;
using testing::answer;
using testing::Seen;
using testing::Server;

class HttpHost : public ::testing::Test {
 protected:
  // The handler runs on the server's worker threads. `route` reads only its argument, so it needs
  // no lock; a rule that touched fixture members would.
  HttpHost() : server_([this](const Seen& s) { return route(s); }) {}

  // The target is matched with its query, and the first rule that fits wins. `rfind(prefix, 0) ==
  // 0` is a starts-with test, since the search may begin at position 0 only.
  std::string route(const Seen& s) {
    const std::string& t = s.target;
    if (t == "/ok") return answer(200, "hello");
    if (t == "/created") return answer(201, "made");
    if (t.rfind("/status/", 0) == 0) return answer(std::stoi(t.substr(8)), "error body");
    if (t.rfind("/hops/", 0) == 0) {
      // "/hops/2" answers with a redirect to "/hops/1", that one to "/hops/0", and there the body
      // is "arrived". So "/hops/n" costs n redirects and n + 1 requests.
      int n = std::stoi(t.substr(6));
      return n == 0 ? answer(200, "arrived")
                    : answer(302, "", "Location: /hops/" + std::to_string(n - 1) + "\r\n");
    }
    // Everything after "/to?" goes into Location unchanged, so a test can pass a path on this
    // server or an absolute URL with another host or scheme.
    if (t.rfind("/to?", 0) == 0) return answer(302, "moved", "Location: " + t.substr(4) + "\r\n");
    if (t.rfind("/see-other?", 0) == 0) return answer(303, "", "Location: " + t.substr(11) + "\r\n");
    if (t.rfind("/temporary?", 0) == 0) return answer(307, "", "Location: " + t.substr(11) + "\r\n");
    if (t.rfind("/bytes/", 0) == 0) return answer(200, std::string(std::stoul(t.substr(7)), 'a'));
    // 0xe9 is é in Latin-1, but followed by "!" it is not valid UTF-8.
    if (t == "/latin1") return answer(200, "caf\xe9!");
    if (t == "/no-location") return answer(302, "stay");
    // An empty answer makes `Server` hold the connection open without sending anything.
    if (t == "/silent") return "";
    return answer(200, "echo");
  }

  NodeCtx ctx_;
  // Declared last, so it is destroyed first: its destructor joins the threads that call `route`
  // while the rest of the fixture still exists.
  Server server_;
};

TEST_F(HttpHost, StatusAndBody) {
  auto r = request(ctx_, "GET", server_.url("/ok"), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "hello");

  r = request(ctx_, "POST", server_.url("/created"), {}, std::string("x"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201u);

  // A redirect without a target is an answer like any other.
  r = request(ctx_, "GET", server_.url("/no-location"), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->body, "stay");

  r = request(ctx_, "GET", server_.url("/latin1"), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The body is returned as valid UTF-8: the lone byte 0xe9 has become U+FFFD, which is EF BF BD
  // in UTF-8.
  EXPECT_EQ(r->body, "caf\xEF\xBF\xBD!");

  // `answer` does not look at the method, so the server still sends "Content-Length: 5" and
  // "hello". The client has to ignore both for HEAD rather than return the body or wait for it.
  r = request(ctx_, "HEAD", server_.url("/ok"), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpHost, ErrorStatusesAreFailures) {
  for (int status : {400, 404, 500, 503}) {
    std::string url = server_.url("/status/" + std::to_string(status));
    auto r = request(ctx_, "GET", url, {}, std::nullopt);
    ASSERT_FALSE(r) << status;
    // The error carries the URL and the code, but not the "error body" text that the server sent.
    EXPECT_EQ(r.error(), "http: " + url + ": status code " + std::to_string(status));
  }
  std::string first = server_.url("/to?/status/404");
  auto r = request(ctx_, "GET", first, {}, std::nullopt);
  ASSERT_FALSE(r);
  // After a redirect the error names the URL that failed first and then the one the caller asked
  // for.
  EXPECT_EQ(r.error(),
            "http: " + server_.url("/status/404") + ": status code 404 (redirected from " + first + ")");
}

TEST_F(HttpHost, AtMostFiveRedirects) {
  auto r = request(ctx_, "GET", server_.url("/hops/5"), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "arrived");
  r = request(ctx_, "GET", server_.url("/hops/6"), {}, std::nullopt);
  ASSERT_FALSE(r);
  // The error names the URL the caller passed, not the hop where following stopped.
  EXPECT_EQ(r.error(), "http: " + server_.url("/hops/6") + ": too many redirects");
  // The first call asks for hops 5 down to 0, which is six requests. The second asks for hops 6
  // down to 1, also six: the redirect from "/hops/1" would be the sixth, so "/hops/0" is not
  // requested.
  EXPECT_EQ(server_.seen().size(), 6u + 6u);
}

TEST_F(HttpHost, EveryRedirectIsCheckedAgain) {
  // Both names lead to the same server, but the list is compared with the host as written in the
  // URL, not with the address it resolves to.
  ctx_.allowed_hosts = {"127.0.0.1"};
  auto r = request(ctx_, "GET", server_.url("/to?" + server_.url("/ok", "localhost")), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host 'localhost' не разрешён в config.allowed_hosts");
  EXPECT_EQ(server_.seen().size(), 1u);  // the refused host was never contacted

  ctx_.allowed_hosts = {"127.0.0.1", "localhost"};
  // The differing case shows that host names match the list without regard to case.
  r = request(ctx_, "GET", server_.url("/to?" + server_.url("/ok", "LocalHost")), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "hello");

  // Only http and https, also after a redirect.
  ctx_.allowed_hosts = {};
  // An empty list lets the first URL through, so these targets fail on their scheme and not on
  // their host.
  for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    r = request(ctx_, "GET", server_.url(std::string("/to?") + target), {}, std::nullopt);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error(), std::string("http: ") + target + ": URL scheme is not allowed");
  }
}

TEST_F(HttpHost, RefusedAndBadUrls) {
  ctx_.allowed_hosts = {"*.example.org"};
  auto r = request(ctx_, "GET", server_.url("/ok"), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host '127.0.0.1' не разрешён в config.allowed_hosts");
  // The allowed domain stands at the front of this host name. The wildcard must match at the end,
  // so the name is refused.
  r = request(ctx_, "GET", "https://example.org.evil.test/", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host 'example.org.evil.test' не разрешён в config.allowed_hosts");
  // A data: URL has no host. The message about the host, not the scheme, shows that the host list
  // is checked first.
  r = request(ctx_, "GET", "data:text/plain,hi", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host '' не разрешён в config.allowed_hosts");

  ctx_.allowed_hosts = {""};
  r = request(ctx_, "GET", "data:text/plain,hi", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "http: data:text/plain,hi: URL scheme is not allowed");

  r = request(ctx_, "GET", "not a url", {}, std::nullopt);
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the parser's own reason may follow it.
  EXPECT_EQ(r.error().rfind("bad url: ", 0), 0u) << r.error();
  // None of the refusals above opened a connection to the server.
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpHost, BodyLimit) {
  // 10 * 1024 * 1024 is 10485760, the number in the error text below. A body of exactly that size
  // is accepted, and one byte more fails the whole request instead of being cut short.
  const std::size_t limit = 10 * 1024 * 1024;
  auto r = request(ctx_, "GET", server_.url("/bytes/" + std::to_string(limit)), {}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), limit);
  r = request(ctx_, "GET", server_.url("/bytes/" + std::to_string(limit + 1)), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read body: response body is longer than 10485760 bytes");
}

TEST_F(HttpHost, HeadersAndBodyAsSent) {
  // Names that differ only in case are mixed on purpose: "a" must survive next to "A", while the
  // second "A" replaces the first.
  std::vector<Header> headers = {{"A", "1"},     {"X-Tag", "1"}, {"A", "2"},    {"x-tag", "2"},
                                 {"a", "lower"}, {"X-Tag", "3"}, {"Empty", ""}, {"Accept", "text/plain"}};
  auto r = request(ctx_, "PUT", server_.url("/echo"), headers, std::string("payload"));
  ASSERT_TRUE(r) << r.error();
  // The server records a request before it answers, so the entry is already there when `request`
  // returns.
  Seen s = server_.seen().back();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.body, "payload");
  std::vector<Header> sent;
  // The client may add headers of its own, so only the names under test are compared, with their
  // order and spelling.
  for (const auto& h : s.headers) {
    if (h.first == "A" || h.first == "a" || h.first == "X-Tag" || h.first == "x-tag" || h.first == "Empty")
      sent.push_back(h);
  }
  // A later pair replaces an earlier one of exactly the same name; x- names may repeat.
  EXPECT_EQ(sent,
            (std::vector<Header>{
                {"X-Tag", "1"}, {"A", "2"}, {"x-tag", "2"}, {"a", "lower"}, {"X-Tag", "3"}, {"Empty", ""}}));
  EXPECT_EQ(s.value("accept"), "text/plain");
  EXPECT_EQ(s.count("content-type"), 0);  // the client adds no type of its own
  EXPECT_EQ(s.count("expect"), 0);

  // No body, whatever the method.
  for (const char* method : {"POST", "DELETE", "GET"}) {
    r = request(ctx_, method, server_.url("/echo"), {}, std::nullopt);
    ASSERT_TRUE(r) << method << ": " << r.error();
    s = server_.seen().back();
    EXPECT_EQ(s.method, method);
    EXPECT_EQ(s.body, "");
    // Both ways of saying "no body" are accepted, since clients differ here by method.
    EXPECT_TRUE(s.count("content-length") == 0 || s.value("content-length") == "0") << method;
    EXPECT_EQ(s.count("transfer-encoding"), 0);
  }
}

TEST_F(HttpHost, LineBreaksNeverReachTheWire) {
  // Each case would break the request line or a header line if it were written out as given. The
  // NUL case passes a length of 3, because a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::vector<Header>>> cases = {
      {"GET", {{"X-A", "1\r\nInjected: yes"}}},
      {"GET", {{"X-A", "1\nInjected: yes"}}},
      {"GET", {{"X-A\r\nInjected", "yes"}}},
      {"GET", {{"X-A: b", "c"}}},
      {"GET", {{"", "c"}}},
      {"GET", {{"X-A", std::string("a\0b", 3)}}},
      {"GET / HTTP/1.1\r\nInjected: yes\r\nX:", {}},
      {"GET ", {}},
      {"", {}},
  };
  for (const auto& [method, headers] : cases) {
    auto r = request(ctx_, method, server_.url("/echo"), headers, std::nullopt);
    ASSERT_FALSE(r);
    // The rest of the text depends on which part was refused: the method, a header name or a
    // header value.
    EXPECT_EQ(r.error().rfind("http: invalid HTTP ", 0), 0u) << r.error();
  }
  // The check comes before the connection, so not even a harmless part of these requests was sent.
  EXPECT_TRUE(server_.seen().empty());
  // Tabs and bytes above 0x7f are fine in values.
  auto r = request(ctx_, "GET", server_.url("/echo"), {{"X-A", "a\tb \xc3\xa9"}}, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.seen().back().value("x-a"), "a\tb \xc3\xa9");
}

TEST_F(HttpHost, RedirectsChangeMethodAndDropCredentialsLikeClients) {
  std::vector<Header> headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}};
  // A 303 turns the POST into a GET. The body is dropped, and Content-Type goes with it because it
  // described that body.
  auto r = request(ctx_, "POST", server_.url("/see-other?/echo"), headers, std::string("data"));
  ASSERT_TRUE(r) << r.error();
  Seen s = server_.seen().back();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.count("content-type"), 0);
  EXPECT_EQ(s.value("authorization"), "Bearer t");  // same origin

  // A 307 repeats the request as it was, with its method, body and Content-Type.
  r = request(ctx_, "POST", server_.url("/temporary?/echo"), headers, std::string("data"));
  ASSERT_TRUE(r) << r.error();
  s = server_.seen().back();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, "data");
  EXPECT_EQ(s.value("content-type"), "text/plain");

  r = request(ctx_, "GET", server_.url("/to?" + server_.url("/echo", "localhost")), headers, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.seen().back().count("authorization"), 0);
}

TEST_F(HttpHost, TransportFailuresAndSilentServers) {
  // A port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind. `getsockname` reads it, and after
  // the close a connection to it should be refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = request(ctx_, "GET", closed, {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("http: " + closed + ": ", 0), 0u) << r.error();

  http_host::Limits limits;
  // The server accepts the connection and reads the request but sends nothing, so this limit is
  // what ends the call.
  limits.stall_timeout = std::chrono::seconds(1);
  auto t0 = std::chrono::steady_clock::now();
  r = request(ctx_, "GET", server_.url("/silent"), {}, std::nullopt, limits);
  ASSERT_FALSE(r);
  // The reason after the URL comes from the transport and is left open.
  EXPECT_EQ(r.error().rfind("http: " + server_.url("/silent") + ": ", 0), 0u) << r.error();
  // Far below the default stall limit of two minutes, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace pexa::node_runtime
