// The marketplace proxy and the package update check against the fake account and marketplace server.
#include "daemon/market_routes.hpp"

#include <gtest/gtest.h>

#include "daemon/ui_routes.hpp"
#include "market/testing/route_support.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::call;
using pexa::testing::FakeAccountServer;
using pexa::testing::MarketSandbox;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// Fixture that calls the routes in process: router_ answers each request directly, while box_
// holds the package files and environment and server_ plays both the account and the marketplace.
// A test changes what the server says through script, state or expire, makes a call, then reads
// server_->requests() to see what was really sent on.
class MarketRoutesTest : public pexa::testing::MarketSuite {
 protected:
  // An ASSERT that fails in the base SetUp only leaves that function, so the check for a fatal
  // failure keeps the router from being built on a half-made sandbox.
  void SetUp() override {
    MarketSuite::SetUp();
    if (HasFatalFailure()) return;
    router_ = ui_router(std::make_shared<const UiState>(make_ui_state(mcp::McpCatalog::from_env())));
  }
  // The returned status is the route's own, which stays 200 even for a refusal. The marketplace's
  // status, or the 400 of a refused path, is in the "code" field of the JSON body.
  pexa::testing::RouteAnswer proxy(const json::Json& body) {
    return call(router_, "POST", "/api/market/proxy", body.dump());
  }

  http::Router router_;
};

