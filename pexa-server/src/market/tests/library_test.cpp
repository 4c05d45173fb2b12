// Install routes and the library sync against the fake account server, with real signed packages.
#include "market/library.hpp"

#include <gtest/gtest.h>

#include "market/install_routes.hpp"
#include "market/testing/market_packages.hpp"
#include "market/testing/route_support.hpp"
#include "packages/versions.hpp"
#include "zip/extract.hpp"

namespace pexa::market {
namespace {

using pexa::testing::call;
using pexa::testing::FakeAccountServer;
using pexa::testing::MarketSandbox;
using pexa::testing::PackageSpec;
using pexa::testing::slurp;
using pexa::testing::write_file;

TEST(Library, EntitlementIdsTakeProductIdThenId) {
  auto body = json::Json::parse(R"({"entitlements": ["a", {"product_id": "b"}, {"id": "c"}, {"name": "d"},
                                     {"product_id": 5, "id": "e"}, {"product_id": "b"}], "balanceMinor": 10})");
  EXPECT_EQ(entitlement_ids(body), (std::vector<std::string>{"b", "c", "e", "b"}));
  EXPECT_TRUE(entitlement_ids(json::Json::parse(R"({"entitlements": {}})")).empty());
  EXPECT_TRUE(entitlement_ids(json::Json::parse("[]")).empty());
}

// Only the account client's own kinds of failure answer as sign-in or refresh failures; every other
// failure answers 500 with its text, whatever words the text holds.
TEST(Library, AccountErrorsAsTheRoutesAnswerThem) {
  using account::ClientError;
  using packages::InstallError;
  auto download = ProductError::download_failed;
  auto install = ProductError::install_failed;
  struct Case {
    ProductError failure;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {download(ClientError::not_logged_in()), 401, "pexa_not_logged_in"},
      {download(ClientError::refresh_refused(401)), 401, "pexa_not_logged_in"},
      {download(ClientError::refresh_refused(403)), 403, "no_entitlement"},
      {download(ClientError::refresh_refused(500)), 502, "account auth error: 500"},
      {download(ClientError::refresh_refused(0)), 502, "account auth error: 0"},
      {download(ClientError::other("download: http://x/market/download/p: status code 404")), 500,
       "download: http://x/market/download/p: status code 404"},
      {download(ClientError::other("download: http://x/not logged in/p: status code 404")), 500,
       "download: http://x/not logged in/p: status code 404"},
      {install(InstallError::other("docs/not logged in.md: changed")), 500, "docs/not logged in.md: changed"},
      {install(InstallError::other("sorry, no entitlement here")), 500, "sorry, no entitlement here"},
      {install(InstallError::other("refresh failed: 500")), 500, "refresh failed: 500"},
  };
  for (const auto& c : cases) {
    auto [status, body] = AccountError::from(c.failure).answer();
    EXPECT_EQ(status, c.status) << c.failure.message();
    EXPECT_EQ(body, json::Json({{"error", c.error}})) << c.failure.message();
  }
}

TEST(Library, CopyNames) {
  for (const char* yes : {"p-copy", "p-copy-2", "p-copy-10", "a-copy-b-copy"})
    EXPECT_TRUE(is_copy_name(yes)) << yes;
  for (const char* no : {"p", "p-copy-x", "p-copy-", "p-copy-2a", "copy", "p-copyx"})
    EXPECT_FALSE(is_copy_name(no)) << no;
}

class LibraryTest : public pexa::testing::MarketSuite {
 protected:
  void SetUp() override {
    if (!pexa::packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    MarketSuite::SetUp();
    if (HasFatalFailure()) return;
    router_ = install_router(std::make_shared<InstallState>(box_->root));
  }
  fs::path serve(const PackageSpec& spec) { return pexa::testing::serve_qac(*server_, work_.path(), spec); }
  pexa::testing::RouteAnswer sync() { return call(router_, "POST", "/api/install/sync"); }

  pexa::testing::TempDir work_{"pexa-market-work"};
  http::Router router_;
};

TEST_F(LibraryTest, InstallOfAnOwnedProduct) {
  auto a = call(router_, "POST", "/api/install/a..b");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"bad product id"})");
  // The segment rule counts bytes: 65 two-byte characters are refused, 64 go on (to the sign-in check).
  a = call(router_, "POST", "/api/install/" + pexa::testing::repeated("%C3%A9", 65));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"bad product id"})");
  EXPECT_EQ(call(router_, "POST", "/api/install/" + pexa::testing::repeated("%C3%A9", 64)).status, 401);
  a = call(router_, "POST", "/api/install/b");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"pexa_not_logged_in"})");

  sign_in();
  serve(PackageSpec("b"));
  a = call(router_, "POST", "/api/install/%20b%20");  // installed under its trimmed form
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true,"qac_id":"b"})");
  EXPECT_TRUE(fs::exists(box_->root / "b" / "qac.json"));
  EXPECT_TRUE(fs::exists(box_->root / "b" / kInstalledFilesRecord));
  EXPECT_TRUE(fs::exists(box_->data / "downloads" / "b.qac")) << "the archive stays";
  EXPECT_TRUE(package_intact(box_->root / "b"));

  // Not owned: the marketplace refuses the download.
  a = call(router_, "POST", "/api/install/paid-agent");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json["error"], "download: " + server_->url() + "/market/download/paid-agent: status code 403");

  // A refused refresh.
  server_->expire();
  server_->script({{"path", "/refresh"}, {"status", 500}, {"times", 1}});
  a = call(router_, "POST", "/api/install/b");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"error":"account auth error: 500"})");
}

