// The account client against the fake account server over real sockets.
#include "account/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "account/testing/fake_account_server.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::account {
namespace {

using pexa::testing::FakeAccountServer;
using pexa::testing::slurp;

// The fake server is shared by the suite, while the temporary folder, the client and the captured
// log are new for each test, because gtest builds a fixture object per test. A test can therefore
// leave tokens and downloads behind without touching the next one.
class AccountClientTest : public pexa::testing::FakeAccountSuite {
 protected:
  void SetUp() override {
    FakeAccountSuite::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // set-up would go on with port 0 in the address.
    if (HasFatalFailure()) return;
    base_ = server_->url();
    client_ = std::make_unique<Client>(config());
  }

  // The callbacks capture the fixture, so a client built from this must not outlive it. `base_` is
  // read at each call, which lets a test point the client at another address after set-up.
  ClientConfig config() {
    return ClientConfig{
        .base = [this] { return base_; },
        .token_dir = [this]() -> Result<fs::path> { return dir_.path() / "data"; },
        .log =
            [this](std::string_view line) {
              // Some tests call the client from several threads, and their diagnostic lines all
              // end up in this one string.
              std::lock_guard lock(log_mu_);
              log_ += line;
            },
    };
  }

  fs::path token_path() const { return dir_.path() / "data" / "account-token.json"; }
  fs::path downloads() const { return dir_.path() / "data" / "downloads"; }

  // A signed-in client: the fake's fresh tokens stored in the token file.
  json::Json sign_in(const std::string& email = "user@example.com") {
    json::Json t = server_->tokens(email);
    // Goes through the client's own writer rather than the fake's sign_in helper, so the file has
    // the exact form that later comparisons expect.
    EXPECT_TRUE(client_->store_tokens(t["access"].get<std::string>(), t["refresh"].get<std::string>()));
    return t;
  }

  json::Json stored() const { return json::Json::parse(slurp(token_path())); }

