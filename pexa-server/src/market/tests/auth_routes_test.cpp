// The browser sign-in routes against the fake account server.
#include "market/auth_routes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../../http/tests/raw_client.hpp"
#include "common/testing/child_io.hpp"
#include "market/testing/route_support.hpp"

namespace pexa::market {
namespace {

using pexa::testing::call;
using pexa::testing::FakeAccountServer;
using pexa::testing::MarketSandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

class AuthRoutesTest : public pexa::testing::MarketSuite {
 protected:
  void SetUp() override {
    MarketSuite::SetUp();
    if (HasFatalFailure()) return;
    router_ = auth_router([this](const fs::path& root) {
      synced_.push_back(root);
      if (sync_throws_) throw std::runtime_error("sync broke");
    });
  }

  http::Router router_;
  std::vector<fs::path> synced_;
  bool sync_throws_ = false;
};

TEST_F(AuthRoutesTest, LoginUrlAcceptsOnlyLoopbackOrigins) {
  write_file(box_->data / "daemon.lock", R"({"pid":1,"port":43210})");
  const std::string fallback = "http%3A%2F%2F127.0.0.1%3A43210%2Fauth%2Fpexa-callback";
  struct Case {
    std::string query;
    std::string next;  // the expected next=, or "" for the default origin
  };
  const Case cases[] = {
      {"", ""},
      {"origin=", ""},
      {"origin=http%3A%2F%2Flocalhost%3A50106", "http%3A%2F%2Flocalhost%3A50106%2Fauth%2Fpexa-callback"},
      {"origin=http://127.0.0.1:8080", "http%3A%2F%2F127.0.0.1%3A8080%2Fauth%2Fpexa-callback"},
      {"origin=http://127.0.0.1:8080/", "http%3A%2F%2F127.0.0.1%3A8080%2Fauth%2Fpexa-callback"},
      {"origin=http://127.0.0.1:8080///", "http%3A%2F%2F127.0.0.1%3A8080%2Fauth%2Fpexa-callback"},
      {"origin=http://localhost", "http%3A%2F%2Flocalhost%2Fauth%2Fpexa-callback"},
      {"origin=http%3A%2F%2F%5B%3A%3A1%5D%3A50106", "http%3A%2F%2F[%3A%3A1]%3A50106%2Fauth%2Fpexa-callback"},
      {"x=1&origin=http://localhost:1", "http%3A%2F%2Flocalhost%3A1%2Fauth%2Fpexa-callback"},
      // Refused: the default origin stands in.
      {"origin=https://localhost:50106", ""},
      {"origin=http://localhost.example.com:50106", ""},
      {"origin=http://127.0.0.1.example.com", ""},
      {"origin=http://localhostx:1", ""},
      {"origin=http://10.1.2.3:50106", ""},
      {"origin=http://192.168.1.20:50106", ""},
      {"origin=http://172.16.5.4:50106", ""},
      {"origin=http://172.1.0.1:50106", ""},
      {"origin=http://8.8.8.8", ""},
      {"origin=http://localhost:50106/app", ""},
      {"origin=http://user@localhost:50106", ""},
      {"origin=http://localhost:50106%3Fq", ""},
      {"origin=http://localhost:50106%23f", ""},
      {"origin=http://localhost:99999", ""},
      {"origin=http://localhost:50106%5C", ""},
      {"origin=javascript:alert(1)", ""},
      {"origin=%zz", ""},
  };
  for (const auto& c : cases) {
    auto a = call(router_, "GET", "/api/auth/login-url" + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json,
              json::Json({{"url", server_->url() + "/login?next=" + (c.next.empty() ? fallback : c.next)}}))
        << c.query;
  }
  EXPECT_TRUE(server_->requests().empty());

  // A sign-in's state goes along when it is one the front end makes; anything else is left out, so
  // nothing can add parameters of its own to the account's address.
  const std::string state = "q1w2e3r4t5y6u7i8o9p0aA";
  const std::string local = "origin=http%3A%2F%2Flocalhost%3A1";
  const std::string local_next = "http%3A%2F%2Flocalhost%3A1%2Fauth%2Fpexa-callback";
  const std::pair<std::string, std::string> states[] = {
      {local + "&state=" + state, "&state=" + state},
      {"state=" + state + "&" + local, "&state=" + state},
      {local + "&state=" + std::string(128, 'a'), "&state=" + std::string(128, 'a')},
      {local + "&state=" + std::string(129, 'a'), ""},
      {local + "&state=short", ""},
      {local + "&state=", ""},
      {local + "&state=" + state + "%26next%3Dhttp%3A%2F%2Fevil.example", ""},
      {local + "&state=" + state + "%2B", ""},
      {local + "&state=" + state + "==", ""},
      {local + "&states=" + state, ""},
  };
  for (const auto& [query, tail] : states) {
    auto a = call(router_, "GET", "/api/auth/login-url?" + query);
    EXPECT_EQ(a.json["url"], server_->url() + "/login?next=" + local_next + tail) << query;
  }

  // Without daemon.lock the default port stands in.
  fs::remove(box_->data / "daemon.lock");
  auto a = call(router_, "GET", "/api/auth/login-url");
  EXPECT_EQ(a.json["url"],
            server_->url() + "/login?next=http%3A%2F%2F127.0.0.1%3A50106%2Fauth%2Fpexa-callback");
}

TEST_F(AuthRoutesTest, TokenRouteChecksStoresAndSyncs) {
  // Empty and rejected tokens store nothing and sync nothing.
  auto a = call(router_, "POST", "/api/auth/token", R"({"token":"   "})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"empty token","ok":false})");
  a = call(router_, "POST", "/api/auth/token", R"({"token":"forged","refresh":"r"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"token rejected by account","ok":false})");
  EXPECT_FALSE(fs::exists(box_->token_file()));
  EXPECT_TRUE(synced_.empty());

  json::Json t = server_->tokens("someone@example.com");
  const std::string access = t["access"], refresh = t["refresh"];
  a = call(router_, "POST", "/api/auth/token", json::Json{{"token", access}, {"refresh", refresh}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"email":"someone@example.com","ok":true})");
  EXPECT_EQ(slurp(box_->token_file()), R"({"access":")" + access + R"(","refresh":")" + refresh + R"("})");
  ASSERT_EQ(synced_.size(), 1u);
  EXPECT_EQ(synced_[0], box_->root);

  // Without a refresh token (or with null) the stored one stays; a failing sync is not reported.
  sync_throws_ = true;
  json::Json t2 = server_->tokens("someone@example.com");
  a = call(router_, "POST", "/api/auth/token",
           json::Json{{"token", t2["access"]}, {"refresh", nullptr}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(slurp(box_->token_file()),
            R"({"access":")" + t2["access"].get<std::string>() + R"(","refresh":")" + refresh + R"("})");
  EXPECT_EQ(synced_.size(), 2u);

  // The account check goes to /api/me with the token as given.
  auto me = server_->wait_for("GET", "/api/me", 3);
  EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer forged");
}

// The callback page asks whose a token is before it keeps a sign-in it did not start: the answer names
// the account and nothing is stored or synced.
TEST_F(AuthRoutesTest, IdentifyNamesTheAccountAndStoresNothing) {
  auto a = call(router_, "POST", "/api/auth/identify", R"({"token":" "})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"empty token","ok":false})");
  a = call(router_, "POST", "/api/auth/identify", R"({"token":"forged"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"token rejected by account","ok":false})");

  json::Json t = server_->tokens("someone@example.com");
  a = call(router_, "POST", "/api/auth/identify", json::Json{{"token", t["access"]}, {"refresh", t["refresh"]}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"email":"someone@example.com","ok":true})");
  EXPECT_FALSE(fs::exists(box_->token_file()));
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(call(router_, "GET", "/api/auth/status").body, R"({"email":null,"logged_in":false})");
  EXPECT_EQ(call(router_, "POST", "/api/auth/identify", R"({"refresh":"r"})").status, 422);
}

TEST_F(AuthRoutesTest, TokenBodiesTheFrameworkRefuses) {
  struct Case {
    std::string body, content_type;
    int status;
  };
  const Case cases[] = {
      {R"({"token":"x"})", "text/plain", 415},
      {"{", "application/json", 400},
      {R"({"refresh":"r"})", "application/json", 422},
      {R"({"token":5})", "application/json", 422},
      {R"({"token":"x","refresh":7})", "application/json", 422},
      {R"(["token"])", "application/json", 422},
  };
  for (const auto& c : cases) {
    auto a = call(router_, "POST", "/api/auth/token", c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << c.body;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AuthRoutesTest, StatusAndLogout) {
  auto a = call(router_, "GET", "/api/auth/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"email":null,"logged_in":false})");

  sign_in("someone@example.com");
  a = call(router_, "GET", "/api/auth/status");
  EXPECT_EQ(a.body, R"({"email":"someone@example.com","logged_in":true})");

  a = call(router_, "POST", "/api/auth/logout");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(box_->token_file()));
  a = call(router_, "POST", "/api/auth/logout");
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_EQ(call(router_, "GET", "/api/auth/status").body, R"({"email":null,"logged_in":false})");
}

// The whole browser flow: the address from the daemon, the account's sign-in page sending the browser
// back with the tokens in the hash, the callback page handing them to the daemon.
TEST_F(AuthRoutesTest, BrowserSignInEndToEnd) {
  const std::string state = "q1w2e3r4t5y6u7i8o9p0aA";
  auto a = call(router_, "GET", "/api/auth/login-url?origin=http%3A%2F%2Flocalhost%3A50106&state=" + state);
  const std::string url = a.json["url"];
  const std::string prefix = server_->url();
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  // The browser opens the page; the fake signs this account in at once and redirects.
  auto page = pexa::testing::request(server_->port(), "GET",
                                     url.substr(prefix.size()) + "&email=someone%40example.com");
  ASSERT_EQ(page.status, 302);
  const std::string location = page.header("Location");
  const std::string callback = "http://localhost:50106/auth/pexa-callback#t=";
  ASSERT_EQ(location.rfind(callback, 0), 0u) << location;
  std::string hash = location.substr(callback.size());
  // The state comes back last, which ties the tokens to the sign-in the front end started.
  const std::string back = "&state=" + state;
  ASSERT_GT(hash.size(), back.size());
  EXPECT_EQ(hash.substr(hash.size() - back.size()), back) << hash;
  hash.resize(hash.size() - back.size());
  std::size_t amp = hash.find("&r=");
  ASSERT_NE(amp, std::string::npos);
  auto token = http::percent_decode(hash.substr(0, amp));
  auto refresh = http::percent_decode(hash.substr(amp + 3));
  ASSERT_TRUE(token && refresh);

  // The callback page posts them to the daemon.
  a = call(router_, "POST", "/api/auth/token", json::Json{{"token", *token}, {"refresh", *refresh}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["email"], "someone@example.com");
  EXPECT_EQ(call(router_, "GET", "/api/auth/status").body,
            R"({"email":"someone@example.com","logged_in":true})");
  EXPECT_EQ(synced_.size(), 1u);
}

}  // namespace
}  // namespace pexa::market