// A package that fails to install answers 500 with the installer's text, from the product route and
// from a decision on a marketplace source, even when that text holds the words of an account failure
// (here an archive entry's name).
TEST_F(LibraryTest, InstallFailuresAnswerByKindNotByWords) {
  sign_in();
  for (const std::string words : {"not logged in", "no entitlement"}) {
    const std::string id = "worded-" + std::to_string(words.size());
    // The signed package's archive with one more entry, whose name the unpack refuses.
    pexa::testing::make_qac(work_.path(), PackageSpec(id));
    auto entries = pexa::packages::testing::folder_entries(work_.path() / "src" / id);
    entries.push_back({"docs/" + words + "\x1b.txt", "x"});
    const fs::path qac = work_.path() / (id + ".qac");
    write_file(qac, *zip::write(entries, zip::Method::Stored));
    server_->grant(id);
    server_->file(id, {{"path", qac.string()}});

    const std::string text = std::string(zip::kUnsafeEntryName) + "docs/" + words + "\\u{1B}.txt";
    auto a = call(router_, "POST", "/api/install/" + id);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.json, json::Json({{"error", text}}));
    a = call(router_, "POST", "/api/install/decide",
             json::Json{{"id", id}, {"source", id}, {"choice", "copy"}}.dump());
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.json, json::Json({{"error", text}}));
    EXPECT_TRUE(list_installed_ids(box_->root).empty());
  }
}

TEST_F(LibraryTest, EntitlementsRoute) {
  auto a = call(router_, "GET", "/api/install/entitlements");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"not logged in"})");
  sign_in();
  server_->script({{"path", "/market/entitlements"},
                   {"status", 200},
                   {"body", R"({"entitlements": ["a", {"product_id": "b"}, {"id": "c"}, {"name": "d"}]})"},
                   {"times", 1}});
  a = call(router_, "GET", "/api/install/entitlements");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"products":["b","c"]})");
  server_->script({{"path", "/market/entitlements"}, {"status", 503}, {"times", 1}});
  a = call(router_, "GET", "/api/install/entitlements");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"entitlements: HTTP 503"})");
}

// The entitlement example of the account server; two syncs in a row converge; a damaged file is
// repaired once; what the user adds or edits is never taken for damage.
TEST_F(LibraryTest, SyncInstallsConvergesAndRepairsOnce) {
  EXPECT_EQ(sync().status, 401);
  sign_in();
  serve(PackageSpec("b"));
  serve(PackageSpec("c"));
  const json::Json owned = {
      {"path", "/market/entitlements"},
      {"status", 200},
      {"body", R"({"entitlements": ["a", {"product_id": "b"}, {"id": "c"}, {"name": "d"}]})"}};
  server_->script(owned);

  auto a = sync();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"errors":[],"installed":["b","c"],"ok":true,"repaired":[]})");

  // The user works in the packages: a canvas of their own, node settings, a document beside them.
  write_file(box_->root / "b" / "canvases" / "mine" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"mine"})");
  const fs::path node_json = box_->root / "b" / "nodes" / "n_greet" / "node.json";
  auto decl = json::Json::parse(slurp(node_json));
  decl["config"]["api_key"] = "user's key";
  write_file(node_json, decl.dump());
  write_file(box_->root / "b" / ".update.log", "updated 1: 0.9 -> 1.0, migrated: \n");
  fs::remove_all(box_->root / "c" / "canvases" / "default");  // a canvas the user deleted

  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":[]})");
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":[]})");
  const auto downloads = [&] {
    int n = 0;
    for (const auto& r : server_->requests())
      n += r["path"].get<std::string>().rfind("/market/download/", 0) == 0;
    return n;
  };
  EXPECT_EQ(downloads(), 2) << "nothing downloaded again";

  // A file that came from the package is damaged: one repair, and the user's work is carried over.
  write_file(box_->root / "b" / "docs" / "AGENT.md", "overwritten");
  a = sync();
  EXPECT_EQ(a.body, R"({"errors":[],"installed":[],"ok":true,"repaired":["b"]})");
  EXPECT_NE(slurp(box_->root / "b" / "docs" / "AGENT.md"), "overwritten");
  EXPECT_TRUE(fs::exists(box_->root / "b" / "canvases" / "mine" / "manifest.json"));
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":[]})");

  // A damaged node container is repaired too.
  write_file(box_->root / "c" / "nodes" / "n_chat" / "node.container.v1", "garbage");
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":["c"]})");
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":[]})");
  EXPECT_EQ(downloads(), 4);

  // A copy does not count as installed; a package the account does not own is left alone.
  fs::rename(box_->root / "b", box_->root / "b-copy");
  write_file(box_->root / "z" / "qac.json", R"({"id":"z"})");
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":["b"],"ok":true,"repaired":[]})");
  EXPECT_TRUE(fs::exists(box_->root / "b-copy"));
  EXPECT_EQ(slurp(box_->root / "z" / "qac.json"), R"({"id":"z"})");
}