  // The match is exact: requests to "/market/products/nothing" are not counted under
  // "/market/products".
  std::vector<json::Json> requests_to(const std::string& path) const {
    std::vector<json::Json> out;
    for (const auto& r : server_->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  // Returns a copy made under the lock, so a caller can search it while other threads still log.
  std::string log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  pexa::testing::TempDir dir_{"pexa-account"};
  std::string base_;
  std::unique_ptr<Client> client_;
  std::mutex log_mu_;
  std::string log_;
};

// ---- the token file ----

TEST_F(AccountClientTest, TokenFileIsCompactAndOwnerOnly) {
  ::mode_t old = ::umask(0);
  // The mask is cleared so that the process cannot narrow the mode by itself: 0600 has to come
  // from the client. It is restored before the ASSERT, which may leave the test early.
  Status s = client_->store_tokens("a1", std::string_view("r1"));
  ::umask(old);
  ASSERT_TRUE(s);
  EXPECT_EQ(slurp(token_path()), R"({"access":"a1","refresh":"r1"})");
  struct stat st {};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  // `st_mode` also holds the file type; the 0777 mask leaves the permission bits, with 0600 as
  // read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file left with wider permissions is narrowed when written.
  ::chmod(token_path().c_str(), 0644);
  // Two rules in one call: the mode goes from 0644 back to 0600, and passing no refresh token
  // keeps "r1" from the file.
  ASSERT_TRUE(client_->store_tokens("a2", std::nullopt));
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without a refresh token the stored one stays.
  EXPECT_EQ(slurp(token_path()), R"({"access":"a2","refresh":"r1"})");
}

// With no file there is no stored refresh token to keep, so the member is written as an empty
// string and not left out. An empty token that is given explicitly is stored just the same.
TEST_F(AccountClientTest, StoreWithoutRefreshOnMissingFileWritesEmptyRefresh) {
  ASSERT_TRUE(client_->store_tokens("only", std::nullopt));
  EXPECT_EQ(slurp(token_path()), R"({"access":"only","refresh":""})");
  ASSERT_TRUE(client_->store_tokens("given", std::string_view("")));
  EXPECT_EQ(slurp(token_path()), R"({"access":"given","refresh":""})");
}

// Pins which damaged files count as signed out. Text that is not JSON gets an error of its own,
// but valid JSON without a usable "access" string (empty, a number, an array at the top) reads as
// "not logged in", like a missing or blank file.
TEST_F(AccountClientTest, AccessTokenReadingTexts) {
  struct Case {
    std::optional<std::string> file;
    std::string want;  // the token, or the error text (a prefix for "token payload: ")
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, "not logged in", false},
      {" \n\t", "not logged in", false},
      {"{", "token payload: ", false},
      {R"({"access":"","refresh":"r"})", "not logged in", false},
      {R"({"access":5})", "not logged in", false},
      {R"(["access"])", "not logged in", false},
      {R"({"refresh":"r","access":"tok","other":1})", "tok", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The error code keeps the first row, where no file exists yet, from throwing; the removal
    // makes the row without a file independent of the one before.
    fs::remove(token_path(), ec);
    if (c.file) pexa::testing::write_file(token_path(), *c.file);
    // On failure the text is compared by prefix (rfind at position 0), because what follows "token
    // payload: " is the JSON parser's own wording.
    auto t = client_->access_token();
    ASSERT_EQ(t.ok(), c.ok) << c.file.value_or("(none)");
    if (c.ok)
      EXPECT_EQ(*t, c.want);
    else
      EXPECT_EQ(t.error().rfind(c.want, 0), 0u) << t.error();
  }
  // Reading the token is a local matter: even a broken file must not lead to a request.
  EXPECT_TRUE(server_->requests().empty());
}

// The file is rewritten in place; a reader of the same process never sees it between the truncation
// and the write, which would read as signed out.
TEST_F(AccountClientTest, ReadersNeverSeeATokenFileHalfWritten) {
  ASSERT_TRUE(client_->store_tokens("a0", std::string_view("r0")));
  std::atomic<bool> writing{true};
  // 500 rewrites run against a reader that polls without pause, to make an overlap of truncation
  // and read likely. The flag drops after the last write, which ends the reader's loop.
  std::thread writer([&] {
    for (int i = 1; i <= 500; ++i)
      EXPECT_TRUE(client_->store_tokens("a" + std::to_string(i), std::string_view("r")));
    writing = false;
  });
  std::vector<std::string> errors;
  // At most five errors are kept, so that a broken run gives a short report instead of thousands
  // of equal lines.
  while (writing)
    if (auto a = client_->access_token(); !a && errors.size() < 5) errors.push_back(a.error());
  writer.join();
  // The message is built when the check fails and not before, so `front()` is never called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto last = client_->access_token();
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, "a500");
}

// ---- bearer requests and the refresh ----

TEST_F(AccountClientTest, ExpiredTokenIsRefreshedOnceWithoutBearer) {
  json::Json t = sign_in();
  // The stored access token is now refused, while the refresh token still works; the client finds
  // out from the 401.
  server_->expire();
  auto a = client_->market_get("/market/products");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_NE(a->body.find("demo-agent"), std::string::npos);

  auto refreshes = requests_to("/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["method"], "POST");
  EXPECT_FALSE(refreshes[0]["headers"].contains("authorization"));
  EXPECT_EQ(refreshes[0]["headers"]["content-type"], "application/json");
  // The whole body is compared: the refresh token travels in the JSON, and the spent access token
  // appears neither here nor in an Authorization header.
  EXPECT_EQ(refreshes[0]["body"], R"({"refreshToken":")" + t["refresh"].get<std::string>() + R"("})");

  auto gets = requests_to("/market/products");
  // Two requests for one call: the first carries the old token and gets the 401, the second
  // carries the token that the refresh has just stored.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["headers"]["authorization"], "Bearer " + t["access"].get<std::string>());
  json::Json now = stored();
  EXPECT_EQ(gets[1]["headers"]["authorization"], "Bearer " + now["access"].get<std::string>());
  EXPECT_NE(now["access"], t["access"]);
  // The refresh token is replaced along with the access token. Keeping the old one would break the
  // next refresh, as the server takes each one once.
  EXPECT_NE(now["refresh"], t["refresh"]);
  EXPECT_EQ(log(), "[account] access token refreshed\n");
  // The new token itself must not show up in the diagnostic lines.
  EXPECT_EQ(log().find(now["access"].get<std::string>()), std::string::npos);
}

TEST_F(AccountClientTest, SecondUnauthorizedAnswerIsReturned) {
  sign_in();
  // Two scripted refusals cover the request and its single repeat. The second 401 comes back as an
  // ordinary answer with its body, so a server that keeps refusing cannot trap the client in a
  // loop.
  server_->script({{"path", "/market/favorites"}, {"status", 401}, {"body", "nope"}, {"times", 2}});
  auto a = client_->market_get("/market/favorites");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->body, "nope");
  EXPECT_EQ(requests_to("/refresh").size(), 1u);
  EXPECT_EQ(requests_to("/market/favorites").size(), 2u);
}

// An error status is not a failure of the call: 402 and 404 come back as successful results, and
// the caller decides what they mean. Only a 401 leads to a refresh, hence the final check that
// none took place.
TEST_F(AccountClientTest, AnswersOfAnyStatusComeBackWithTheirBody) {
  sign_in();
  auto purchase = client_->market_post("/market/purchase", R"({"product_id":"paid-agent"})");
  ASSERT_TRUE(purchase);
  EXPECT_EQ(purchase->status, 402);
  auto posts = requests_to("/market/purchase");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(posts[0]["body"], R"({"product_id":"paid-agent"})");

  auto missing = client_->market_get("/market/products/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("no such product"), std::string::npos);

  ASSERT_TRUE(client_->market_post("/market/favorites/demo-agent", "{}"));
  auto del = client_->market_delete("/market/favorites/demo-agent");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(requests_to("/market/favorites/demo-agent").back()["method"], "DELETE");
  EXPECT_TRUE(requests_to("/refresh").empty());
}

// Each row makes the marketplace refuse once, so the client has to refresh with the row's token
// file. The error of the refresh then becomes the error of the market call, in place of the 401
// that caused it.
TEST_F(AccountClientTest, RefreshFailureTexts) {
  struct Case {
    const char* name;
    std::string file;                   // token file before the call
    std::optional<json::Json> refresh;  // scripted answer of /refresh; none: the fake's own
    std::string want;                   // error text, or "" for success
  };
  const Case cases[] = {
      {"no refresh token", R"({"access":"stale","refresh":""})", std::nullopt, "no refresh token"},
      {"refresh member missing", R"({"access":"stale"})", std::nullopt, "no refresh token"},
      {"refused", R"({"access":"stale","refresh":"r"})", json::Json{{"status", 500}}, "refresh failed: 500"},
      {"unknown refresh token", R"({"access":"stale","refresh":"r"})", std::nullopt, "refresh failed: 401"},
      {"no accessToken", R"({"access":"stale","refresh":"r"})", json::Json{{"status", 200}, {"body", "{}"}},
       "no accessToken in refresh"},
      {"accessToken not text", R"({"access":"stale","refresh":"r"})",
       json::Json{{"status", 200}, {"body", R"({"accessToken":1})"}}, "no accessToken in refresh"},
  };
  for (const auto& c : cases) {
    // Drops the scripts of the row before; otherwise its answer for "/refresh" could still meet a
    // row that wants the fake's own.
    server_->reset();
    pexa::testing::write_file(token_path(), c.file);
    server_->script({{"path", "/market/products"}, {"status", 401}, {"times", 1}});
    if (c.refresh) {
      json::Json f = *c.refresh;
      f["path"] = "/refresh";
      server_->script(f);
    }
    auto a = client_->market_get("/market/products");
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error(), c.want) << c.name;
    // The comparison is byte for byte. A failed refresh must not blank or rewrite the tokens, or a
    // passing server error would sign the user out.
    EXPECT_EQ(slurp(token_path()), c.file) << c.name << ": a failed refresh leaves the file";
  }
}

// The error is the JSON reader's text, passed on without a "refresh failed" prefix. Its wording
// belongs to the parser, so the test asks that it is not empty and does not mention the refresh.
TEST_F(AccountClientTest, RefreshAnswerNotJsonGivesTheReadersText) {
  pexa::testing::write_file(token_path(), R"({"access":"stale","refresh":"r"})");
  server_->script({{"path", "/refresh"}, {"status", 200}, {"body", "not json"}});
  auto fresh = client_->refresh_access();
  ASSERT_FALSE(fresh);
  EXPECT_FALSE(fresh.error().empty());
  EXPECT_EQ(fresh.error().find("refresh"), std::string::npos) << fresh.error();
}

TEST_F(AccountClientTest, UnreachableServerFailsRefreshWithZero) {
  pexa::testing::write_file(token_path(), R"({"access":"stale","refresh":"r"})");
  // Nothing is expected to listen on port 1, so the connection is refused at once. There is no
  // status to report, and the refresh error carries 0 instead.
  base_ = "http://127.0.0.1:1";
  auto fresh = client_->refresh_access();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "refresh failed: 0");
  EXPECT_EQ(slurp(token_path()), R"({"access":"stale","refresh":"r"})");
  // A marketplace request reports the transport failure itself.
  auto a = client_->market_get("/market/products");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("http://127.0.0.1:1/market/products: ", 0), 0u) << a.error();
}

