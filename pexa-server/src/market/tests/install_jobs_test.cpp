// Install jobs against the fake account server: a real signed package downloaded, installed, warmed up
// and run, with its progress followed through the job route.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "market/install_routes.hpp"
#include "market/library.hpp"
#include "market/testing/market_packages.hpp"
#include "market/testing/route_support.hpp"
#include "mcp/catalog.hpp"
#include "mcp/dispatch.hpp"
#include "packages/versions.hpp"

namespace pexa::market {
namespace {

using pexa::testing::call;
using pexa::testing::FakeAccountServer;
using pexa::testing::MarketSandbox;
using pexa::testing::PackageSpec;
using pexa::testing::RouteAnswer;
using pexa::testing::write_file;

class InstallJobsTest : public pexa::testing::MarketSuite {
 protected:
  void SetUp() override {
    if (!pexa::packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    MarketSuite::SetUp();
    if (HasFatalFailure()) return;
    state_ = std::make_shared<InstallState>(box_->root);
    router_ = install_router(state_);
    sign_in();
  }
  void TearDown() override {
    // Jobs run on the blocking pool: let each one end before its folders go.
    if (state_)
      for (const auto& [id, job] : state_->jobs) wait_end(id);
    MarketSuite::TearDown();
  }

  fs::path serve(const PackageSpec& spec) { return pexa::testing::serve_qac(*server_, work_.path(), spec); }
  RouteAnswer start(const std::string& id) { return call(router_, "POST", "/api/install/jobs/" + id); }
  RouteAnswer status(const std::string& id) { return call(router_, "GET", "/api/install/jobs/" + id); }
  RouteAnswer cancel(const std::string& id) {
    return call(router_, "POST", "/api/install/jobs/" + id + "/cancel");
  }

  // Asks the job route until `done` holds for the snapshot (a minute at most); answers that snapshot.
  json::Json wait_until(const std::string& id, const std::function<bool(const json::Json&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    json::Json s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = status(id).json;
      if (done(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " never reached the state; last: " << s;
    return s;
  }
  json::Json wait_end(const std::string& id) {
    return wait_until(id, [](const json::Json& s) {
      return s["phase"] == "done" || s["phase"] == "error" || s["phase"] == "cancelled";
    });
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box_->data / "downloads", ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  pexa::testing::TempDir work_{"pexa-jobs-work"};
  std::shared_ptr<InstallState> state_;
  http::Router router_;
};

// The whole way: a throttled 20 MB download followed through the job route, the install, the warm-up
// of the package's two node containers, and the installed canvas run.
TEST_F(InstallJobsTest, DownloadInstallWarmUpAndRun) {
  const fs::path qac = serve(PackageSpec("big").filler(20 * 1024 * 1024));
  const std::uint64_t size = fs::file_size(qac);
  const std::uint64_t pause = 5 * 1024 * 1024;
  server_->script({{"path", "/market/download/big"},
                   {"rateBytesPerSec", 40 * 1024 * 1024},
                   {"pauseAfterBytes", pause},
                   {"gate", "big"},
                   {"times", 1}});

  auto a = start("big");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.body, R"({"bytes":0,"current_node":null,"error":null,"phase":"downloading","qac_id":null,)"
                    R"("total":null,"warm_completed":0,"warm_total":0})");
  // Half way, held by the server: the job reports what it received of the announced length.
  json::Json mid = wait_until("big", [&](const json::Json& s) { return s["bytes"] == pause; });
  EXPECT_EQ(mid["phase"], "downloading");
  EXPECT_EQ(mid["total"], size);
  // A second job for the product is refused while this one runs.
  a = start("big");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"install job already active","phase":"downloading"})");
  server_->open_gate("big");

  json::Json end = wait_end("big");
  EXPECT_EQ(end, json::Json({{"bytes", size},
                             {"current_node", nullptr},
                             {"error", nullptr},
                             {"phase", "done"},
                             {"qac_id", "big"},
                             {"total", size},
                             {"warm_completed", 2},
                             {"warm_total", 2}}));
  EXPECT_TRUE(package_intact(box_->root / "big"));
  EXPECT_EQ(downloads(), std::vector<std::string>{"big.qac"});

  // The installed package runs.
  auto runs = mcp::dispatch(mcp::McpCatalog{box_->root}, "run_canvas",
                            {{"qac_id", "big"}, {"canvas", "default"}, {"message", "мир"}});
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_NE(runs->dump().find("Ответ: Привет, мир"), std::string::npos) << runs->dump();
}

TEST_F(InstallJobsTest, CancelWhileDownloading) {
  serve(PackageSpec("held").filler(1024 * 1024));
  server_->script(
      {{"path", "/market/download/held"}, {"pauseAfterBytes", 65536}, {"gate", "held"}, {"times", 1}});
  ASSERT_EQ(start("held").status, 202);
  wait_until("held", [](const json::Json& s) { return s["bytes"] == 65536; });
  auto a = cancel("held");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(a.json["phase"], "downloading");
  server_->open_gate("held");
  json::Json end = wait_end("held");
  EXPECT_EQ(end["phase"], "cancelled");
  EXPECT_EQ(end["error"], nullptr);
  EXPECT_TRUE(downloads().empty()) << "no archive and no temporary file";
  EXPECT_FALSE(fs::exists(box_->root / "held"));

  a = cancel("held");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"job not cancellable in phase","phase":"cancelled"})");
  // A finished job is replaced by a new one.
  EXPECT_EQ(start("held").status, 202);
  EXPECT_EQ(wait_end("held")["phase"], "done");
}

// Held before its first container compiles, the job shows the warm-up under way; it can be neither
// cancelled nor started again until it ends.
TEST_F(InstallJobsTest, WarmingIsReportedAndNotCancellable) {
  serve(PackageSpec("warm"));
  struct Hold {
    std::promise<void> reached, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> let_go{false};
    void release_once() {
      if (!let_go.exchange(true)) release.set_value();
    }
  };
  auto hold = std::make_shared<Hold>();
  state_->before_compile = [hold](const fs::path&) {
    if (hold->calls++ == 0) {
      hold->reached.set_value();
      hold->released.wait();
    }
  };
  struct ReleaseAtEnd {  // so a failed expectation never leaves the job waiting
    std::shared_ptr<Hold> h;
    ~ReleaseAtEnd() { h->release_once(); }
  } release_at_end{hold};

  ASSERT_EQ(start("warm").status, 202);
  ASSERT_EQ(hold->reached.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  json::Json s = status("warm").json;
  EXPECT_EQ(s["phase"], "warming");
  EXPECT_EQ(s["qac_id"], "warm");
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["warm_total"], 2);
  EXPECT_EQ(s["warm_completed"], 0);
  ASSERT_TRUE(s["current_node"].is_string()) << s;
  EXPECT_TRUE(s["current_node"].get<std::string>().ends_with("/node.container.v1")) << s;

  auto a = cancel("warm");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"job not cancellable in phase","phase":"warming"})");
  a = start("warm");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"install job already active","phase":"warming"})");

  hold->release_once();
  json::Json end = wait_end("warm");
  EXPECT_EQ(end["phase"], "done");
  EXPECT_EQ(end["warm_completed"], 2);
  EXPECT_EQ(end["current_node"], nullptr);
  EXPECT_EQ(hold->calls.load(), 2);
}

