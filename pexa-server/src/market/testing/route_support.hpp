// In-process requests to the daemon's marketplace and account routes, with the environment pointed
// at a fake account server and a scratch data folder.
#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/testing/fake_account_server.hpp"
#include "common/json.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/temp_dir.hpp"
#include "http/router.hpp"
#include "packages/installer.hpp"

namespace pexa::testing {

// A data folder (PEXA_APP_DATA), catalog root (QUORVANE_DESK_HOME) and HOME of one test, and the
// account and marketplace bases pointed at `server`.
struct MarketSandbox {
  TempDir tmp{"pexa-market"};
  ScopedEnv env;
  std::filesystem::path data, root, home;
  explicit MarketSandbox(const FakeAccountServer& server) {
    data = tmp.path() / "data";
    root = tmp.path() / "canvases";
    home = tmp.path() / "home";
    std::filesystem::create_directories(home);
    env.set("PEXA_APP_DATA", data.string());
    env.set("QUORVANE_DESK_HOME", root.string());
    env.set("HOME", home.string());
    env.set("PEXA_ACCOUNT_BASE", server.url());
    env.set("PEXA_MARKET_BASE", server.url());
    env.unset("PEXA_PRODUCT");
  }
  std::filesystem::path token_file() const { return data / "account-token.json"; }
};

// A suite of route tests: the shared fake server and a fresh sandbox pointed at it for each test.
class MarketSuite : public FakeAccountSuite {
 protected:
  void SetUp() override {
    FakeAccountSuite::SetUp();
    if (HasFatalFailure()) return;
    box_ = std::make_unique<MarketSandbox>(*server_);
  }
  // An install leaves its warm-up running: it reads the environment and writes into the sandbox, so it
  // ends before they are put back and removed (and before the process exits under it).
  void TearDown() override { packages::wait_for_warm_ups(); }
  json::Json sign_in(const std::string& email = "user@example.com") {
    return server_->sign_in(box_->token_file(), email);
  }

  std::unique_ptr<MarketSandbox> box_;
};

inline http::Request make_request(const std::string& method, const std::string& target, std::string body = "",
                                  std::string content_type = "application/json") {
  http::Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  if (!body.empty() && !content_type.empty()) r.msg.set(http::bhttp::field::content_type, content_type);
  r.msg.body() = std::move(body);
  return r;
}

// The answer of `router` and its body as JSON (null when it is not JSON).
struct RouteAnswer {
  int status = 0;
  std::string body;
  json::Json json;
};

inline RouteAnswer call(const http::Router& router, const std::string& method, const std::string& target,
                        std::string body = "", std::string content_type = "application/json") {
  http::Request req = make_request(method, target, std::move(body), std::move(content_type));
  http::Response res = router.handle(req);
  RouteAnswer a{static_cast<int>(res.result_int()), res.body(), nullptr};
  if (auto v = json::parse(a.body)) a.json = *v;
  return a;
}

// `unit` `n` times: a name of two-byte characters ("é", "%C3%A9" in a path) counts twice its length
// against the segment rule's 128 bytes.
inline std::string repeated(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace pexa::testing