// Follows one file through three refreshes. An answer without "refreshToken" keeps "old"; an
// answer with empty strings is stored as given, and the call even succeeds with an empty token;
// the third call then finds no refresh token to trade.
TEST_F(AccountClientTest, RefreshTokenKeptOrReplacedAsAnswered) {
  pexa::testing::write_file(token_path(), R"({"access":"","refresh":"old"})");
  // An empty access token reads as signed out, while the refresh still uses the refresh token.
  EXPECT_FALSE(client_->access_token());
  server_->script({{"path", "/refresh"}, {"status", 200}, {"body", R"({"accessToken":"n1"})"}, {"times", 1}});
  auto fresh = client_->refresh_access();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "n1");
  EXPECT_EQ(slurp(token_path()), R"({"access":"n1","refresh":"old"})");
  EXPECT_EQ(requests_to("/refresh")[0]["body"], R"({"refreshToken":"old"})");

  server_->script({{"path", "/refresh"},
                   {"status", 200},
                   {"body", R"({"accessToken":"","refreshToken":""})"},
                   {"times", 1}});
  fresh = client_->refresh_access();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "");
  EXPECT_EQ(slurp(token_path()), R"({"access":"","refresh":""})");
  fresh = client_->refresh_access();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "no refresh token");
}

// Requests refused at once share one refresh: the refresh token is traded once, and what is stored
// afterwards can be traded again.
TEST_F(AccountClientTest, ConcurrentRefreshesTradeTheRefreshTokenOnce) {
  // All six threads start with the same expired token. The first refresh stores a new one; a
  // thread that asks later names the old token as stale and is given the stored one, so "/refresh"
  // is seen once.
  sign_in();
  server_->expire();
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes its own element, so no lock is needed, and
  // an element left empty marks a call that failed.
  std::vector<std::optional<int>> statuses(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto a = client_->market_get("/market/entitlements");
      if (a) statuses[i] = a->status;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(requests_to("/refresh").size(), 1u);
  // Shows that the refresh token left in the file is unspent: a second trade during the race would
  // have used up the one that was stored.
  auto again = client_->refresh_access();
  EXPECT_TRUE(again) << "the stored refresh token was already spent: " << (again ? "" : again.error());
}

// Without a token the client answers by itself: a request, a download and the status all end
// before anything is sent.
TEST_F(AccountClientTest, NotSignedInMakesNoRequest) {
  auto a = client_->market_get("/market/products");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "not logged in");
  auto d = client_->market_download("demo-agent", dir_.path() / "data");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "not logged in");
  SignInStatus s = client_->status();
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.email);
  EXPECT_TRUE(server_->requests().empty());
}

