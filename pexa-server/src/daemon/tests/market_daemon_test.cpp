// The marketplace and account routes through the real daemon, against the fake account server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "../../http/tests/raw_client.hpp"
#include "account/testing/fake_account_server.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "market/testing/market_packages.hpp"
#include "pexa/build_config.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::FakeAccountServer;
using pexa::testing::PackageSpec;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
namespace fs = std::filesystem;

class MarketDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pexa::packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    ASSERT_TRUE(server_.running());
    pexa::testing::write_file(box_.data / "config.json", R"({"port":0})");
    auto env = box_.env();
    env["PEXA_ACCOUNT_BASE"] = server_.url();
    env["PEXA_MARKET_BASE"] = server_.url();
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto port = daemon_->wait_listening();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  pexa::testing::Answer send(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& extra = "") {
    std::string headers = extra;
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return pexa::testing::request(port_, method, target, headers, body);
  }
  json::Json json_of(const pexa::testing::Answer& a) {
    auto v = json::parse(a.body());
    return v ? *v : json::Json();
  }

  FakeAccountServer server_;
  Sandbox box_;
  pexa::testing::TempDir work_{"pexa-market-daemon"};
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

// Sign in through the browser routes (the library sync installs what the account owns), install a
// product as a job, run it, check it for updates and reach the marketplace through the proxy.
TEST_F(MarketDaemonTest, SignInSyncInstallJobAndRun) {
  pexa::testing::serve_qac(server_, work_.path(), PackageSpec("owned"));
  pexa::testing::serve_qac(server_, work_.path(), PackageSpec("later"));
  // The account owns only "owned" at sign-in.
  server_.script({{"path", "/market/entitlements"},
                  {"status", 200},
                  {"body", R"({"entitlements":[{"product_id":"owned"}],"balanceMinor":0})"},
                  {"times", 1}});

  EXPECT_EQ(send("GET", "/api/auth/status").body(), R"({"email":null,"logged_in":false})");
  server_.state({{"manifests", {{"later", {{"id", "later"}, {"version", "1.0.1"}}}}}});
  json::Json t = server_.tokens("user@example.com");
  auto a =
      send("POST", "/api/auth/token", json::Json{{"token", t["access"]}, {"refresh", t["refresh"]}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body(), R"({"email":"user@example.com","ok":true})");
  struct stat st {};
  ASSERT_EQ(::stat((box_.data / "account-token.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(box_.desk / "owned" / "qac.json")) << "the sync installed the owned product";
  EXPECT_EQ(send("GET", "/api/auth/status").body(), R"({"email":"user@example.com","logged_in":true})");

  // An install job for the other product, followed to its end.
  a = send("POST", "/api/install/jobs/later");
  EXPECT_EQ(a.status, 202);
  json::Json s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    s = json_of(send("GET", "/api/install/jobs/later"));
    if (s["phase"] != "downloading" && s["phase"] != "installing" && s["phase"] != "warming") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s["phase"], "done") << s;
  EXPECT_EQ(s["warm_completed"], 2);

  a = send("POST", "/api/tool/run_canvas", R"({"qac_id":"later","canvas":"default","message":"мир"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body().find("Ответ: Привет, мир"), std::string::npos) << a.body();

  a = send("GET", "/api/ui/qacs/later/update/check");
  EXPECT_EQ(json_of(a)["reachable"], true) << a.body();
  EXPECT_EQ(json_of(a)["current"], "1.0.0");
  EXPECT_EQ(json_of(a)["update_available"], true);

  a = send("POST", "/api/market/proxy", R"({"path":"/market/products"})");
  EXPECT_EQ(json_of(a)["code"], 200);

  a = send("POST", "/api/auth/logout");
  EXPECT_EQ(a.body(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(box_.data / "account-token.json"));
}

// A web page of another origin cannot make the daemon sign in, install, sync or forward anything.
TEST_F(MarketDaemonTest, ForeignOriginsAreRefusedOnStateChangingRoutes) {
  server_.reset();
  const std::string foreign = "Origin: https://attacker.example\r\n";
  const std::pair<const char*, const char*> routes[] = {
      {"/api/auth/token", R"({"token":"x"})"},
      {"/api/auth/logout", ""},
      {"/api/install/p", ""},
      {"/api/install/sync", ""},
      {"/api/install/decide", R"({"id":"p","source":"p","choice":"restore"})"},
      {"/api/install/jobs/p", ""},
      {"/api/install/jobs/p/cancel", ""},
      {"/api/market/proxy", R"({"path":"/market/products"})"},
  };
  for (const auto& [target, body] : routes) {
    auto a = send("POST", target, body, foreign);
    EXPECT_EQ(a.status, 403) << target;
    // The daemon's own page may.
    auto own = send("POST", target, body, "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
    EXPECT_NE(own.status, 403) << target;
  }
  std::size_t refused_reached = 0;
  for (const auto& r : server_.requests())
    refused_reached += r["path"] == "/api/me" && r["headers"]["authorization"] == "Bearer x";
  EXPECT_EQ(refused_reached, 1u) << "only the daemon's own page's token reached the account";
}

// Pages of the maker's web origins install products by id only, and only signed ones. A file on this
// machine is refused to them before its path is looked at (one answer whatever it names), and an
// unsigned product is refused by every install route with unsigned installs allowed, which the user's
// own requests keep; a job's paths are named to them within the catalog.
TEST_F(MarketDaemonTest, MakerPagesInstallNoFileAndNothingUnsigned) {
  json::Json t = server_.tokens("user@example.com");
  ASSERT_EQ(send("POST", "/api/auth/token", json::Json{{"token", t["access"]}, {"refresh", t["refresh"]}}.dump()).status,
            200);
  pexa::testing::write_file(box_.data / "settings.json", R"({"allow_unsigned_qac": true})");
  pexa::testing::serve_qac(server_, work_.path(), PackageSpec("loose").signed_by_another_key());
  pexa::testing::serve_qac(server_, work_.path(), PackageSpec("broken").broken("not a component"));
  const fs::path local = pexa::testing::make_qac(work_.path(), PackageSpec("local"));
  const std::string rejected = "integrity: установка отклонена: integrity: подпись автора недействительна";
  auto follow_job = [&](const std::string& id, const std::string& headers) {
    EXPECT_EQ(send("POST", "/api/install/jobs/" + id, "", headers).status, 202);
    json::Json s;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < end;) {
      s = json_of(send("GET", "/api/install/jobs/" + id, "", headers));
      if (s["phase"] != "downloading" && s["phase"] != "installing" && s["phase"] != "warming") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
  };

  for (const char* origin : {build::kMarketplaceOrigin, build::kAccountOrigin, build::kWebOrigin}) {
    const std::string maker = std::string("Origin: ") + origin + "\r\n";
    for (const fs::path& file : {local, work_.path() / "missing.qac", fs::path("/etc/passwd")}) {
      for (const char* choice : {"restore", "update", "copy"}) {
        auto a = send("POST", "/api/install/decide",
                      json::Json{{"id", "local"}, {"source", "file:" + file.string()}, {"choice", choice}}.dump(), maker);
        EXPECT_EQ(a.status, 403) << origin << " " << file << " " << choice;
        EXPECT_EQ(a.body(), R"({"error":"forbidden origin"})") << origin << " " << file << " " << choice;
      }
    }
    auto a = send("POST", "/api/install/loose", "", maker);
    EXPECT_EQ(a.status, 500) << origin;
    EXPECT_EQ(json_of(a)["error"], rejected) << origin;
    a = send("POST", "/api/install/decide", R"({"id":"loose","source":"loose","choice":"restore"})", maker);
    EXPECT_EQ(a.status, 500) << origin;
    EXPECT_EQ(json_of(a)["error"], rejected) << origin;
    a = send("POST", "/api/install/sync", "", maker);
    EXPECT_EQ(json_of(a)["errors"], json::Json::array({"loose: " + rejected})) << origin << " " << a.body();
  }
  const std::string market = std::string("Origin: ") + build::kMarketplaceOrigin + "\r\n";
  json::Json job = follow_job("loose", market);
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["error"], rejected);
  EXPECT_FALSE(fs::exists(box_.desk / "local"));
  EXPECT_FALSE(fs::exists(box_.desk / "loose"));
  EXPECT_FALSE(fs::exists(box_.desk / "local-copy"));
  // A warm-up failure names the container within the catalog, not where the catalog lies.
  job = follow_job("broken", market);
  EXPECT_EQ(job["phase"], "error");
  EXPECT_EQ(job["current_node"], "broken/nodes/n_greet/node.container.v1") << job;
  EXPECT_EQ(job["error"].get<std::string>().rfind("broken/nodes/n_greet/node.container.v1: ", 0), 0u) << job;
  EXPECT_EQ(json_of(send("GET", "/api/install/jobs/broken"))["current_node"],
            (box_.desk / "broken/nodes/n_greet/node.container.v1").string());

  // Requests without an Origin, and the daemon's own page, install files and allowed unsigned packages.
  auto a = send("POST", "/api/install/decide",
                json::Json{{"id", "local"}, {"source", "file:" + local.string()}, {"choice", "restore"}}.dump());
  EXPECT_EQ(a.status, 200) << a.body();
  a = send("POST", "/api/install/decide",
           json::Json{{"id", "local"}, {"source", "file:" + local.string()}, {"choice", "copy"}}.dump(),
           "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n");
  EXPECT_EQ(json_of(a)["qac_id"], "local-copy") << a.body();
  a = send("POST", "/api/install/loose");
  EXPECT_EQ(a.status, 200) << a.body();
  EXPECT_EQ(slurp(box_.desk / "loose/.update.log").rfind("UNSIGNED: ", 0), 0u);
}

// Writes through the marketplace proxy reach a product's own review or flag, never the product or
// another path of it that merely holds "/review" or "/flag".
TEST_F(MarketDaemonTest, TheProxyWritesOnlyToAProductsOwnReviewOrFlag) {
  json::Json t = server_.tokens("user@example.com");
  ASSERT_EQ(send("POST", "/api/auth/token", json::Json{{"token", t["access"]}}.dump()).status, 200);
  server_.reset();
  const std::pair<const char*, const char*> refused[] = {
      {"DELETE", "/market/products/demo-agent?next=/review"},
      {"DELETE", "/market/products/demo-agent/review/../price"},
      {"POST", "/market/products/demo-agent/publish?x=/flag"},
      {"POST", "/market/products/demo-agent/owner/review"},
  };
  for (const auto& [method, path] : refused) {
    auto a = send("POST", "/api/market/proxy", json::Json{{"method", method}, {"path", path}}.dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json_of(a)["code"], 400) << method << " " << path << ": " << a.body();
  }
  EXPECT_TRUE(server_.requests().empty()) << server_.requests().dump();
  auto own = send("POST", "/api/market/proxy",
                  json::Json{{"method", "DELETE"}, {"path", "/market/products/demo-agent/review"}}.dump());
  EXPECT_NE(json_of(own)["code"], 400) << own.body();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0]["path"], "/market/products/demo-agent/review");
}

}  // namespace
}  // namespace pexa::daemon