TEST_F(InstallJobsTest, PackageWithoutNodesHasNothingToWarmUp) {
  serve(PackageSpec("docs-only").without_nodes());
  ASSERT_EQ(start("docs-only").status, 202);
  json::Json end = wait_end("docs-only");
  EXPECT_EQ(end["phase"], "done") << end;
  EXPECT_EQ(end["qac_id"], "docs-only");
  EXPECT_EQ(end["warm_total"], 0);
  EXPECT_EQ(end["warm_completed"], 0);
  EXPECT_EQ(end["current_node"], nullptr);
}

TEST_F(InstallJobsTest, WithoutContentLengthTheTotalStaysUnknown) {
  const fs::path qac = serve(PackageSpec("chunked").filler(512 * 1024));
  server_->script({{"path", "/market/download/chunked"},
                   {"noContentLength", true},
                   {"pauseAfterBytes", 131072},
                   {"gate", "chunked"},
                   {"times", 1}});
  ASSERT_EQ(start("chunked").status, 202);
  json::Json mid = wait_until("chunked", [](const json::Json& s) { return s["bytes"] == 131072; });
  EXPECT_EQ(mid["total"], nullptr);
  server_->open_gate("chunked");
  json::Json end = wait_end("chunked");
  EXPECT_EQ(end["phase"], "done");
  EXPECT_EQ(end["bytes"], fs::file_size(qac));
  EXPECT_EQ(end["total"], nullptr);
}