// ---- the account ----

TEST_F(AccountClientTest, StatusNamesTheAccountWithoutLoggingIt) {
  json::Json t = sign_in("someone@example.com");
  SignInStatus s = client_->status();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.email, "someone@example.com");
  // The line is matched by its start, and the checks after it make sure that neither the address
  // nor the token is part of it.
  EXPECT_EQ(log().rfind("[account] status: /api/me -> ", 0), 0u) << log();
  EXPECT_EQ(log().find("someone"), std::string::npos) << log();
  EXPECT_EQ(log().find(t["access"].get<std::string>()), std::string::npos);
  EXPECT_EQ(client_->me_with_token(t["access"].get<std::string>()), "someone@example.com");
  // A refused token gives no value instead of an error, so callers cannot tell it from a server
  // that is out of reach.
  EXPECT_EQ(client_->me_with_token("wrong"), std::nullopt);
}

TEST_F(AccountClientTest, StatusRefreshesOnceWhenTheAnswerNamesNoAccount) {
  sign_in();
  // A 200 without an e-mail counts as not signed in. The client refreshes once and asks again; the
  // script answers both times, so the test would notice a third request to "/api/me".
  server_->script({{"path", "/api/me"}, {"status", 200}, {"body", R"({"name":"x"})"}, {"times", 2}});
  SignInStatus s = client_->status();
  EXPECT_FALSE(s.logged_in);
  EXPECT_FALSE(s.email);
  EXPECT_EQ(requests_to("/refresh").size(), 1u);
  EXPECT_EQ(requests_to("/api/me").size(), 2u);

  // An expired token is refreshed and the account named.
  server_->reset();
  // Relies on reset() clearing scripts and recorded requests but leaving the sign-in in place: the
  // tokens stored before it can still be refreshed.
  server_->expire();
  s = client_->status();
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.email, "user@example.com");
}