// A file whose name merely holds ".." is a file of the package like any other: syncs converge.
TEST_F(LibraryTest, NamesWithDoubleDotsAreNoDamage) {
  sign_in();
  serve(PackageSpec("dots").file("docs/v1..2.md", "notes").file("docs/..hidden", "h"));
  server_->script(
      {{"path", "/market/entitlements"}, {"status", 200}, {"body", R"({"entitlements": [{"id": "dots"}]})"}});
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":["dots"],"ok":true,"repaired":[]})");
  EXPECT_TRUE(package_intact(box_->root / "dots"));
  EXPECT_EQ(sync().body, R"({"errors":[],"installed":[],"ok":true,"repaired":[]})");
  // A record naming a ".." segment still leads nowhere.
  const fs::path record = box_->root / "dots" / kInstalledFilesRecord;
  auto r = json::Json::parse(slurp(record));
  r["files"]["docs/../../escape"] = r["files"]["docs/v1..2.md"];
  write_file(record, r.dump());
  EXPECT_EQ(package_intact(box_->root / "dots").error(), "docs/../../escape: not a file of the package");
}

TEST_F(LibraryTest, SyncReportsFailuresPerPackage) {
  sign_in();
  serve(PackageSpec("b"));
  server_->script({{"path", "/market/entitlements"},
                   {"status", 200},
                   {"body", json::Json{{"entitlements",
                                        {{{"id", "missing"}},
                                         {{"id", "b"}},
                                         {{"id", "../x"}},
                                         {{"id", "b"}},
                                         {{"id", pexa::testing::repeated("é", 65)}}}}}
                                .dump()}});
  auto a = sync();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["installed"], json::Json::array({"b"}));
  EXPECT_EQ(a.json["repaired"], json::Json::array());
  EXPECT_EQ(
      a.json["errors"],
      json::Json::array({"missing: download: " + server_->url() + "/market/download/missing: status code 403",
                         "../x: bad product id", pexa::testing::repeated("é", 65) + ": bad product id"}));
}