TEST_F(InstallJobsTest, FailuresEndInError) {
  // Not owned.
  ASSERT_EQ(start("paid-agent").status, 202);
  json::Json end = wait_end("paid-agent");
  EXPECT_EQ(end["phase"], "error");
  EXPECT_EQ(end["error"], "download: " + server_->url() + "/market/download/paid-agent: status code 403");

  // Not a package.
  server_->grant("junk");
  server_->file("junk", {{"text", "not a zip archive"}});
  ASSERT_EQ(start("junk").status, 202);
  end = wait_end("junk");
  EXPECT_EQ(end["phase"], "error");
  EXPECT_EQ(end["qac_id"], nullptr);
  EXPECT_FALSE(end["error"].get<std::string>().empty());

  // A container that verifies but does not compile: the warm-up stops there.
  serve(PackageSpec("broken").broken("not a component"));
  ASSERT_EQ(start("broken").status, 202);
  end = wait_end("broken");
  EXPECT_EQ(end["phase"], "error");
  EXPECT_EQ(end["qac_id"], "broken");
  EXPECT_EQ(end["warm_total"], 2);
  const std::string node = end["current_node"];
  EXPECT_TRUE(node.ends_with("/nodes/n_greet/node.container.v1")) << node;
  EXPECT_EQ(end["error"].get<std::string>().rfind(node + ": ", 0), 0u) << end["error"];
  EXPECT_LT(end["warm_completed"].get<int>(), 2);

  // An exception that escapes the job (here from the warm-up's seam) ends the job, not the process.
  serve(PackageSpec("throws"));
  state_->before_compile = [](const fs::path&) { throw std::runtime_error("No space left on device"); };
  ASSERT_EQ(start("throws").status, 202);
  end = wait_end("throws");
  EXPECT_EQ(end["phase"], "error");
  EXPECT_EQ(end["error"], "install job failed: No space left on device");
  EXPECT_EQ(end["current_node"], nullptr);
  state_->before_compile = [](const fs::path&) { throw 7; };
  ASSERT_EQ(start("throws").status, 202);
  EXPECT_EQ(wait_end("throws")["error"], "install job failed: unknown failure");
  state_->before_compile = nullptr;

  // Signed out.
  fs::remove(box_->token_file());
  ASSERT_EQ(start("big").status, 202);
  end = wait_end("big");
  EXPECT_EQ(end["error"], "not logged in");
}

TEST_F(InstallJobsTest, RouteRefusals) {
  for (const std::string target : {"/api/install/jobs/a..b", "/api/install/jobs/%20"}) {
    EXPECT_EQ(call(router_, "POST", target).body, R"({"error":"bad product id"})");
    EXPECT_EQ(call(router_, "GET", target).status, 400);
    EXPECT_EQ(call(router_, "POST", target + "/cancel").status, 400);
  }
  auto a = status("x");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"job not found"})");
  EXPECT_EQ(cancel("x").status, 404);
}

// Finished jobs stay readable, but only so many of them.
TEST_F(InstallJobsTest, FinishedJobsAreBounded) {
  state_->max_finished = 2;
  for (const char* id : {"f1", "f2", "f3", "f4"}) {
    ASSERT_EQ(start(id).status, 202);
    wait_end(id);
  }
  // Each start drops the oldest finished jobs beyond two: f4's start let f1 go, f5's start f2.
  ASSERT_EQ(start("f5").status, 202);
  wait_end("f5");
  EXPECT_EQ(status("f1").status, 404);
  EXPECT_EQ(status("f2").status, 404);
  EXPECT_EQ(status("f4").status, 200);
  EXPECT_EQ(status("f5").status, 200);
  std::lock_guard lock(state_->mu);
  EXPECT_LE(state_->jobs.size(), 3u);
}

}  // namespace
}  // namespace pexa::market