TEST_F(AccountClientTest, LogoutDeletesOnlyTheTokenFile) {
  sign_in();
  // A finished download in the same data folder stands for what sign-out must leave alone.
  pexa::testing::write_file(downloads() / "x.qac", "keep");
  client_->logout();
  EXPECT_FALSE(fs::exists(token_path()));
  EXPECT_TRUE(fs::exists(downloads() / "x.qac"));
  client_->logout();  // nothing to delete: no failure
  EXPECT_EQ(client_->access_token().error(), "not logged in");
}

// ---- downloads ----

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // A folder that does not exist gives an empty listing instead of an exception, so "no file is
  // left" also holds when the downloads folder was never made.
  std::error_code ec;
  // Names with a leading dot are listed too, which is how a forgotten ".{id}.….tmp" file would be
  // noticed. The sort is needed because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Collects progress reports as pairs of bytes so far and total. The function from fn() points back
// at this object, which therefore has to outlive the download.
struct Reports {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  ProgressFn fn() {
    return [this](std::uint64_t b, std::optional<std::uint64_t> t) {
      std::lock_guard lock(mu);
      seen.emplace_back(b, t);
    };
  }
};

// One table for the ways a download can end. A success leaves exactly the finished file with
// reports that lead up to its size; a failure leaves the folder empty, with no temporary file
// either.
TEST_F(AccountClientTest, DownloadOutcomes) {
  sign_in();
  server_->grant("blob");
  server_->file("blob", {{"size", 300000}, {"seed", 3}});
  server_->grant("hundred");
  server_->file("hundred", {{"text", std::string(100, 'x')}});
  // Error texts name the full address, whose port changes from run to run, so the expected texts
  // are built from it.
  const std::string url = base_ + "/market/download/";
  struct Case {
    const char* name;
    std::string id;
    std::optional<json::Json> fault;
    std::string want_error;  // "" for success
    std::uint64_t want_size = 0;
    bool total_known = true;
  };
  // In "short body" the server announces 100 bytes and sends 99; the client reports both numbers
  // and must not keep the file. The redirected row names the address that answered, followed by
  // the one first asked for.
  const Case cases[] = {
      {"complete", "blob", std::nullopt, "", 300000},
      {"no Content-Length", "blob", json::Json{{"noContentLength", true}}, "", 300000, false},
      {"short body", "hundred", json::Json{{"truncate", 99}},
       "download incomplete: expected 100 bytes, got 99"},
      {"error status", "blob", json::Json{{"status", 404}}, "download: " + url + "blob: status code 404"},
      {"not owned", "paid-agent", std::nullopt, "download: " + url + "paid-agent: status code 403"},
      {"redirected error", "blob", json::Json{{"redirect", "/market/download/none"}},
       "download: " + url + "none: status code 403 (redirected from " + url + "blob)"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's fault and request log. Grants, files and tokens set up above the
    // loop have to survive it, or the later rows could not download anything.
    server_->reset();
    std::error_code ec;
    fs::remove_all(downloads(), ec);
    if (c.fault) {
      json::Json f = *c.fault;
      f["path"] = "/market/download/" + c.id;
      // One use per row, so a fault cannot spill over into another request.
      f["times"] = 1;
      server_->script(f);
    }
    Reports reports;
    auto got = client_->market_download_with_progress(c.id, dir_.path() / "data", reports.fn(),
                                                      [] { return false; });
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, (downloads() / (c.id + ".qac")).string());
      EXPECT_EQ(fs::file_size(*got), c.want_size) << c.name;
      EXPECT_EQ(listing(downloads()), std::vector<std::string>{c.id + ".qac"}) << c.name;
      ASSERT_FALSE(reports.seen.empty());
      // The first report comes with 0 bytes, so a progress display can appear before data arrives,
      // and the last one equals the full size. In between the count may repeat but never falls.
      EXPECT_EQ(reports.seen.front().first, 0u);
      EXPECT_EQ(reports.seen.back().first, c.want_size);
      for (std::size_t i = 1; i < reports.seen.size(); ++i)
        EXPECT_LE(reports.seen[i - 1].first, reports.seen[i].first);
      // The total is the same in each report: 300000 when the server sent a Content-Length, none
      // when it did not.
      for (const auto& r : reports.seen)
        EXPECT_EQ(r.second, c.total_known ? std::optional<std::uint64_t>(c.want_size) : std::nullopt)
            << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.want_error) << c.name;
      EXPECT_TRUE(listing(downloads()).empty()) << c.name << ": no file is left";
    }
  }
}

