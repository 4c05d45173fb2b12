/*
 * Checks the life of the MCP token and its use as a condition for reaching a route. The first test
 * passes in a failing random source to show that no token file is left behind and that a later
 * call can still succeed. The second puts a known token on disk and sends requests through a
 * router whose head check compares the Authorization header with it. Both point PEXA_APP_DATA at a
 * temporary directory first, because the token file is kept there.
 */
#include "daemon/mcp_token.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../../http/tests/layer_trace.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/temp_dir.hpp"
#include "market/testing/route_support.hpp"

namespace pexa::daemon {
namespace {

pexa::Status no_random(unsigned char*, std::size_t) {
  return err("no random source: Function not implemented");
}

TEST(McpToken, ARandomSourceThatFailsGivesNoTokenAndTheNextCallTriesAgain) {
  pexa::testing::TempDir data("pexa-token");
  pexa::testing::ScopedEnv env;
  env.set("PEXA_APP_DATA", data.path().string());
  // With a failing source, success means that a token already exists, and then the failure can't
  // be produced. Otherwise this call has failed once, and the next one shows that the error
  // repeats.
  if (ensure_mcp_token(no_random)) GTEST_SKIP() << "a token was made earlier in this process";
  auto failed = ensure_mcp_token(no_random);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no random source: Function not implemented");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "mcp_token"));
  // The next call makes one and keeps it; then no random bytes are needed any more.
  auto made = ensure_mcp_token();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 40u);
  EXPECT_EQ(read_mcp_token(), *made);
  EXPECT_EQ(ensure_mcp_token(no_random).value(), *made);
}

TEST(McpToken, RequiredTokenRefusesBeforeTheHandlerThroughTheRoutesLayers) {
  pexa::testing::TempDir data("pexa-router");
  pexa::testing::ScopedEnv env;
  env.set("PEXA_APP_DATA", data.path().string());
  // The file ends in a newline that the accepted header below does not carry, so it must not count
  // as part of the token.
  pexa::testing::write_file(data.path() / "mcp_token", "0123456789abcdef0123456789abcdef01234567\n");
  int handled = 0;
  http::Router r;
  r.route(
      "POST", "/token",
      [&handled](http::Request&) {
        ++handled;
        return http::text(http::Status::ok, "ran");
      },
      {.head_check = require_mcp_token});
  // The layer added last is the outermost, so a response collects "inner," before "outer,". A
  // refusal by the head check passes through both as well.
  r.layer(pexa::testing::tag_layer("inner"));
  r.layer(pexa::testing::tag_layer("outer"));

  const std::string token = "Bearer 0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string authorization;  // "": no Authorization header
    int status;
    const char* outcome;  // body and the layers it went through
    bool runs;
  } cases[] = {
      {"", 401, R"({"code":-32001,"message":"Missing or invalid MCP token"}:inner,outer,)", false},
      {"bearer 0123456789abcdef0123456789abcdef01234567", 401, nullptr, false},
      {token, 200, "ran:inner,outer,", true},
  };
  for (const auto& c : cases) {
    http::Request req = pexa::testing::make_request("POST", "/token", "{}");
    if (!c.authorization.empty()) req.msg.set("Authorization", c.authorization);
    int before = handled;
    http::Response res = r.handle(req);
    EXPECT_EQ(res.result_int(), c.status) << c.authorization;
    // A null outcome leaves the body unchecked. That row shows that the scheme is matched by case:
    // "bearer" with the right token is still a 401.
    if (c.outcome) {
      EXPECT_EQ(pexa::testing::body_and_layers(res), c.outcome) << c.authorization;
    }
    EXPECT_EQ(handled - before, c.runs ? 1 : 0) << c.authorization;
  }
}

}  // namespace
}  // namespace pexa::daemon
