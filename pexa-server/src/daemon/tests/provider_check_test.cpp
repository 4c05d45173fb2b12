// The editor's provider check against a local stand-in for a model provider (the scriptable fake
// server): a provider that never answers, one that answers too much, one that breaks off, and one
// that redirects to an address whose words read like a time-out.
#include "daemon/provider_check.hpp"

#include <gtest/gtest.h>

#include "market/testing/route_support.hpp"

namespace pexa::daemon {
namespace {

class ProviderCheckTest : public pexa::testing::FakeAccountSuite {
 protected:
  // The check of the OpenAI-compatible provider at the fake. Only the provider that never answers is
  // given a short time; the others answer at once, however busy the machine.
  ProviderCheck check(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return check_provider(server_->url(), "sk-test", "openai", timeout);
  }
  std::string models() const { return server_->url() + "/models"; }
};

TEST_F(ProviderCheckTest, TimeOutAndSizeLimitAreToldByTheFailureNotItsWords) {
  // Held until the time-out: the gate is never opened.
  server_->script({{"path", "/models"}, {"gate", "never"}});
  ProviderCheck c = check(std::chrono::seconds(1));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "no answer from " + models() + " within 1 s");

  server_->reset();
  server_->script(
      {{"path", "/models"}, {"status", 200}, {"body", std::string(kProviderAnswerLimit + 1, ' ')}});
  c = check();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "the provider's answer is larger than 1 MiB");

  server_->reset();
  server_->script({{"path", "/models"}, {"status", 200}, {"body", R"({"data": []})"}, {"truncate", 4}});
  c = check();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error.rfind("the provider's answer broke off: " + models() + ": ", 0), 0u) << c.error;

  // A redirect to an address that the HTTP client refuses at once leaves the provider unreachable,
  // even when the address reads like a time-out: the route answers so without waiting.
  server_->reset();
  const std::string odd = server_->url() + "/timed out";
  server_->script({{"path", "/models"}, {"redirect", odd}});
  http::Request req =
      pexa::testing::make_request("POST", "/api/pro/provider-llm/test",
                                  json::Json{{"baseUrl", server_->url()}, {"provider", "openai"}}.dump());
  http::Response res = provider_test_route(req);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(json::Json::parse(res.body()),
            json::Json({{"error", "cannot reach the provider: " + odd +
                                      ": URL using bad/illegal format or missing URL"},
                        {"models", json::Json::array()},
                        {"ok", false}}));
}

}  // namespace
}  // namespace pexa::daemon