// What callers answer by: not signed in and a refused refresh are kinds of their own; the
// marketplace's refusal of the download is a failure with its text.
TEST_F(AccountClientTest, DownloadFailuresCarryTheirKind) {
  using Kind = ClientError::Kind;
  const std::string url = base_ + "/market/download/";
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<json::Json> refresh;  // a scripted answer of /refresh after the token expired
    std::string id;
    Kind kind;
    std::string message;
  };
  // The two refresh rows share a kind and differ in the status inside the message. A 403 from the
  // marketplace is of kind Other, since signing in again would not help there.
  const Case cases[] = {
      {"not signed in", false, std::nullopt, "demo-agent", Kind::NotLoggedIn, "not logged in"},
      {"refresh refused", true, json::Json{{"status", 500}}, "demo-agent", Kind::RefreshRefused,
       "refresh failed: 500"},
      {"refresh token unknown", true, json::Json{{"status", 401}}, "demo-agent", Kind::RefreshRefused,
       "refresh failed: 401"},
      {"not owned", true, std::nullopt, "paid-agent", Kind::Other,
       "download: " + url + "paid-agent: status code 403"},
  };
  for (const auto& c : cases) {
    server_->reset();
    // reset() works on the server and does not touch the local token file, so the client is signed
    // out separately.
    client_->logout();
    if (c.signed_in) sign_in();
    if (c.refresh) {
      // Expiring the token makes the download meet a 401, which sends it into the scripted
      // refresh.
      server_->expire();
      json::Json f = *c.refresh;
      f["path"] = "/refresh";
      // No "times" here: the same refusal has to meet both the download_product call and the
      // market_download call after it.
      server_->script(f);
    }
    auto got = client_->download_product(c.id, dir_.path() / "data");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    // The plain variant must give the same text; the kind is all that it loses.
    auto text = client_->market_download(c.id, dir_.path() / "data");
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.message) << c.name;
  }
}

TEST_F(AccountClientTest, DownloadWithoutProgressMatchesTheServedBytes) {
  sign_in();
  server_->grant("bytes");
  std::string body;
  // Steps of 7 run through all 256 byte values, zero included (i = 37 gives 259, stored as 3), so
  // a text conversion or a cut at a zero byte would show. At 70000 bytes the body is larger than
  // curl's 65536-byte buffer and arrives in several pieces.
  for (int i = 0; i < 70000; ++i) body += static_cast<char>(i * 7);
  fs::path src = dir_.path() / "src.bin";
  pexa::testing::write_file(src, body);
  server_->file("bytes", {{"path", src.string()}});
  auto got = client_->market_download("bytes", dir_.path() / "data");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(*got), body);
  // A later download replaces the file.
  pexa::testing::write_file(src, "second");
  // The target "bytes.qac" exists by now. The shorter content must replace it whole, with no tail
  // of the old 70000 bytes.
  got = client_->market_download("bytes", dir_.path() / "data");
  ASSERT_TRUE(got);
  EXPECT_EQ(slurp(*got), "second");
}