// Each request is sent through the proxy and checked twice: by the answer the caller gets and by
// what the server recorded. A refusal that still reached the server would fail even if its answer
// looked right.
TEST_F(MarketRoutesTest, ProxyAllowListAndRefusals) {
  sign_in();
  struct Case {
    json::Json request;
    int code;                      // the answer's "code"
    std::string body;              // the answer's "body" when refused, else ""
    std::string forwarded_method;  // "" when nothing may reach the server
  };
  const std::string invalid = "path contains invalid components", refused = "path not allowed";
  // A missing or non-string method counts as GET, and "get" is forwarded as "GET". Bad path
  // components are looked for before the method and path are matched: PUT on /market/products/../x
  // gives the "invalid components" text, while PUT on /market/products gives "path not allowed".
  // The encoded forms %2E%2E and %2e%2e are caught like a plain "..". The purchase row shows that
  // a 402 from the server comes back as the code, not as a refusal.
  const Case cases[] = {
      {{{"method", "get"}, {"path", "/api/me"}}, 200, "", "GET"},
      {{{"path", "/market/products"}}, 200, "", "GET"},
      {{{"method", 5}, {"path", "/market/entitlements"}}, 200, "", "GET"},
      {{{"path", "/market/favorites"}}, 200, "", "GET"},
      {{{"path", "/market/products/demo-agent"}}, 200, "", "GET"},
      {{{"method", "PUT"}, {"path", "/market/products"}}, 400, refused, ""},
      {{{"path", "/market/products/demo-agent/review"}}, 400, refused, ""},
      {{{"path", "/market/products/demo-agent/flag"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent/review"}, {"body", R"({"rating":4})"}},
       200,
       "",
       "POST"},
      {{{"method", "DELETE"}, {"path", "/market/products/demo-agent/review"}}, 200, "", "DELETE"},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent/flag"}, {"body", "{}"}}, 200, "", "POST"},
      {{{"method", "DELETE"}, {"path", "/market/products/demo-agent/flag"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent"}}, 400, refused, ""},
      // Writes reach a product's own review or flag only, not any path that holds "/review".
      {{{"method", "DELETE"}, {"path", "/market/products/demo-agent?next=/review"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent/delete?x=/flag"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent/reviews"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/products/demo-agent/x/review"}}, 400, refused, ""},
      {{{"method", "DELETE"}, {"path", "/market/products/reviewer/price"}}, 400, refused, ""},
      {{{"method", "DELETE"}, {"path", "/market/products/demo-agent/review/"}}, 400, refused, ""},
      {{{"path", "/market/Products"}}, 400, refused, ""},
      {{{"path", "/market/products/%2E%2E/x"}}, 400, invalid, ""},
      {{{"path", "/market/products/%2e%2e"}}, 400, invalid, ""},
      {{{"method", "PUT"}, {"path", "/market/products/../x"}}, 400, invalid, ""},
      {{{"path", "/market//products"}}, 400, invalid, ""},
      {{{"method", "POST"}, {"path", "/market/favorites"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/market/favorites/demo-agent"}, {"body", "{}"}}, 200, "", "POST"},
      {{{"method", "DELETE"}, {"path", "/market/favorites/demo-agent"}}, 200, "", "DELETE"},
      {{{"method", "POST"}, {"path", "/market/purchase"}, {"body", R"({"product_id":"paid-agent"})"}},
       402,
       "",
       "POST"},
      {{{"path", "/market/download/demo-agent"}}, 400, refused, ""},
      {{{"method", "POST"}, {"path", "/refresh"}}, 400, refused, ""},
      {{{"path", "/market/products/nothing"}}, 404, "", "GET"},
      {json::Json::array({1}), 400, refused, ""},
  };
  for (const auto& c : cases) {
    // Clears the recorded requests, so the count of one below belongs to this case alone. The
    // sign-in from before the loop has to outlast it, as later rows still expect 200.
    server_->reset();
    auto a = proxy(c.request);
    ASSERT_EQ(a.status, 200) << c.request;
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(a.json["code"], c.code) << c.request;
    // Compared on the raw text, because a parsed object would no longer show the key order. With a
    // start position of 0, rfind matches only at the beginning of the string.
    EXPECT_EQ(a.body.rfind(R"({"body":)", 0), 0u) << "keys in sorted order: " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.json["body"], c.body) << c.request;
    }
    auto seen = server_->requests();
    // An empty forwarded_method means the proxy must refuse by itself, with no traffic at all. The
    // array request also leaves the loop here, before the lines below look up "path" in it.
    if (c.forwarded_method.empty()) {
      EXPECT_TRUE(seen.empty()) << c.request;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.request;
    EXPECT_EQ(seen[0]["method"], c.forwarded_method);
    EXPECT_EQ(seen[0]["path"], c.request["path"]);
    // The body is forwarded as the exact string given. A new row that forwards a POST needs a
    // "body" key, since it is looked up here in a const object; GET and DELETE must go out with an
    // empty body.
    if (c.forwarded_method == "POST") {
      EXPECT_EQ(seen[0]["body"], c.request["body"]);
    } else {
      EXPECT_EQ(seen[0]["body"], "");
    }
  }
}

// Failures of the account client and error statuses of the server take the same shape, so a page
// has one place to look. Without a sign-in the answer is code 502 and the server is never asked.
TEST_F(MarketRoutesTest, ProxyPassesAnswersAndClientFailuresInside200) {
  auto a = proxy({{"path", "/market/products"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"body":"not logged in","code":502})");
  EXPECT_TRUE(server_->requests().empty());

  sign_in();
  a = proxy({{"path", "/api/me"}});
  EXPECT_EQ(a.json["code"], 200);
  // The "body" field is a string holding the server's JSON text, so it has to be parsed a second
  // time to reach the email.
  EXPECT_EQ(json::Json::parse(a.json["body"].get<std::string>())["email"], "user@example.com");

  server_->script({{"path", "/market/products"}, {"status", 404}, {"body", "gone"}, {"times", 1}});
  a = proxy({{"path", "/market/products"}});
  EXPECT_EQ(a.body, R"({"body":"gone","code":404})");

  // An expired token is refreshed once by the account client.
  server_->expire();
  a = proxy({{"path", "/market/entitlements"}});
  EXPECT_EQ(a.json["code"], 200);

  // Bodies that are not JSON are refused by the framework.
  EXPECT_EQ(call(router_, "POST", "/api/market/proxy", "{", "application/json").status, 400);
  // The text is valid JSON this time, so the 415 comes from the content type alone.
  EXPECT_EQ(call(router_, "POST", "/api/market/proxy", "{}", "text/plain").status, 415);
}

// Each row sets up one marketplace answer and compares the whole JSON result, so an extra or
// missing field fails as well as a wrong value.
TEST_F(MarketRoutesTest, UpdateCheckAnswers) {
  write_file(box_->root / "p" / "qac.json", R"({"id":"p","version":"1.0"})");
  write_file(box_->root / "my pkg" / "qac.json", R"({"id":"my pkg","version":"2"})");
  write_file(box_->root / "noversion" / "qac.json", R"({"id":"noversion"})");
  const std::string manifest_url = server_->url() + "/api/packages/p/manifest.json";
  struct Case {
    std::string id;       // as it goes into the route's path
    json::Json manifest;  // the marketplace's answer body, or a fault
    json::Json want;      // the expected answer
  };
  // Keeps the rows to one line of values in the order of the JSON keys. A failed check has an
  // error, a null latest and reachable false; a successful one has a null error.
  auto answer = [](json::Json current, json::Json error, json::Json latest, std::string id, bool reachable,
                   bool update, json::Json url) {
    return json::Json{{"current", current}, {"error", error},         {"latest", latest},
                      {"package_id", id},   {"reachable", reachable}, {"update_available", update},
                      {"url", url}};
  };
  // An update is reported only for a newer version: installed 1.0 against 1.1 or 1.10 gives true,
  // against 1.0 or 0.9 false. A package without a version has a null current and gets false
  // although the marketplace answered. A manifest that lacks its id, or has the number 2 as
  // version, counts as unreachable. The id "%20my%20pkg%20" is decoded and trimmed to "my pkg".
  const Case cases[] = {
      {"p",
       {{"id", "p"}, {"version", "1.1"}, {"source", "https://market.example/p"}},
       answer("1.0", nullptr, "1.1", "p", true, true, "https://market.example/p")},
      {"p", {{"id", "p"}, {"version", "1.0"}}, answer("1.0", nullptr, "1.0", "p", true, false, nullptr)},
      {"p", {{"id", "p"}, {"version", "0.9"}}, answer("1.0", nullptr, "0.9", "p", true, false, nullptr)},
      {"p",
       {{"id", "p"}, {"version", "1.10"}, {"source", nullptr}},
       answer("1.0", nullptr, "1.10", "p", true, true, nullptr)},
      {"p",
       {{"fault", {{"status", 404}}}},
       answer("1.0", manifest_url + ": status code 404", nullptr, "p", false, false, nullptr)},
      {"p",
       {{"version", "2"}},
       answer("1.0", "Failed to parse manifest: missing field `id`", nullptr, "p", false, false, nullptr)},
      {"p",
       {{"id", "p"}, {"version", 2}},
       answer("1.0", "Failed to parse manifest: invalid type: integer `2` for `version`, expected a string",
              nullptr, "p", false, false, nullptr)},
      {"%20my%20pkg%20",
       {{"id", "my pkg"}, {"version", "3"}},
       answer("2", nullptr, "3", "my pkg", true, true, nullptr)},
      {"noversion",
       {{"id", "noversion"}, {"version", "1"}},
       answer(nullptr, nullptr, "1", "noversion", true, false, nullptr)},
  };
  for (const auto& c : cases) {
    server_->reset();
    // "fault" is a marker of this table, not a manifest field: its contents become a scripted
    // answer for any package path.
    if (c.manifest.contains("fault")) {
      json::Json f = c.manifest["fault"];
      f["path"] = "/api/packages/*";
      server_->script(f);
    } else {
      // The manifest is stored under the expected package_id, since c.id is still in its encoded
      // form with the outer spaces.
      std::string id = c.want["package_id"];
      server_->state({{"manifests", {{id, c.manifest}}}});
    }
    auto a = call(router_, "GET", "/api/ui/qacs/" + c.id + "/update/check");
    EXPECT_EQ(a.status, 200) << c.id;
    EXPECT_EQ(a.json, c.want) << c.id;
  }
  // The id goes into the address as one encoded segment.
  EXPECT_EQ(server_->requests()[0]["path"], "/api/packages/noversion/manifest.json");
  // Without this reset, index 0 would still be the request for "noversion".
  server_->reset();
  call(router_, "GET", "/api/ui/qacs/my%20pkg/update/check");
  EXPECT_EQ(server_->requests()[0]["path"], "/api/packages/my%20pkg/manifest.json");

  // A manifest that is not JSON.
  server_->script({{"path", "/api/packages/p/manifest.json"}, {"status", 200}, {"body", "<html>"}});
  auto a = call(router_, "GET", "/api/ui/qacs/p/update/check");
  EXPECT_EQ(a.json["reachable"], false);
  // Only the prefix is fixed, which leaves the wording of the JSON parser's own message free to
  // change.
  EXPECT_EQ(a.json["error"].get<std::string>().rfind("Failed to parse manifest: ", 0), 0u) << a.body;
}

TEST_F(MarketRoutesTest, UpdateCheckRefusesBadIdsWithoutAsking) {
  // The slash and backslash are sent encoded so that the id stays one segment of the route's path
  // and the check sees them after decoding. "%20" is blank once trimmed, and 129 characters is one
  // over the limit.
  for (const std::string& id :
       std::vector<std::string>{"a..b", "a%2Fb", "a%5Cb", "%20", std::string(129, 'x')}) {
    auto a = call(router_, "GET", "/api/ui/qacs/" + id + "/update/check");
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.body, "bad qac_id") << id;
  }
  // This has to come before the next call, whose id is accepted and may reach the server. At 128
  // characters the id passes, and the status is 200 though no such package was written.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(call(router_, "GET", "/api/ui/qacs/" + std::string(128, 'x') + "/update/check").status, 200);
}

TEST_F(MarketRoutesTest, UpdateCheckWithTheMarketplaceUnreachable) {
  write_file(box_->root / "p" / "qac.json", R"({"id":"p","version":"1.0"})");
  // The router was built in SetUp with the fake server's address, so this works only because the
  // route takes the marketplace base at the time of the request. The installed version must still
  // be reported, as it comes from the local qac.json.
  box_->env.set("PEXA_MARKET_BASE", "http://127.0.0.1:1");
  auto a = call(router_, "GET", "/api/ui/qacs/p/update/check");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["reachable"], false);
  EXPECT_EQ(a.json["current"], "1.0");
  EXPECT_EQ(a.json["error"].get<std::string>().rfind("http://127.0.0.1:1/api/packages/p/manifest.json: ", 0),
            0u)
      << a.body;
}

}  // namespace
}  // namespace pexa::daemon
