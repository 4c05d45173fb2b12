// The device sign-in and the marketplace commands against the fake account server.
#include <sys/stat.h>

#include "account/testing/fake_account_server.hpp"
#include "desk_fixture.hpp"

namespace pexa::desk::testing {
namespace {

using pexa::testing::FakeAccountServer;

// The server is declared first because the desk's options need its address. The desk comes last,
// so it is destroyed while the server and the sandbox still exist.
struct AccountRig {
  FakeAccountServer server;
  DeskSandbox box;
  std::unique_ptr<Desk> desk;
  AccountRig() {
    EXPECT_TRUE(server.running());
    desk = box.desk(box.options(server.url()));
  }
  // Does only the token-folder half of Desk::window_setup, so no daemon is started. Tests call it
  // themselves, which lets one of them look at the state before it.
  void sign_in_folder() { desk->account.set_token_dir(box.where.data_root); }
  fs::path token_file() const { return box.where.data_root / "account-token.json"; }
  // Folds the result and the error into one string, so a test can compare a whole answer: a null
  // result reads "null", a failure "error: " and its text.
  std::string answer(std::string_view name, const Json& args = Json::object()) {
    auto r = call(*desk, name, args);
    return r ? json::compact(*r) : "error: " + r.error();
  }
  std::vector<std::string> lines() {
    // The lock covers the copy; the caller then compares its own list without holding it.
    std::lock_guard lock(box.lines_mu);
    return box.account_lines;
  }
  // Signs in as the fake's user by storing fresh tokens.
  Json store_tokens() {
    Json t = server.tokens();
    EXPECT_TRUE(
        desk->account.client().store_tokens(t["access"].get<std::string>(), t["refresh"].get<std::string>()));
    return t;
  }
  // Counts exact matches of method and path in everything the server has received since the rig
  // was made.
  std::size_t seen(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
};

TEST(DeviceSignIn, BeforeTheTokenFolderIsSetNothingIsAskedOrWritten) {
  AccountRig rig;
  EXPECT_EQ(rig.answer("account_status"), R"({"logged_in":false,"email":null})");
  EXPECT_TRUE(rig.server.requests().empty());
  EXPECT_EQ(rig.desk->account.client().store_tokens("a", "r").error(), "token dir not initialized");
  // The first setting holds.
  rig.sign_in_folder();
  // The second folder is ignored: the token file still lies under the first.
  rig.desk->account.set_token_dir(rig.box.tmp.path() / "elsewhere");
  EXPECT_EQ(*rig.desk->account.client().token_file(), rig.token_file());
}

TEST(DeviceSignIn, StartPollConfirmAndSignOut) {
  AccountRig rig;
  rig.sign_in_folder();
  auto started = call(*rig.desk, "account_device_start");
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : started->items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_code", "verification_url", "device_code", "interval"}));
  EXPECT_EQ((*started)["interval"], 1);
  const std::string code = (*started)["device_code"];

  // A poll has three plain outcomes: null while the user has not decided (status 202), true once
  // confirmed, false when denied. The control call below confirms the code, so the third poll
  // succeeds and stores the tokens.
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", code}}), "null");
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", code}}), "null");
  rig.server.control("POST", "device/" + code, {{"email", "user@example.com"}});
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", code}}), "true");

  const std::string stored = pexa::testing::slurp(rig.token_file());
  auto tokens = json::parse(stored);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE((*tokens)["access"].is_string());
  EXPECT_TRUE((*tokens)["refresh"].is_string());
  struct stat st {};
  ASSERT_EQ(::stat(rig.token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The diagnostic lines name statuses and a size, never a token.
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{
                "[account] poll -> 202\n", "[account] poll -> 202\n", "[account] poll -> 200\n",
                "[account] token saved to file (0600, " + std::to_string(stored.size()) + " bytes)\n"}));
  // The poll's body is JSON without white space.
  auto polls = rig.server.requests();
  // The request list was copied before account_status is called, so its last entry is the
  // successful poll.
  EXPECT_EQ(polls.back()["body"], R"({"deviceCode":")" + code + R"("})");

  EXPECT_EQ(rig.answer("account_status"), R"({"logged_in":true,"email":"user@example.com"})");
  EXPECT_EQ(rig.answer("account_logout"), "null");
  EXPECT_FALSE(fs::exists(rig.token_file()));
  EXPECT_EQ(rig.answer("account_status"), R"({"logged_in":false,"email":null})");
}

TEST(DeviceSignIn, ARefusedSignInAndBrokenAnswers) {
  AccountRig rig;
  rig.sign_in_folder();
  auto started = call(*rig.desk, "account_device_start");
  ASSERT_TRUE(started);
  const std::string code = (*started)["device_code"];
  rig.server.control("POST", "device/" + code, {{"deny", true}});
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", code}}), "false");
  // An unknown code is an error and not a denial; the text carries the server's status and body.
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", "unknown"}}),
            R"(error: poll failed: 404 {"error":"unknown device code"})");