TEST_F(AccountClientTest, CancelledDownloadLeavesNoFile) {
  sign_in();
  server_->grant("blob");
  server_->file("blob", {{"size", 500000}});
  std::atomic<bool> flag{false};
  auto got = client_->market_download_with_progress(
      "blob", dir_.path() / "data",
      [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
        // The report with 0 bytes does not set the flag, so the cancel takes effect after part of
        // the body has been received.
        if (bytes > 0) flag = true;
      },
      [&] { return flag.load(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download cancelled");
  EXPECT_TRUE(listing(downloads()).empty());

  // Cancelled before the first read.
  got = client_->market_download_with_progress("blob", dir_.path() / "data", {}, [] { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download cancelled");
  EXPECT_TRUE(listing(downloads()).empty());
}

TEST_F(AccountClientTest, DownloadRefreshesOnceOnUnauthorized) {
  sign_in();
  server_->grant("hundred");
  server_->file("hundred", {{"text", std::string(100, 'x')}});
  server_->expire();
  auto got = client_->market_download("hundred", dir_.path() / "data");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(requests_to("/refresh").size(), 1u);

  server_->reset();
  // Both the download and its repeat are refused. The second 401 becomes the download's error
  // text, unlike market_get, which hands the status to its caller.
  server_->script({{"path", "/market/download/hundred"}, {"status", 401}, {"times", 2}});
  got = client_->market_download("hundred", dir_.path() / "data");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download: " + base_ + "/market/download/hundred: status code 401");
  // The count starts again at reset(), so this is the one refresh of the second download.
  EXPECT_EQ(requests_to("/refresh").size(), 1u);
}

TEST_F(AccountClientTest, BadProductIdsFailBeforeAnyRequest) {
  sign_in();
  // ".." is refused anywhere in the id, even inside "a..b", and both kinds of slash are refused on
  // any platform, because the id becomes a file name in the downloads folder.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a..b"}) {
    auto got = client_->market_download(id, dir_.path() / "data");
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), "bad product_id") << id;
  }
  // Signing in used the fake's control calls, which are not recorded, so an empty list shows that
  // the ids were turned down locally.
  EXPECT_TRUE(server_->requests().empty());
  // Single dots and a leading "-" name a file well enough; the server does not know them.
  for (const char* id : {"a.b", "-x", ".hidden"}) {
    auto got = client_->market_download(id, dir_.path() / "data");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error(), "bad product_id") << id;
  }
}

TEST_F(AccountClientTest, DownloadTransportFailure) {
  sign_in();
  base_ = "http://127.0.0.1:1";
  auto got = client_->market_download("x", dir_.path() / "data");
  ASSERT_FALSE(got);
  // Just the start is compared: the prefix and the address are fixed, while the rest is curl's
  // description of the failure.
  EXPECT_EQ(got.error().rfind("download: http://127.0.0.1:1/market/download/x: ", 0), 0u) << got.error();
  EXPECT_TRUE(listing(downloads()).empty());
}

TEST_F(AccountClientTest, ConcurrentDownloadsOfOneProductUseTheirOwnTemporaryFiles) {
  sign_in();
  server_->grant("blob");
  server_->file("blob", {{"size", 200000}});
  // Each of the two answers stops after 70000 of its 200000 bytes until the gate opens, which
  // holds both downloads in the middle for as long as the test needs to look.
  server_->script(
      {{"path", "/market/download/blob"}, {"pauseAfterBytes", 70000}, {"gate", "both"}, {"times", 2}});
  std::vector<std::thread> threads;
  // Filled with an error first, so a thread that never stored its result shows up as a failure.
  std::vector<Result<std::string>> results(2, Result<std::string>(err("not run")));
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = client_->market_download("blob", dir_.path() / "data"); });
  // Both bodies have begun: two temporary files side by side.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> seen;
  // Polls until both temporary files are there or 60 seconds have passed; the time limit turns a
  // hang into a failed check.
  while (std::chrono::steady_clock::now() < deadline) {
    seen = listing(downloads());
    if (seen.size() == 2) break;
    std::this_thread::yield();
  }
  // EXPECT and not ASSERT: leaving the test here would destroy threads that are still joinable,
  // which ends the whole process, and the gate would stay closed.
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& name : seen)
    EXPECT_EQ(name.rfind(".blob." + std::to_string(::getpid()) + ".", 0), 0u) << name;
  server_->open_gate("both");
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error();
  // Both downloads end in the same name, the later rename replacing the earlier file, and neither
  // temporary file remains.
  EXPECT_EQ(listing(downloads()), std::vector<std::string>{"blob.qac"});
}

