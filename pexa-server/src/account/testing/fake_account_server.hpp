// The fake account and marketplace server (tests/fakes/account-server.cjs) as a child process of a
// C++ test, scripted through its control endpoint.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "account/http_fetch.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "process/process.hpp"

namespace pexa::testing {

class FakeAccountServer {
 public:
  FakeAccountServer() {
    process::Options o;
    o.program = "node";
    o.args = {std::string(PEXA_SOURCE_DIR) + "/tests/fakes/account-server.cjs"};
    o.out = process::Stream::pipe();
    o.contain = true;
    auto child = process::spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    if (auto line = first_line(child_.stdout_fd())) port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A control call (path after "/__control/"); the answer's JSON, null when it had none.
  json::Json control(const std::string& method, const std::string& path, const json::Json& body = nullptr) {
    account::FetchRequest req(method, url() + "/__control/" + path, std::chrono::seconds(90));
    if (!body.is_null()) req.json_body(body.dump());
    auto a = account::fetch_text(req);
    EXPECT_TRUE(a.ok()) << (a ? "" : a.error().message());
    if (!a || !a->body) return nullptr;
    EXPECT_LT(a->head.status, 400) << method << " " << path << ": " << *a->body;
    auto v = json::parse(*a->body);
    return v ? *v : json::Json();
  }

  void reset() { control("POST", "reset"); }
  void script(const json::Json& fault) { control("POST", "script", fault); }
  // {access, refresh} of a fresh sign-in.
  json::Json tokens(const std::string& email = "user@example.com") {
    return control("POST", "tokens", {{"email", email}});
  }
  void expire() { control("POST", "expire"); }
  void grant(const std::string& product, const std::string& email = "user@example.com") {
    control("POST", "grant", {{"email", email}, {"product_id", product}});
  }
  // `file` holds one of path, text, base64 or size (+ seed).
  void file(const std::string& product, json::Json file) {
    file["product_id"] = product;
    control("POST", "file", file);
  }
  void state(const json::Json& patch) { control("POST", "state", patch); }
  // Fresh tokens of `email` written into `token_file` as the account client stores them; answers them.
  json::Json sign_in(const std::filesystem::path& token_file, const std::string& email = "user@example.com") {
    json::Json t = tokens(email);
    write_file(token_file, json::Json{{"access", t["access"]}, {"refresh", t["refresh"]}}.dump());
    return t;
  }
  void open_gate(const std::string& name) { control("POST", "gate/" + name + "/open"); }
  json::Json requests() { return control("GET", "requests")["requests"]; }
  // Waits until `count` requests to `path` ("/x" or a prefix "/x/*") were seen; answers them.
  json::Json wait_for(const std::string& method, const std::string& path, int count = 1) {
    return control("GET", "wait?method=" + method + "&path=" + path + "&count=" + std::to_string(count) +
                              "&timeoutMs=60000")["requests"];
  }

 private:
  process::Child child_;
  std::uint16_t port_ = 0;
};

// Tests of one suite share one fake server, reset before each test. A fixture that overrides SetUp
// calls this one first and stops when it failed.
class FakeAccountSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeAccountServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "the fake account server did not start";
    server_->reset();
  }
  static inline FakeAccountServer* server_ = nullptr;
};

}  // namespace pexa::testing