  // Scripts one answer with an access token but no refresh token. Half a pair must not be stored,
  // so no token file may appear.
  rig.server.script({{"method", "POST"},
                     {"path", "/device/poll"},
                     {"times", 1},
                     {"status", 200},
                     {"body", {{"accessToken", "a"}}}});
  EXPECT_EQ(rig.answer("account_device_poll", {{"deviceCode", code}}), "error: no refreshToken");
  EXPECT_FALSE(fs::exists(rig.token_file()));

  struct Start {
    Json body;
    std::string want;
  };
  // The interval falls back to 5 when it is absent, negative (-3) or fractional (2.5). The three
  // texts have no fallback: a missing one, or a number in place of a string as in device_code 5,
  // fails with the field's name.
  const std::vector<Start> starts = {
      {{{"user_code", "U"}, {"verification_url", "V"}, {"device_code", "D"}},
       R"({"user_code":"U","verification_url":"V","device_code":"D","interval":5})"},
      {{{"user_code", "U"}, {"verification_url", "V"}, {"device_code", "D"}, {"interval", -3}},
       R"({"user_code":"U","verification_url":"V","device_code":"D","interval":5})"},
      {{{"user_code", "U"}, {"verification_url", "V"}, {"device_code", "D"}, {"interval", 2.5}},
       R"({"user_code":"U","verification_url":"V","device_code":"D","interval":5})"},
      {{{"verification_url", "V"}, {"device_code", "D"}}, "error: no user_code"},
      {{{"user_code", "U"}, {"device_code", "D"}}, "error: no verification_url"},
      {{{"user_code", "U"}, {"verification_url", "V"}, {"device_code", 5}}, "error: no device_code"},
  };
  // Each script answers a single request, used up by the call below it, so no case reaches into
  // the next.
  for (const Start& s : starts) {
    rig.server.script(
        {{"method", "POST"}, {"path", "/device/start"}, {"times", 1}, {"status", 200}, {"body", s.body}});
    EXPECT_EQ(rig.answer("account_device_start"), s.want) << s.body.dump();
  }
  rig.server.script(
      {{"method", "POST"}, {"path", "/device/start"}, {"times", 1}, {"status", 503}, {"body", "busy"}});
  EXPECT_EQ(rig.answer("account_device_start"), "error: start failed: 503 busy");
}

TEST(Market, CallsCarryTheBearerAndRefreshOnceExceptDelete) {
  AccountRig rig;
  rig.sign_in_folder();
  EXPECT_EQ(rig.answer("market_get", {{"path", "/market/products"}}), "error: not logged in");
  rig.store_tokens();
  auto products = call(*rig.desk, "market_get", {{"path", "/market/products"}});
  ASSERT_TRUE(products) << products.error();
  // A marketplace answer is a pair: the HTTP status, then the body as text. JSON bodies therefore
  // appear with escaped quotes in the compact form compared below.
  EXPECT_EQ((*products)[0], 200);
  EXPECT_NE((*products)[1].get<std::string>().find("demo-agent"), std::string::npos);

  EXPECT_EQ(rig.answer("market_post", {{"path", "/market/favorites/demo-agent"}, {"body", "{}"}}),
            R"([200,"{\"ok\":true}"])");
  // An expired access token: a read refreshes once and goes through.
  rig.server.expire();
  // Kept for comparison: the refresh must also replace the tokens in the file, not just let the
  // one read through.
  const std::string before = pexa::testing::slurp(rig.token_file());
  EXPECT_EQ(rig.answer("market_get", {{"path", "/market/favorites"}}),
            R"([200,"{\"favorites\":[{\"product_id\":\"demo-agent\"}]}"])");
  EXPECT_EQ(rig.seen("POST", "/refresh"), 1u);
  EXPECT_NE(pexa::testing::slurp(rig.token_file()), before);
  // A delete answered 401 is the answer: no refresh, the tokens stay.
  rig.server.expire();
  const std::string expired = pexa::testing::slurp(rig.token_file());
  auto removed = call(*rig.desk, "market_delete", {{"path", "/market/favorites/demo-agent"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)[0], 401);
  // The count is still 1 from the earlier read, so the delete added no refresh.
  EXPECT_EQ(rig.seen("POST", "/refresh"), 1u);
  EXPECT_EQ(pexa::testing::slurp(rig.token_file()), expired);

  // Paths outside the marketplace never leave the program.
  const std::size_t requests = rig.server.requests().size();
  // "/market" lacks the slash, "/mark" shares only the beginning, and the rest try a parent
  // folder, plain or percent-encoded, or an empty component. Either message will do; what matters
  // is that the request count below stays unchanged.
  for (const char* path :
       {"/market", "/api/me", "/mark", "/market/../api/me", "/market/%2E%2E/x", "/market//x"}) {
    std::string got = rig.answer("market_get", {{"path", path}});
    EXPECT_TRUE(got == "error: only /market/* paths allowed" ||
                got == "error: path contains invalid components")
        << path << ": " << got;
  }
  EXPECT_EQ(rig.server.requests().size(), requests);
}

TEST(Market, DownloadsKeepAGoodFileWhenALaterDownloadBreaks) {
  AccountRig rig;
  rig.sign_in_folder();
  rig.store_tokens();
  rig.server.grant("abc-123");
  rig.server.state({{"products", Json::array({{{"id", "abc-123"}, {"title", "A"}, {"price_minor", 0}}})}});
  rig.server.file("abc-123", {{"text", "package bytes"}});
  const fs::path final_file = rig.box.where.data_root / "downloads/abc-123.qac";
  // The command answers with the path as a JSON string, hence the quotes around it.
  EXPECT_EQ(rig.answer("market_download", {{"productId", "abc-123"}}), "\"" + final_file.string() + "\"");
  EXPECT_EQ(pexa::testing::slurp(final_file), "package bytes");

  // The new package has 4096 bytes and the scripted answer is truncated at 100, so the second
  // download must fail. The first one's 13 bytes have to survive it.
  rig.server.file("abc-123", {{"text", std::string(4096, 'x')}});
  rig.server.script({{"method", "GET"}, {"path", "/market/download/*"}, {"times", 1}, {"truncate", 100}});
  std::string broken = rig.answer("market_download", {{"productId", "abc-123"}});
  // rfind from position 0 tests for a prefix; the wording of the transfer error is left open.
  EXPECT_EQ(broken.rfind("error: ", 0), 0u) << broken;
  EXPECT_EQ(pexa::testing::slurp(final_file), "package bytes");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(final_file.parent_path())) left.push_back(e.path().filename());
  // The exact listing also shows that the broken download left no partial file beside the good
  // one.
  EXPECT_EQ(left, std::vector<std::string>{"abc-123.qac"});

  const std::size_t requests = rig.server.requests().size();
  // The hyphen of "abc-123" is accepted, while an empty id, an underscore, a dot or a slash is
  // refused. The id becomes a file name in the downloads folder, so "../x" would otherwise point
  // outside it.
  for (const char* id : {"", "a_b", "a.b", "../x", "a/b"})
    EXPECT_EQ(rig.answer("market_download", {{"productId", id}}), "error: bad product id") << id;
  EXPECT_EQ(rig.server.requests().size(), requests);
}

}  // namespace
}  // namespace pexa::desk::testing