TEST_F(AccountClientTest, TemporaryNamesRunOutAfterAThousandTakenOnes) {
  const fs::path folder = dir_.path() / "tmpnames";
  fs::create_directories(folder);
  // A first call shows where the sequence number stands; it cannot be assumed, as earlier
  // downloads in this process have moved it on.
  auto first = create_unique_download_tmp(folder, "p");
  ASSERT_TRUE(first) << first.error();
  ::close(first->fd);
  // ".p.{pid}.{seq}.tmp": the next thousand names are taken already.
  const std::string prefix = ".p." + std::to_string(::getpid()) + ".";
  const std::string name = first->path.filename().string();
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  // stoull stops at the first character that is not a digit: from ".p.4242.7.tmp" the prefix is
  // cut, "7.tmp" remains and gives 7. Files 8 to 1007 are then created to block the next thousand
  // tries.
  const std::uint64_t seq = std::stoull(name.substr(prefix.size()));
  for (std::uint64_t i = 1; i <= 1000; ++i)
    pexa::testing::write_file(folder / (prefix + std::to_string(seq + i) + ".tmp"), "");
  auto none = create_unique_download_tmp(folder, "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "could not create unique download temp file");
  // Succeeds although the blocking files are still there: the failed call has moved the counter
  // past them, so this one starts with a free name.
  auto next = create_unique_download_tmp(folder, "p");
  ASSERT_TRUE(next) << next.error();
  ::close(next->fd);
}

TEST_F(AccountClientTest, FileSystemFailuresGiveTheSystemsText) {
  // The data folder cannot be made: a file stands where it would be.
  pexa::testing::write_file(dir_.path() / "data", "a file");
  Status s = client_->store_tokens("a", std::nullopt);
  ASSERT_FALSE(s);
  // Looks for "os error" alone, since the full text depends on the system's message for the failed
  // call.
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
  // Reading hides the cause: a folder that cannot be made looks like a missing sign-in, while
  // storing reports it.
  EXPECT_EQ(client_->access_token().error(), "not logged in");
  auto d = client_->market_download("x", dir_.path() / "data");
  ASSERT_FALSE(d);
  // No token is stored, yet the file system error is what comes back, so the download folder is
  // prepared before the sign-in is looked at.
  EXPECT_NE(d.error().find("os error"), std::string::npos) << d.error();
  client_->logout();  // never fails
}

// ---- redirects ----

TEST_F(AccountClientTest, BearerNeverFollowsARedirectToAnotherOrigin) {
  json::Json t = sign_in();
  server_->grant("hundred");
  server_->file("hundred", {{"text", std::string(100, 'x')}});
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string location;
    bool bearer_kept;
  };
  const Case cases[] = {
      {"/market/download/hundred?same", true},
      {"http://localhost:" + port + "/market/download/hundred?host", false},
  };
  for (const auto& c : cases) {
    server_->reset();
    server_->script({{"path", "/market/products"}, {"redirect", c.location}, {"times", 1}});
    auto a = client_->market_get("/market/products");
    ASSERT_TRUE(a) << a.error();
    // The recorded path includes the query here, so the search goes by prefix; `hop` stays null
    // when the redirect was not followed, and the ASSERT after the loop catches that.
    const json::Json reqs = server_->requests();
    json::Json hop;
    for (const auto& r : reqs)
      if (r["path"].get<std::string>().rfind("/market/download/hundred?", 0) == 0) hop = r;
    ASSERT_FALSE(hop.is_null()) << c.location;
    EXPECT_EQ(hop["headers"].contains("authorization"), c.bearer_kept) << c.location;
    if (c.bearer_kept) {
      EXPECT_EQ(hop["headers"]["authorization"], "Bearer " + t["access"].get<std::string>());
    }
  }
}

TEST_F(AccountClientTest, RedirectsToOtherSchemesAreRefused) {
  sign_in();
  // The transfer is limited to http and https, so the local file is not read. The error has to
  // name the refused target and not the address first asked for.
  server_->script({{"path", "/market/products"}, {"redirect", "file:///etc/passwd"}});
  auto a = client_->market_get("/market/products");
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("file:///etc/passwd"), std::string::npos) << a.error();
}

// ---- base addresses ----

TEST(AccountBase, EnvironmentHonouredOnlyInDevelopmentBuilds) {
  struct Case {
    // A null pointer means that the variable is unset, which differs from set but empty: in a
    // release build the empty value still causes the warning.
    const char* env;
    bool dev;
    std::string want;
    std::string want_log;
  };
  const std::string warn =
      "[account] WARNING: PEXA_ACCOUNT_BASE environment variable is ignored in release builds\n";
  // An empty value in a development build falls back to the built-in address. The last row holds
  // the single byte 0xFF, which is never valid UTF-8; in a release build it gives the built-in
  // address without a warning.
  const Case cases[] = {
      {nullptr, true, "https://built.in", ""},
      {"http://127.0.0.1:9", true, "http://127.0.0.1:9", ""},
      {"", true, "https://built.in", ""},
      {nullptr, false, "https://built.in", ""},
      {"http://127.0.0.1:9", false, "https://built.in", warn},
      {"", false, "https://built.in", warn},
      {"\xff", false, "https://built.in", ""},
  };
  for (const auto& c : cases) {
    // A fresh string for each row, so that the comparison also proves that the warning is written
    // once and not repeated.
    std::string log;
    std::string got =
        resolve_account_base("https://built.in", c.env, c.dev, [&](std::string_view l) { log += l; });
    EXPECT_EQ(got, c.want) << (c.env ? c.env : "(unset)") << " dev=" << c.dev;
    EXPECT_EQ(log, c.want_log) << (c.env ? c.env : "(unset)") << " dev=" << c.dev;
  }
}

}  // namespace
}  // namespace pexa::account