TEST_F(LibraryTest, DecideRoute) {
  sign_in();
  const fs::path v1 = serve(PackageSpec("p", "1.0"));
  const fs::path v2 = pexa::testing::make_qac(work_.path() / "v2", PackageSpec("p", "2.0"));
  auto decide = [&](json::Json body) { return call(router_, "POST", "/api/install/decide", body.dump()); };

  struct Case {
    json::Json body;
    int status;
    std::string answer;
  };
  const Case refusals[] = {
      {{{"id", "p"}, {"choice", "reject"}}, 400, R"({"error":"id and source required"})"},
      {{{"source", "p"}, {"choice", "reject"}}, 400, R"({"error":"id and source required"})"},
      {{{"id", 5}, {"source", "p"}, {"choice", "reject"}}, 400, R"({"error":"id and source required"})"},
      {{{"id", "p"}, {"source", "p"}, {"choice", "Update"}}, 400, R"({"error":"invalid choice"})"},
      {{{"id", "a..b"}, {"source", "p"}, {"choice", "reject"}}, 400, R"({"error":"bad product id"})"},
      {{{"id", "p"}, {"source", "a/b"}, {"choice", "reject"}}, 400, R"({"error":"bad product id"})"},
      // The rule counts bytes: 65 two-byte characters are too long, 64 are not.
      {{{"id", pexa::testing::repeated("é", 65)}, {"source", "p"}, {"choice", "reject"}},
       400,
       R"({"error":"bad product id"})"},
      {{{"id", "p"}, {"source", pexa::testing::repeated("é", 65)}, {"choice", "reject"}},
       400,
       R"({"error":"bad product id"})"},
      {{{"id", pexa::testing::repeated("é", 64)}, {"source", "p"}, {"choice", "reject"}},
       200,
       json::Json{{"action", "reject"},
                  {"id", pexa::testing::repeated("é", 64)},
                  {"installed_version", nullptr},
                  {"ok", true}}
           .dump()},
      {{{"id", "p"}, {"source", "p"}, {"choice", "reject"}},
       200,
       R"({"action":"reject","id":"p","installed_version":null,"ok":true})"},
      {{{"id", "p"}, {"source", "p"}, {"choice", "update"}, {"version", "1.0"}},
       400,
       R"({"error":"not installed"})"},
  };
  for (const auto& c : refusals) {
    auto a = decide(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_TRUE(server_->requests().empty()) << "nothing downloaded for a refusal";

  // Restore from the marketplace; then an update to the same version is a downgrade.
  auto a = decide({{"id", "p"}, {"source", "p"}, {"choice", "restore"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"action":"reinstall","id":"p","installed_version":null,"ok":true})");
  a = decide({{"id", "p"}, {"source", "p"}, {"choice", "update"}, {"version", "1.0"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body,
            R"({"error":"включите в настройках разрешение на откат версии","installed_version":"1.0"})");
  a = decide({{"id", "p"}, {"source", "p"}, {"choice", "update"}, {"version", "0"}});
  EXPECT_EQ(a.status, 200) << a.body;
  write_file(box_->data / "settings.json", R"({"allow_qac_downgrade": true})");
  a = decide({{"id", "p"}, {"source", "p"}, {"choice", "update"}, {"version", "0.5"}});
  EXPECT_EQ(a.status, 200) << a.body;
  fs::remove(box_->data / "settings.json");

  // An update from a local file to a newer version.
  a = decide({{"id", "p"}, {"source", "file:" + v2.string()}, {"choice", "update"}, {"version", "2.0"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"action":"reinstall","id":"p","installed_version":"1.0","ok":true})");
  EXPECT_EQ(pexa::packages::get_installed_version(box_->root, "p"), "2.0");
  EXPECT_TRUE(package_intact(box_->root / "p"));

  // Restoring replaces the installed package too: an older version only with the user's permission,
  // whether the body names its version or (as the front end does) "0"; the same version reinstalls.
  const std::string refused =
      R"({"error":"включите в настройках разрешение на откат версии","installed_version":"2.0"})";
  for (const char* version : {"1.0", "0", ""}) {
    a = decide({{"id", "p"}, {"source", "file:" + v1.string()}, {"choice", "restore"}, {"version", version}});
    EXPECT_EQ(a.status, 409) << version;
    EXPECT_EQ(a.body, refused) << version;
    EXPECT_EQ(pexa::packages::get_installed_version(box_->root, "p"), "2.0");
  }
  a = decide({{"id", "p"}, {"source", "file:" + v1.string()}, {"choice", "update"}, {"version", "0"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, refused);
  a = decide({{"id", "p"}, {"source", "file:" + v2.string()}, {"choice", "restore"}, {"version", "2.0"}});
  EXPECT_EQ(a.status, 200) << a.body;
  write_file(box_->data / "settings.json", R"({"allow_qac_downgrade": true})");
  a = decide({{"id", "p"}, {"source", "file:" + v1.string()}, {"choice", "restore"}, {"version", "0"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(pexa::packages::get_installed_version(box_->root, "p"), "1.0");
  fs::remove(box_->data / "settings.json");
  a = decide({{"id", "p"}, {"source", "file:" + v2.string()}, {"choice", "update"}, {"version", "2.0"}});
  EXPECT_EQ(a.status, 200) << a.body;

  // A copy beside the original.
  a = decide({{"id", "p"}, {"source", "file:" + v1.string()}, {"choice", "copy"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"action":"copy-install","id":"p","installed_version":"2.0","ok":true,"qac_id":"p-copy"})");
  EXPECT_TRUE(fs::exists(box_->root / "p-copy" / "qac.json"));

  // Failures: the installer's text for a file, the account-error table for a product.
  a = decide({{"id", "p"}, {"source", "file:/nonexistent/x.qac"}, {"choice", "restore"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(a.json["error"].get<std::string>().empty());
  fs::remove(box_->token_file());
  a = decide({{"id", "p"}, {"source", "p"}, {"choice", "restore"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"pexa_not_logged_in"})");

  // Bodies the framework refuses.
  EXPECT_EQ(call(router_, "POST", "/api/install/decide", "{", "application/json").status, 400);
  EXPECT_EQ(call(router_, "POST", "/api/install/decide", "{}", "text/plain").status, 415);
}

}  // namespace
}  // namespace pexa::market
