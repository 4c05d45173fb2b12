// The user-interface routes against the real daemon on a free port: statuses, texts, answer shapes,
// key orders and the files they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "../../http/tests/raw_client.hpp"
#include "account/http_fetch.hpp"
#include "common/json.hpp"
#include "common/testing/text.hpp"
#include "daemon_process.hpp"
#include "ui_test_util.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::Answer;
using pexa::testing::DaemonProcess;
using pexa::testing::golden;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;

constexpr const char* kJson = "application/json";

// One expected exchange: the request and the exact status and body of the answer.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;  // sent with a JSON content type when not empty
  int status;
  std::string want;  // exact; a prefix when it ends with "…"
};

class UiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(box_.data / "config.json", "{\"port\":0}");
    flags_ = box_.root / "flags";
    fs::create_directories(flags_);
  }

  void start(const std::map<std::string, std::string>& extra = {}) {
    auto env = box_.env();
    env["PEXA_TEST_CANCEL_DIR"] = flags_.string();
    for (const auto& [key, value] : extra) env[key] = value;
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = kJson) {
    std::string extra = body.empty() ? "" : "Content-Type: " + type + "\r\n";
    return request(port_, method, target, extra, body);
  }

  void check(const std::vector<Exchange>& exchanges) {
    for (const auto& x : exchanges) {
      auto a = call(x.method, x.target, x.body);
      const std::string what = x.method + " " + x.target + " " + x.body;
      EXPECT_EQ(a.status, x.status) << what;
      if (x.want.ends_with("…")) {
        const std::string prefix = x.want.substr(0, x.want.size() - std::string("…").size());
        EXPECT_TRUE(a.body().starts_with(prefix)) << what << ": " << a.body();
      } else {
        EXPECT_EQ(a.body(), x.want) << what;
      }
      const std::string type = a.header("Content-Type");
      if (x.status >= 400 && x.status != 405 && !x.want.empty()) {
        EXPECT_EQ(type, "text/plain; charset=utf-8") << what;
      } else if (x.status == 200 && !x.want.empty() && x.target.find("/asset/") == std::string::npos) {
        EXPECT_EQ(type, "application/json") << what;
      }
    }
  }

  Json body_json(const Answer& a) { return json::parse(a.body()).value(); }

  Sandbox box_;
  fs::path flags_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(UiRoutes, SettingsActivitiesAndProgress) {
  start();
  const std::string bad_activity = R"({"qac_id":"p","canvas":"c"})";
  check({
      {"GET", "/api/settings", "", 200, "{}"},
      {"GET", "/api/ui/activities", "", 200, "{}"},
      {"GET", "/api/ui/progress", "", 200, "null"},
      {"PUT", "/api/settings", "{", 400, "Failed to parse the request body as JSON: …"},
      {"POST", "/api/ui/activities", bad_activity, 422,
       "Failed to deserialize the JSON body into the target type: missing field `on` at line 1 column 27"},
      {"POST", "/api/ui/activities", R"({"qac_id":"p","canvas":"c","on":"yes"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"yes\", expected a "
       "boolean at line 1 column 33"},
      {"POST", "/api/ui/progress",
       R"({"package_id":"p","node_id":"n","node_label":"N","index":-1,"total":3,"phase":"running"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `-1`, expected u64 "
       "at "
       "line 1 column 58"},
      {"DELETE", "/api/settings", "", 405, ""},
  });
  EXPECT_EQ(call("PUT", "/api/settings", R"({"a":1})", "text/plain").status, 415);
  EXPECT_EQ(call("PUT", "/api/settings", R"({"a":1})", "text/plain").body(),
            "Expected request with `Content-Type: application/json`");

  // A shallow merge: the new favourites replace the old ones, other keys stay.
  write_file(box_.data / "settings.json", R"({"favorites": ["old"], "mcpAutostart": false})");
  auto merged = call("PUT", "/api/settings", R"({"favorites":["demo"]})");
  EXPECT_EQ(merged.status, 200);
  EXPECT_EQ(merged.body(), R"({"favorites":["demo"],"mcpAutostart":false})");
  EXPECT_EQ(slurp(box_.data / "settings.json"),
            "{\n  \"favorites\": [\n    \"demo\"\n  ],\n  \"mcpAutostart\": false\n}");
  for (const char* unchanged : {"[1]", "{}"}) {
    auto a = call("PUT", "/api/settings", unchanged);
    EXPECT_EQ(a.body(), R"({"favorites":["demo"],"mcpAutostart":false})") << unchanged;
  }
  write_file(box_.data / "settings.json", "[true, {\"b\": 1, \"a\": 2}]");
  EXPECT_EQ(call("GET", "/api/settings").body(), R"([true,{"a":2,"b":1}])");
  EXPECT_EQ(call("PUT", "/api/settings", R"({"x":1})").body(), R"([true,{"a":2,"b":1}])");
  EXPECT_EQ(slurp(box_.data / "settings.json"), "[\n  true,\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");

  // Activity switches beside the catalog root.
  const fs::path activities = box_.root / "activities.json";
  EXPECT_EQ(call("POST", "/api/ui/activities", R"({"qac_id":"p","canvas":"b","on":true})").body(),
            R"({"ok":true})");
  EXPECT_EQ(call("POST", "/api/ui/activities", R"({"qac_id":"p","canvas":"a","on":false})").body(),
            R"({"ok":true})");
  EXPECT_EQ(slurp(activities), "{\n  \"p\": {\n    \"a\": false,\n    \"b\": true\n  }\n}");
  EXPECT_EQ(call("GET", "/api/ui/activities").body(), R"({"p":{"a":false,"b":true}})");
  write_file(activities, R"({"p": true})");
  check({{"POST", "/api/ui/activities", R"({"qac_id":"p","canvas":"a","on":true})", 500,
          "bad activities[qac]"}});
  write_file(activities, R"(["p"])");
  check({{"POST", "/api/ui/activities", R"({"qac_id":"p","canvas":"a","on":true})", 500, "bad activities"}});
  EXPECT_EQ(slurp(activities), R"(["p"])");

  // A posted progress event is answered with the same six values and its time, keys in order.
  const double before = static_cast<double>(std::time(nullptr)) - 1;
  EXPECT_EQ(
      call(
          "POST", "/api/ui/progress",
          R"({"package_id":"p","node_id":"n","node_label":"Узел","index":2,"total":3,"phase":"running","x":1})")
          .body(),
      R"({"ok":true})");
  auto progress = call("GET", "/api/ui/progress");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      progress.body(), m,
      std::regex(
          R"(\{"package_id":"p","node_id":"n","node_label":"Узел","index":2,"total":3,"phase":"running","started_at":([0-9.e+]+)\})")))
      << progress.body();
  EXPECT_GE(std::stod(m[1].str()), before);
}

TEST_F(UiRoutes, ChatSessions) {
  write_file(box_.desk / "demo" / "qac.json", R"({"id":"demo","title":"Demo","version":"1.0.0"})");
  write_file(box_.desk / "demo" / "canvases" / "default" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"demo_default","title":"Demo"})");
  start();
  const std::string S = "/api/ui/qacs/demo/chats/default/sessions";
  check({
      {"GET", S, "", 200, R"({"sessions":[]})"},
      {"POST", S, "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
       "CreateBody at line 1 column 1"},
      {"GET", S + "/" + std::string(65, 'a'), "", 404, "bad session id"},
      {"GET", S + "/a_b", "", 404, "bad session id"},
      {"PATCH", S + "/a.b", R"({"title":"x"})", 404, "bad session id"},
      {"PATCH", S + "/a.b/pin", R"({"pinned":true})", 404, "bad session id"},
      {"PATCH", S + "/a.b/brief", R"({"brief":1})", 404, "bad session id"},
      {"GET", S + "/missing", "", 404, "open session: No such file or directory (os error 2)"},
      {"PATCH", S + "/missing", R"({"title":"x"})", 404,
       "open session: No such file or directory (os error 2)"},
      {"PATCH", S + "/missing", R"({"name":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `title` at line 1 column 12"},
      {"PATCH", S + "/missing/brief", R"({"replace":false})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `brief` at line 1 column 17"},
      {"DELETE", S + "/missing", "", 200, R"~({"error":"delete: No such file or directory (os error 2)"})~"},
      {"DELETE", S + "/a_b", "", 200, R"~({"error":"delete: No such file or directory (os error 2)"})~"},
  });

  auto created = call("POST", S, "{}");
  ASSERT_EQ(created.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      created.body(), m,
      std::regex(
          R"~(\{"id":"(s[0-9]+-[0-9a-f]+-[0-9a-f]+)","title":"Новый чат","created":([0-9]+),"updated":([0-9]+),"messages":\[\],"brief":null,"pinned":false\})~")))
      << created.body();
  const std::string id = m[1].str(), t = m[2].str();
  const fs::path file = box_.desk / "chats" / "demo" / "default" / (id + ".json");
  EXPECT_EQ(slurp(file), golden("session_new.json", {{"ID", id}, {"T", t}}));
  EXPECT_EQ(body_json(call("POST", S, R"({"title":""})"))["title"], "");

  // " demo " names the same folder; the session is shown by its id with spaces around it.
  EXPECT_EQ(call("GET", "/api/ui/qacs/%20demo%20/chats/default/sessions/%20" + id + "%20").body(),
            created.body());

  // Pinning leaves `updated`; a rename and a brief change move it.
  write_file(file, std::regex_replace(slurp(file), std::regex("\"updated\": [0-9]+"), "\"updated\": 5"));
  auto pinned = body_json(call("PATCH", S + "/" + id + "/pin", R"({"pinned":true})"));
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_EQ(pinned["updated"], 5);
  const struct Brief {
    const char* stored;
    const char* patch;
    const char* want;
  } briefs[] = {
      {"[1,2]", R"({"brief":[3],"replace":false})", "[1,2,3]"},
      {"[1,2]", R"({"brief":[3]})", "[3]"},
      {"[1,2]", R"({"brief":{"a":1},"replace":false})", R"({"a":1})"},
      {"null", R"({"brief":[4],"replace":false})", "[4]"},
      {"[1]", R"({"brief":null,"replace":null})", "null"},
  };
  for (const auto& b : briefs) {
    ASSERT_EQ(call("PATCH", S + "/" + id + "/brief", std::string(R"({"brief":)") + b.stored + "}").status,
              200);
    auto after = body_json(call("PATCH", S + "/" + id + "/brief", b.patch));
    EXPECT_EQ(json::compact(after["brief"]), b.want) << b.patch;
    EXPECT_GT(after["updated"].get<std::uint64_t>(), 5u);
  }
  auto renamed = call("PATCH", S + "/" + id, R"({"title":"  Мой чат  "})");
  EXPECT_EQ(body_json(renamed)["title"], "  Мой чат  ");
  EXPECT_EQ(json::parse(slurp(file))->at("title"), "  Мой чат  ");

  auto listed = body_json(call("GET", S));
  ASSERT_EQ(listed["sessions"].size(), 2u);
  EXPECT_EQ(listed["sessions"][0]["id"], id) << "pinned first";
  EXPECT_EQ(call("GET", S).body().find(R"({"sessions":[{"id":")" + id +
                                       R"(","message_count":0,"pinned":true,"title":)"),
            0u);

  // A package id or canvas name that breaks the name rule is refused before the store is asked, and
  // a session is made only for a canvas that is installed: nothing is made for either.
  const std::string long_id = std::string(129, 'x');
  check({
      {"POST", "/api/ui/qacs/%2E%2E/chats/default/sessions", "{}", 400, "bad qac_id"},
      {"POST", "/api/ui/qacs/demo/chats/a%2Fb/sessions", "{}", 400, "bad path segment"},
      {"GET", "/api/ui/qacs/" + long_id + "/chats/c/sessions", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/demo/chats/%2E%2E/sessions/" + id, "", 400, "bad path segment"},
      {"PATCH", "/api/ui/qacs/.chats/chats/default/sessions/" + id, R"({"title":"x"})", 400, "bad qac_id"},
      {"DELETE", "/api/ui/qacs/demo/chats/a%5Cb/sessions/" + id, "", 200, R"({"error":"bad path segment"})"},
      {"POST", "/api/ui/qacs/nowhere/chats/default/sessions", "{}", 404, "qac not found: nowhere"},
      {"POST", "/api/ui/qacs/demo/chats/other/sessions", "{}", 404, "canvas not found: demo/other"},
  });
  EXPECT_FALSE(fs::exists(box_.desk / "chats" / "__invalid__"));
  EXPECT_FALSE(fs::exists(box_.desk / "chats" / "default"));
  EXPECT_FALSE(fs::exists(box_.desk / "chats" / "nowhere"));
  EXPECT_FALSE(fs::exists(box_.desk / "chats" / "demo" / "other"));

  EXPECT_EQ(call("DELETE", S + "/" + id).body(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(file));
}

// Packages of the view and removal tests.
void write_catalog(const Sandbox& box) {
  const fs::path d = box.desk;
  write_file(d / "sales" / "qac.json", R"({"id":"sales","title":"Продажи","version":"2.1.0"})");
  write_file(d / "sales" / "icon.png", "PNG");
  write_file(d / "sales" / "logo.PNG", "PNG2");
  write_file(d / "sales" / "ui" / "agent.html", "<h1>__TITLE__</h1><p>__TITLE__: __NODES__</p>");
  for (const char* n : {"n1", "n2"}) {
    write_file(
        d / "sales" / "nodes" / n / "node.json",
        std::string(R"({"id":")") + n +
            R"(","label":"L","kind":"local","position":[1,1],"code":"c.wasm","inputs":[{"port":"in"}],"outputs":[]})");
    write_file(d / "sales" / "nodes" / n / "c.wasm", "");
  }
  fs::create_directories(d / "sales" / "nodes" / "empty");
  write_file(d / "sales" / "nodes" / "file", "");
  const std::string canvas =
      R"({"format":"quorvane-canvas/1","id":"sales_a","title":"Канвас A","graph":{"nodes":[)"
      R"({"id":"n1","path":"nodes/n1","position":[10,20]},{"id":"n2","path":"nodes/n2"}]},"entry_points":[{"port":"in"}]})";
  write_file(d / "sales" / "canvases" / "b" / "manifest.json", canvas);
  write_file(d / "sales" / "canvases" / "a" / "manifest.json", canvas);
  write_file(d / "sales" / "canvases" / "a" / "install.json", R"({"z":1,"a":[]})");
  fs::create_directories(d / "sales" / "canvases" / "c");
  write_file(d / "bare" / "qac.json", R"({"id":"bare"})");
  write_file(d / "legacy" / "manifest.json", R"({"format":"quorvane-canvas/1","id":"legacy","title":"Old"})");
  write_file(d / "odd" / "manifest.json", R"({"id":"odd","version":2})");
  fs::create_directories(d / "odd" / "qac.json");  // not a file: the legacy manifest counts
  write_file(d / "renamed" / "qac.json", R"({"id":"moved","title":"M"})");
  write_file(d / "renamed" / "canvases" / "main" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"m","title":"Main"})");
  fs::create_directories(d / "nomanifest");
  write_file(d / "plain.txt", "x");
  fs::create_symlink(d / "sales", d / "link");
}

TEST_F(UiRoutes, PackageAndCanvasViews) {
  write_catalog(box_);
  start();
  const std::string desk = box_.desk.string();
  auto list = body_json(call("GET", "/api/ui/qacs"));
  std::set<std::string> items;
  for (const Json& item : list) items.insert(json::compact(item));
  EXPECT_EQ(
      items,
      (std::set<std::string>{
          R"({"dir":")" + desk +
              R"(/sales","has_icon":true,"id":"sales","title":"Продажи","version":"2.1.0"})",
          R"({"dir":")" + desk + R"(/bare","has_icon":false,"id":"bare","title":"","version":"0.0.0"})",
          R"({"dir":")" + desk +
              R"(/legacy","has_icon":false,"id":"legacy","title":"Old","version":"0.0.0"})",
          R"({"dir":")" + desk + R"(/renamed","has_icon":false,"id":"moved","title":"M","version":"0.0.0"})",
          R"({"dir":")" + desk + R"(/odd","has_icon":false,"id":"odd","title":"","version":"0.0.0"})",
      }));

  const std::string node1 =
      R"({"code":"c.wasm","id":"n1","inputs":[{"port":"in"}],"kind":"local","label":"L","outputs":[],"position":[10.0,20.0]})";
  const std::string opened_a =
      R"({"install":{"a":[],"z":1},"nodes":[{"decl":{"id":"n1","path":"nodes/n1","position":[10.0,20.0]},"details":)" +
      node1 +
      R"(},{"decl":{"id":"n2","path":"nodes/n2"},"details":{"code":"c.wasm","id":"n2","inputs":[{"port":"in"}],"kind":"local","label":"L","outputs":[],"position":[1,1]}}],)"
      R"("package":{"entry_points":[{"description":"","port":"in","type":"any"}],"format":"quorvane-canvas/1","graph":{"edges":[],"nodes":[{"id":"n1","path":"nodes/n1","position":[10.0,20.0]},{"id":"n2","path":"nodes/n2"}]},"id":"sales_a","title":"Канвас A","version":null}})";
  check({
      {"GET", "/api/ui/qacs/sales/canvases", "", 200, R"(["a","b"])"},
      {"GET", "/api/ui/qacs/legacy/canvases", "", 200, R"(["default"])"},
      {"GET", "/api/ui/qacs/odd/canvases", "", 200, R"(["default"])"},
      {"GET", "/api/ui/qacs/nomanifest/canvases", "", 200, "[]"},
      {"GET", "/api/ui/qacs/none/canvases", "", 200, "[]"},
      {"GET", "/api/ui/qacs/%2E%2E/canvases", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/sales%00/canvases", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/a%0Ab/face", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/sales/open", "", 200, opened_a},
      {"GET", "/api/ui/qacs/%20sales%20/open?canvas=a&other=1", "", 200, opened_a},
      {"GET", "/api/ui/qacs/sales/open?canvas=a%2Fb", "", 400, "bad path segment"},
      {"GET", "/api/ui/qacs/sales/open?canvas=%ZZ", "", 400, "Failed to deserialize query string: …"},
      {"GET", "/api/ui/qacs/sales/open?canvas=zzz", "", 500, "canvas not found: sales/zzz"},
      {"GET", "/api/ui/qacs/legacy/open", "", 200,
       R"({"install":{},"nodes":[],"package":{"entry_points":[],"format":"quorvane-canvas/1","graph":{"edges":[],"nodes":[]},"id":"legacy","title":"Old","version":null}})"},
      {"GET", "/api/ui/qacs/moved/open?canvas=main", "", 200, R"({"install":{},"nodes":[],"package":{…)"},
      {"GET", "/api/ui/qacs/moved/open", "", 500, "no canvas"},
      {"GET", "/api/ui/qacs/nowhere/open", "", 404, "qac not found: nowhere"},
      {"GET", "/api/ui/qacs/./open", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/sales/asset/logo.PNG", "", 200, "PNG2"},
      {"GET", "/api/ui/qacs/sales/asset/..%2Fx", "", 400, "bad asset path"},
      {"GET", "/api/ui/qacs/sales/asset/a%2Fb.png", "", 400, "bad asset path"},
      {"GET", "/api/ui/qacs/sales/asset/a%5Cb.png", "", 400, "bad asset path"},
      {"GET", "/api/ui/qacs/sales/asset/a..b.png", "", 400, "bad asset path"},
      {"GET", "/api/ui/qacs/%2E%2E/asset/x.png", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/sales/asset/missing.png", "", 404, "asset not found"},
      {"GET", "/api/ui/qacs/sales/asset/ui", "", 404, "asset not found"},
      {"GET", "/api/ui/qacs/sales/face", "", 200, R"({"html":"<h1>Продажи</h1><p>Продажи: 2</p>"})"},
      {"GET", "/api/ui/qacs/bare/face", "", 200, R"({"html":null})"},
      {"GET", "/api/ui/qacs/a%2Fb/face", "", 400, "bad qac_id"},
      {"GET", "/api/ui/qacs/sales/stats", "", 200, "{}"},
      {"GET", "/api/ui/qacs/%2E%2E/stats", "", 400, "bad qac_id"},
  });
  const std::pair<const char*, const char*> types[] = {
      {"icon.png", "image/png"},         {"logo.PNG", "application/octet-stream"},
      {"x.jpg", "image/jpeg"},           {"x.jpeg", "image/jpeg"},
      {"x.svg", "image/svg+xml"},        {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},          {".png", "application/octet-stream"},
      {"x", "application/octet-stream"},
  };
  for (const auto& [file, type] : types) {
    write_file(box_.desk / "sales" / file, "bytes");
    auto a = call("GET", std::string("/api/ui/qacs/sales/asset/") + file);
    EXPECT_EQ(a.status, 200) << file;
    EXPECT_EQ(a.header("Content-Type"), type) << file;
  }

  // The face without a nodes folder keeps its placeholder; statistics come from the data folder.
  write_file(box_.desk / "bare" / "ui" / "agent.html", "__TITLE__ __NODES__");
  EXPECT_EQ(call("GET", "/api/ui/qacs/bare/face").body(), R"({"html":"__TITLE__ __NODES__"})");
  write_file(box_.data / "stats" / "sales.json", "[1]");
  EXPECT_EQ(call("GET", "/api/ui/qacs/sales/stats").body(), "[1]");
}

TEST_F(UiRoutes, OpenNeverReadsANodeJsonOutsideThePackage) {
  write_catalog(box_);
  write_file(box_.root / "outside" / "node.json", R"({"secret":"outside"})");
  write_file(box_.desk / "sales" / "canvases" / "a" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"sales_a","title":"A","graph":{"nodes":[)"
             R"({"id":"x","path":"../../outside","position":[1,2]}]}})");
  start();
  check({{"GET", "/api/ui/qacs/sales/open?canvas=a", "", 500,
          "node x: path leaves the package: ../../outside"}});
}

TEST_F(UiRoutes, RemovalAndDuplication) {
  write_catalog(box_);
  write_file(box_.desk / "sales" / "canvases" / "a" / "linked-target", "LINKED");
  fs::create_symlink(box_.desk / "sales" / "canvases" / "a" / "linked-target",
                     box_.desk / "sales" / "canvases" / "a" / "link");
  write_file(box_.desk / "bare" / "canvases" / "broken" / "manifest.json", "{not json");
  write_file(box_.desk / "bare" / "canvases" / "untitled" / "manifest.json", R"({"id":"u"})");
  write_file(box_.root / "activities.json",
             R"({"sales": {"a": true}, "..": {"x": true}, "bare": {"a": false}})");
  start();
  const fs::path trash = box_.data / ".trash";
  check({
      {"DELETE", "/api/ui/qacs/sales", "", 409, "QAC has running canvases — stop them first"},
      // The name rule comes first: ".." names no package, whatever the switches say.
      {"DELETE", "/api/ui/qacs/%2E%2E", "", 400, "bad qac_id"},
      {"DELETE", "/api/ui/qacs/.", "", 400, "bad qac_id"},
      {"DELETE", "/api/ui/qacs/nowhere", "", 404, "qac not found: nowhere"},
      {"DELETE", "/api/ui/qacs/sales/canvases/%2E%2E", "", 400, "bad path segment"},
      {"DELETE", "/api/ui/qacs/./canvases/a", "", 400, "bad path segment"},
      {"DELETE", "/api/ui/qacs/sales/canvases/zzz", "", 404, "canvas not found: sales/zzz"},
      {"POST", "/api/ui/qacs/sales/canvases/./duplicate", "{}", 400, "bad path segment"},
      {"POST", "/api/ui/qacs/sales/canvases/zzz/duplicate", "{}", 404, "canvas not found: sales/zzz"},
  });
  EXPECT_TRUE(fs::is_directory(box_.desk / "sales"));
  EXPECT_FALSE(fs::exists(trash)) << "nothing was moved";

  // Duplicates: -copy, -copy-2, -copy-3; the copy's manifest names it, links become files.
  const fs::path canvases = box_.desk / "sales" / "canvases";
  for (const char* want : {"a-copy", "a-copy-2", "a-copy-3"}) {
    auto a = call("POST", "/api/ui/qacs/sales/canvases/a/duplicate", "{}");
    EXPECT_EQ(a.body(), std::string(R"({"canvas":")") + want + R"(","ok":true})");
    auto manifest = json::parse(slurp(canvases / want / "manifest.json")).value();
    EXPECT_EQ(manifest["title"], "Канвас A (копия)");
    EXPECT_EQ(manifest["id"], want);
  }
  EXPECT_EQ(slurp(canvases / "a-copy" / "manifest.json").substr(0, 20), "{\n  \"entry_points\": ");
  EXPECT_FALSE(fs::is_symlink(canvases / "a-copy" / "link"));
  EXPECT_EQ(slurp(canvases / "a-copy" / "link"), "LINKED");
  EXPECT_EQ(slurp(canvases / "a-copy" / "install.json"), R"({"z":1,"a":[]})");
  EXPECT_EQ(call("POST", "/api/ui/qacs/bare/canvases/broken/duplicate", "").body(),
            R"({"canvas":"broken-copy","ok":true})");
  EXPECT_EQ(slurp(box_.desk / "bare" / "canvases" / "broken-copy" / "manifest.json"), "{not json");
  EXPECT_EQ(call("POST", "/api/ui/qacs/bare/canvases/untitled/duplicate", "{}").status, 200);
  EXPECT_EQ(json::parse(slurp(box_.desk / "bare" / "canvases" / "untitled-copy" / "manifest.json")).value(),
            (Json{{"id", "untitled-copy"}, {"title", "untitled (копия)"}}));

  // A canvas goes to .trash as <package>-<canvas>-<seconds>, a package as <package>-<nanoseconds>.
  auto removed = body_json(call("DELETE", "/api/ui/qacs/sales/canvases/b"));
  EXPECT_EQ(removed["ok"], true);
  std::smatch m;
  const std::string canvas_entry = removed["trash"].get<std::string>();
  ASSERT_TRUE(std::regex_match(canvas_entry, m, std::regex(trash.string() + "/sales-b-([0-9]{10})")))
      << canvas_entry;
  EXPECT_TRUE(fs::is_regular_file(fs::path(canvas_entry) / "manifest.json"));
  EXPECT_FALSE(fs::exists(canvases / "b"));

  auto gone = call("DELETE", "/api/ui/qacs/bare");
  const std::string package_entry = body_json(gone)["trash"].get<std::string>();
  EXPECT_TRUE(std::regex_match(package_entry, std::regex(trash.string() + "/bare-[0-9]{19}"))) << gone.body();
  EXPECT_TRUE(fs::is_regular_file(fs::path(package_entry) / "qac.json"));
  EXPECT_FALSE(fs::exists(box_.desk / "bare"));
  EXPECT_EQ(call("DELETE", "/api/ui/qacs/bare").status, 404);

  // A plain file where .trash belongs: the operating system's text, nothing moved.
  fs::remove_all(trash);
  write_file(trash, "");
  check({{"DELETE", "/api/ui/qacs/legacy", "", 500, "Not a directory (os error 20)"},
         {"DELETE", "/api/ui/qacs/sales/canvases/a", "", 500, "Not a directory (os error 20)"}});
  EXPECT_TRUE(fs::is_directory(box_.desk / "legacy"));
  EXPECT_TRUE(fs::is_directory(canvases / "a"));
}

TEST_F(UiRoutes, RunRefusalsAndToolFailures) {
  write_catalog(box_);
  write_file(box_.desk / "bare" / "canvases" / "broken" / "manifest.json", "{not json");
  start();
  const std::string no_entry = R"({"message":"hi"})";
  check({
      {"POST", "/api/ui/qacs/%2E%2E/run", R"({"entry_port":"in"})", 200, R"({"error":"bad qac_id"})"},
      {"POST", "/api/ui/qacs/./run", R"({"entry_port":"in"})", 200, R"({"error":"bad qac_id"})"},
      {"POST", "/api/ui/qacs/sales%00/run", R"({"entry_port":"in"})", 200, R"({"error":"bad qac_id"})"},
      {"POST", "/api/ui/qacs/sales/run", R"({"entry_port":"in","canvas":"a/b"})", 200,
       R"({"error":"bad path segment"})"},
      {"POST", "/api/ui/qacs/sales/run", R"({"entry_port":"in","canvas":""})", 200,
       R"({"error":"bad path segment"})"},
      {"POST", "/api/ui/qacs/sales/run", no_entry, 422,
       "Failed to deserialize the JSON body into the target type: missing field `entry_port` at line 1 "
       "column 16"},
      {"GET", "/api/ui/qacs/sales/run", "", 405, ""},
  });
  EXPECT_EQ(call("POST", "/api/ui/qacs/sales/run", R"({"entry_port":"in"})", "text/plain").status, 415);
  EXPECT_FALSE(fs::exists(box_.desk / "chats")) << "refused runs make no chat session";
  EXPECT_FALSE(fs::exists(box_.data / "stats")) << "and no statistics";

  // The run of a package or canvas that is not installed: the tool's answer, no chat session (the
  // chat store is not even made), and the statistics of an installed package count the error; a
  // package that is not there gets no statistics file.
  check({
      {"POST", "/api/ui/qacs/nope/run", R"({"entry_port":"in","message":"hi"})", 200,
       R"({"error":"qac not found: nope"})"},
      {"POST", "/api/ui/qacs/sales/run", R"({"entry_port":"in","canvas":"zzz"})", 200,
       R"({"error":"canvas not found: sales/zzz"})"},
      // A package found by the id it states, in a folder of another name.
      {"POST", "/api/ui/qacs/moved/run", R"({"entry_port":"in","canvas":"zzz"})", 200,
       R"({"error":"canvas not found: moved/zzz"})"},
      // With a session id that names nothing the run fails the same way.
      {"POST", "/api/ui/qacs/nope/run", R"({"entry_port":"in","session_id":"x"})", 200,
       R"({"error":"qac not found: nope"})"},
  });
  EXPECT_FALSE(fs::exists(box_.desk / "chats"));
  EXPECT_FALSE(fs::exists(box_.data / "stats" / "nope.json"));
  auto stats = json::parse(slurp(box_.data / "stats" / "sales.json")).value();
  EXPECT_EQ(stats["zzz"]["errors_total"], 1);
  EXPECT_EQ(stats["zzz"]["runs"], 0);
  EXPECT_EQ(stats["zzz"]["log"][0]["error"], "canvas not found: sales/zzz");
  EXPECT_EQ(json::parse(slurp(box_.data / "stats" / "moved.json")).value()["zzz"]["errors_total"], 1);
  EXPECT_FALSE(stats.contains("daily"));

  // A canvas that is there but fails to load: its new chat session stays empty, and the answer carries
  // no session id.
  auto failed = call("POST", "/api/ui/qacs/bare/run", R"({"entry_port":"in","canvas":"broken"})");
  EXPECT_TRUE(body_json(failed).contains("error")) << failed.body();
  EXPECT_FALSE(body_json(failed).contains("session_id")) << failed.body();
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(box_.desk / "chats" / "bare" / "broken"))
    sessions.push_back(e.path());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(slurp(sessions[0]).find("\"messages\": []"), std::string::npos);
}

TEST_F(UiRoutes, CancelWritesTheStopFlagsWithoutFollowingLinks) {
  start();
  check({
      {"POST", "/api/ui/qacs/%20demo%20/run/cancel", "", 200, R"({"ok":true})"},
      {"POST", "/api/ui/qacs/demo/run/cancel", "", 200, R"({"ok":true})"},
      {"POST", "/api/ui/qacs/%2E%2E/run/cancel", "", 200, R"({"error":"bad qac_id","ok":false})"},
      {"POST", "/api/ui/qacs/./run/cancel", "", 200, R"({"error":"bad qac_id","ok":false})"},
  });
  EXPECT_EQ(slurp(flags_ / "pexa_cancel_demo"), "stop");
  EXPECT_EQ(slurp(flags_ / "pexa_cancel_flag"), "stop");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(flags_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"pexa_cancel_demo", "pexa_cancel_flag"}));

  // A link planted at a flag's path is not followed: its target keeps its bytes, the other flag is
  // written, and the answer stays ok.
  write_file(box_.root / "victim", "precious");
  fs::remove(flags_ / "pexa_cancel_flag");
  fs::create_symlink(box_.root / "victim", flags_ / "pexa_cancel_flag");
  fs::remove(flags_ / "pexa_cancel_demo");
  EXPECT_EQ(call("POST", "/api/ui/qacs/demo/run/cancel").body(), R"({"ok":true})");
  EXPECT_EQ(slurp(box_.root / "victim"), "precious");
  EXPECT_EQ(slurp(flags_ / "pexa_cancel_demo"), "stop");
  // A second name of another file, or a pipe, is not written through either.
  fs::remove(flags_ / "pexa_cancel_demo");
  fs::create_hard_link(box_.root / "victim", flags_ / "pexa_cancel_demo");
  EXPECT_EQ(
      call("POST", "/api/ui/qacs/demo/run/cancel").body(),
      R"~({"error":"Operation not permitted (os error 1); Too many levels of symbolic links (os error 40)","ok":false})~");
  fs::remove(flags_ / "pexa_cancel_flag");
  ASSERT_EQ(::mkfifo((flags_ / "pexa_cancel_x").c_str(), 0600), 0);
  EXPECT_EQ(call("POST", "/api/ui/qacs/x/run/cancel").body(), R"({"ok":true})")
      << "the pipe fails, the flag is fine";
  EXPECT_EQ(slurp(flags_ / "pexa_cancel_flag"), "stop");
  EXPECT_EQ(slurp(box_.root / "victim"), "precious");

  // Neither flag can be written: both texts.
  fs::remove_all(flags_);
  EXPECT_EQ(
      call("POST", "/api/ui/qacs/demo/run/cancel").body(),
      R"~({"error":"No such file or directory (os error 2); No such file or directory (os error 2)","ok":false})~");
}

// Every canvas name the agent tools accept is one the front end's routes reach afterwards: the canvas
// opens, runs, is duplicated and removed. Names no route could take as they stand (past 128 bytes,
// though 128 characters or fewer, white space the routes would trim away, control and bidirectional
// format characters) are refused with "bad canvas name", and so is a copy whose name would grow past
// 128 bytes; nothing is made for them.
// A canvas folder that a package brought or a hand made under a name no route reaches as itself is not
// listed: " default" would be shown, and every route and tool asked for it would reach "default".
TEST_F(UiRoutes, CanvasFoldersNoNameReachesAreNotListed) {
  const std::string canvas = R"({"format":"quorvane-canvas/1","id":"c","title":"C"})";
  const fs::path d = box_.desk / "odd";
  write_file(d / "qac.json", R"({"id":"odd","title":"Odd"})");
  for (const char* name : {"default", " default", "default\u00A0", "x\u202Ey"})
    write_file(d / "canvases" / name / "manifest.json", canvas);
  start();
  check({{"GET", "/api/ui/qacs/odd/canvases", "", 200, "[\"default\",\"x\u202Ey\"]"}});
  auto listed = body_json(call("POST", "/api/tool/list_qacs", "{}"))["result"];
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["canvases"], Json::parse("[\"default\",\"x\u202Ey\"]"));
}

TEST_F(UiRoutes, EveryCanvasNameTheToolsAcceptIsOneTheRoutesReach) {
  write_catalog(box_);
  start();
  using pexa::testing::repeat;
  const struct {
    std::string name;
    bool made;
  } cases[] = {
      {"plan", true},
      {repeat("é", 64), true},   // 128 bytes
      {repeat("é", 65), false},  // 65 characters, 130 bytes
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {std::string(123, 'y'), true},  // its first copy takes the last free byte
      {"plan\x01x", false},
      {"plan\u009b", false},
      {"plan\u202Etxt.exe", false},
      {"a\u2066b", false},
      {"a\u200Fb", false},
      {".", false},
      {"..", false},
      {" plan2", false},
      {"plan2 ", false},
      {"plan2\u00A0", false},
  };
  const fs::path canvases = box_.desk / "sales" / "canvases";
  auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(canvases)) out.insert(e.path().filename());
    return out;
  };
  for (const auto& c : cases) {
    const std::string shown = json::compact(Json(c.name));
    SCOPED_TRACE(shown);
    const std::string at = "/api/ui/qacs/sales/canvases/" + account::encode_path_segment(c.name);
    const auto before = folders();
    // Made empty, and as a copy of another canvas.
    for (const Json& args : {Json{{"qac_id", "sales"}, {"name", c.name}},
                             Json{{"qac_id", "sales"}, {"name", c.name}, {"from", "a"}}}) {
      auto made = call("POST", "/api/tool/create_canvas", args.dump());
      if (!c.made) {
        EXPECT_EQ(made.status, 400);
        EXPECT_EQ(made.body(), R"({"error":"bad canvas name","ok":false})");
        EXPECT_EQ(folders(), before);
        continue;
      }
      ASSERT_EQ(made.status, 200) << made.body();
      EXPECT_EQ(made.body(), R"({"ok":true,"result":{"canvas":)" + shown + "}}");

      auto opened = call("GET", "/api/ui/qacs/sales/open?canvas=" + account::encode_path_segment(c.name));
      ASSERT_EQ(opened.status, 200) << opened.body();
      EXPECT_EQ(body_json(opened)["package"]["id"], "sales_" + c.name);
      auto ran = call("POST", "/api/ui/qacs/sales/run",
                      Json{{"entry_port", "in"}, {"canvas", c.name}, {"message", "hi"}}.dump());
      ASSERT_EQ(ran.status, 200);
      EXPECT_TRUE(body_json(ran)["runs"].is_array()) << ran.body();

      // Copies are named "{name}-copy", "{name}-copy-2", … while that stays within 128 bytes.
      std::vector<std::string> copies;
      for (const std::string& copy : {c.name + "-copy", c.name + "-copy-2"}) {
        const auto without = folders();
        auto duplicated = call("POST", at + "/duplicate", "{}");
        if (copy.size() > 128) {
          EXPECT_EQ(duplicated.status, 400);
          EXPECT_EQ(duplicated.body(), "bad canvas name");
          EXPECT_EQ(folders(), without);
          break;
        }
        EXPECT_EQ(duplicated.body(), R"({"canvas":)" + json::compact(Json(copy)) + R"(,"ok":true})");
        EXPECT_EQ(call("GET", "/api/ui/qacs/sales/open?canvas=" + account::encode_path_segment(copy)).status,
                  200);
        copies.push_back(copy);
      }
      for (const std::string& copy : copies)
        EXPECT_EQ(call("DELETE", "/api/ui/qacs/sales/canvases/" + account::encode_path_segment(copy)).status,
                  200);

      auto removed = call("DELETE", at);
      EXPECT_EQ(removed.status, 200) << removed.body();
      EXPECT_EQ(folders(), before);
      // Trash entries of canvases are named to the second: the next removal of the same name must not
      // meet this one.
      fs::remove_all(box_.data / ".trash");
    }
  }
}

// Every route takes a package id and a canvas name through the one name rule before it looks at
// anything else, and from then on uses only the trimmed form: the id spelled with white space around it
// is the package itself, for the guard of a removal as for the removal, for a run as for its chat
// session and statistics. A chat session is made only for a canvas that is installed.
TEST_F(UiRoutes, EveryRouteReadsTheNamesByTheOneRuleFirst) {
  const fs::path t1 = box_.desk / "t1";
  write_file(t1 / "qac.json", R"({"id":"t1","title":"T1","version":"1.0.0"})");
  write_file(t1 / "canvases" / "default" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"t1_default","title":"D","graph":{"nodes":[)"
             R"({"id":"n1","path":"nodes/n1"}]},"entry_points":[{"port":"in"}]})");
  write_file(
      t1 / "nodes" / "n1" / "node.json",
      R"({"id":"n1","label":"L","kind":"local","position":[1,1],"code":"c.wasm","inputs":[{"port":"in"}],"outputs":[]})");
  write_file(t1 / "nodes" / "n1" / "c.wasm", "");
  write_file(t1 / "icon.png", "PNG");
  write_file(t1 / "ui" / "agent.html", "<b>__TITLE__</b>");
  write_file(box_.data / "stats" / "t1.json", R"({"default":{"runs":7}})");
  write_file(box_.data / "snapshots" / "t1" / "s1.json", R"({"data":{"n":1},"name":"s1"})");
  const std::string sid = "s1-2-3";
  write_file(box_.desk / "chats" / "t1" / "default" / (sid + ".json"),
             R"({"id":"s1-2-3","title":"T","created":1,"updated":2,"messages":[]})");
  // The market answers nothing: the update check's answer is the same failure for every spelling.
  start({{"PEXA_MARKET_BASE", "http://127.0.0.1:1"}});

  // White space (Unicode White_Space) around a name is no part of it.
  const std::vector<std::string> ids = {"%20t1", "t1%20", "%09t1%0A", "%C2%A0t1", "%E3%80%80t1%E2%80%A8"};
  const std::vector<std::string> canvases = {"%20default", "default%C2%A0", "%E2%80%83default"};
  auto spelled = [](std::string target, const std::string& id, const std::string& canvas) {
    auto put = [&](const std::string& key, const std::string& value) {
      for (auto at = target.find(key); at != std::string::npos; at = target.find(key, at + value.size()))
        target.replace(at, key.size(), value);
    };
    put("{id}", id);
    put("{c}", canvas);
    return target;
  };

  // Routes that change nothing answer for each spelling what they answer for the name itself.
  const std::vector<std::string> reads = {
      "/api/ui/qacs/{id}/canvases",
      "/api/ui/qacs/{id}/open",
      "/api/ui/qacs/{id}/open?canvas={c}",
      "/api/ui/qacs/{id}/stats",
      "/api/ui/qacs/{id}/face",
      "/api/ui/qacs/{id}/asset/icon.png",
      "/api/ui/qacs/{id}/snapshots",
      "/api/ui/qacs/{id}/snapshots/s1",
      "/api/ui/qacs/{id}/update/check",
      "/api/ui/qacs/{id}/chats/{c}/sessions",
      "/api/ui/qacs/{id}/chats/{c}/sessions/" + sid,
  };
  for (const std::string& target : reads) {
    const Answer plain = call("GET", spelled(target, "t1", "default"));
    ASSERT_EQ(plain.status, 200) << target << ": " << plain.body();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string odd = spelled(target, ids[i], canvases[i % canvases.size()]);
      const Answer a = call("GET", odd);
      EXPECT_EQ(a.status, plain.status) << odd;
      EXPECT_EQ(a.body(), plain.body()) << odd;
    }
  }

  // The canvas is switched on under the names as the rule gives them, which the removal's guard reads.
  check({
      {"POST", "/api/ui/activities", R"({"qac_id":" t1\u00a0","canvas":"\u3000default","on":true})", 200,
       R"({"ok":true})"},
      {"POST", "/api/ui/activities", R"({"qac_id":"..","canvas":"default","on":true})", 400, "bad qac_id"},
      {"POST", "/api/ui/activities", R"({"qac_id":"t1","canvas":"a/b","on":true})", 400, "bad path segment"},
  });
  EXPECT_EQ(json::parse(slurp(box_.root / "activities.json")).value(), (Json{{"t1", {{"default", true}}}}));

  // Routes that change something do it to t1 and its canvas, never to a second folder of another name.
  auto copy_of = [](std::size_t i) {
    return i == 0 ? "default-copy" : "default-copy-" + std::to_string(i + 1);
  };
  const std::string refused = "QAC has running canvases — stop them first";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const std::string& canvas = canvases[i % canvases.size()];
    SCOPED_TRACE(id + " " + canvas);
    check({
        {"DELETE", "/api/ui/qacs/" + id, "", 409, refused},
        {"POST", "/api/ui/qacs/" + id + "/run/cancel", "", 200, R"({"ok":true})"},
        {"POST", "/api/ui/qacs/" + id + "/snapshots", R"({"name":"s2","data":{}})", 200, R"({"id":"s2",…)"},
        {"PATCH", spelled("/api/ui/qacs/{id}/chats/{c}/sessions/", id, canvas) + sid, R"({"title":"T"})", 200,
         R"({"id":"s1-2-3","title":"T",…)"},
        {"POST", spelled("/api/ui/qacs/{id}/chats/{c}/sessions", id, canvas), "{}", 200, R"({"id":"s…)"},
    });
    auto ran =
        body_json(call("POST", "/api/ui/qacs/" + id + "/run", R"({"entry_port":"in","canvas":" default "})"));
    EXPECT_EQ(ran["runs"].size(), 1u);
    EXPECT_TRUE(ran["session_id"].is_string());
    EXPECT_EQ(call("POST", spelled("/api/ui/qacs/{id}/canvases/{c}/duplicate", id, canvas), "{}").body(),
              R"({"canvas":")" + copy_of(i) + R"(","ok":true})");
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto removed = call("DELETE", spelled("/api/ui/qacs/{id}/canvases/{c}", ids[i], "%20" + copy_of(i)));
    EXPECT_EQ(removed.status, 200) << ids[i] << ": " << removed.body();
  }
  auto listing = [](const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename());
    return out;
  };
  EXPECT_EQ(listing(box_.desk), (std::set<std::string>{"chats", "t1"}));
  EXPECT_EQ(listing(t1 / "canvases"), (std::set<std::string>{"default"}));
  EXPECT_EQ(listing(box_.desk / "chats"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(listing(box_.desk / "chats" / "t1"), (std::set<std::string>{"default"}));
  EXPECT_EQ(listing(box_.desk / "chats" / "t1" / "default").size(), 1 + 2 * ids.size());
  EXPECT_EQ(listing(flags_), (std::set<std::string>{"pexa_cancel_t1", "pexa_cancel_flag"}));
  EXPECT_EQ(listing(box_.data / "snapshots"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(listing(box_.data / "snapshots" / "t1"), (std::set<std::string>{"s1.json", "s2.json"}));
  EXPECT_EQ(listing(box_.data / "stats"), (std::set<std::string>{"t1.json"}));
  EXPECT_EQ(json::parse(slurp(box_.data / "stats" / "t1.json"))->at("default")["runs"], 7 + ids.size());
  for (const std::string& entry : listing(box_.data / ".trash"))
    EXPECT_TRUE(entry.starts_with("t1-default-copy")) << entry;

  // Names that no installed canvas has: the route's not-found answer, and nothing made for them.
  const auto chats_before = pexa::testing::tree(box_.desk / "chats");
  check({
      {"POST", "/api/ui/qacs/no-such/chats/x%E2%80%AEy/sessions", "{}", 404, "qac not found: no-such"},
      {"POST", "/api/ui/qacs/t1/chats/x%E2%80%AEy/sessions", "{}", 404, "canvas not found: t1/x\u202Ey"},
      {"POST", "/api/ui/qacs/no-such/run", R"({"entry_port":"in"})", 200,
       R"({"error":"qac not found: no-such"})"},
      {"POST", "/api/ui/qacs/t1/run", R"({"entry_port":"in","canvas":"x\u202Ey"})", 200,
       "{\"error\":\"canvas not found: t1/x\u202Ey\"}"},
      {"POST", "/api/ui/qacs/x%E2%80%AEy/run", R"({"entry_port":"in"})", 200,
       "{\"error\":\"qac not found: x\u202Ey\"}"},
      {"DELETE", "/api/ui/qacs/%2E%2E", "", 400, "bad qac_id"},
  });
  EXPECT_EQ(pexa::testing::tree(box_.desk / "chats"), chats_before);
  // The failed run of a package that is not there makes no statistics file either.
  EXPECT_EQ(listing(box_.data / "stats"), (std::set<std::string>{"t1.json"}));
  EXPECT_TRUE(fs::is_directory(t1));
}

// The trash takes removed packages and canvases only as a real folder of this user: with a link in its
// place a removal is refused and nothing moves to where the link leads, nor does the start take
// anything from there.
TEST_F(UiRoutes, TheTrashIsNeverReachedThroughALink) {
  write_catalog(box_);
  const fs::path elsewhere = box_.root / "elsewhere";
  fs::create_directories(box_.data);
  // What an interrupted removal would have left in a trash: the start gives such snapshots back to
  // their package, but never from behind a link.
  write_file(elsewhere / "sales-1.snapshots" / "s.json", R"({"data":{},"name":"s"})");
  fs::create_directory_symlink(elsewhere, box_.data / ".trash");
  const auto outside = pexa::testing::tree(elsewhere);
  start();
  check({
      {"DELETE", "/api/ui/qacs/legacy", "", 500, "Not a directory (os error 20)"},
      {"DELETE", "/api/ui/qacs/sales/canvases/a", "", 500, "Not a directory (os error 20)"},
  });
  EXPECT_TRUE(fs::is_regular_file(box_.desk / "legacy" / "manifest.json"));
  EXPECT_TRUE(fs::is_regular_file(box_.desk / "sales" / "canvases" / "a" / "manifest.json"));
  EXPECT_EQ(pexa::testing::tree(elsewhere), outside);
  EXPECT_TRUE(fs::is_symlink(box_.data / ".trash"));
  EXPECT_FALSE(fs::exists(box_.data / "snapshots" / "sales"));

  // A real folder in its place takes them.
  fs::remove(box_.data / ".trash");
  EXPECT_EQ(call("DELETE", "/api/ui/qacs/legacy").status, 200);
  EXPECT_FALSE(fs::exists(box_.desk / "legacy"));
  EXPECT_EQ(pexa::testing::tree(elsewhere), outside);
}

// A control character in a name that a route makes part of a path is refused like any other bad
// name (a NUL would cut the path short at the system call), and nothing in the catalog changes.
TEST_F(UiRoutes, ControlCharactersInNamesAreRefused) {
  write_catalog(box_);
  write_file(box_.root / "secret.png", "secret");
  fs::create_symlink(box_.root / "secret.png", box_.desk / "sales" / "leak.png");
  ASSERT_EQ(::mkfifo((box_.desk / "sales" / "fifo.png").c_str(), 0600), 0);
  start();
  auto tree = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(box_.desk))
      out.insert(e.path().string() + (e.is_symlink() ? "@" : ""));
    return out;
  };
  const auto before = tree();
  const std::string S = "/api/ui/qacs/sales/chats/a/sessions";
  const std::pair<std::string, std::string> controls[] = {
      {"%00", "\\u0000"}, {"%01", "\\u0001"}, {"%1F", "\\u001f"}, {"%7F", "\\u007f"}, {"%C2%9B", "\\u009b"}};
  for (const auto& [c, escaped] : controls) {
    check({
        {"GET", "/api/ui/qacs/sales" + c + "/canvases", "", 400, "bad qac_id"},
        {"GET", "/api/ui/qacs/sales" + c + "/open", "", 400, "bad qac_id"},
        {"GET", "/api/ui/qacs/sales/open?canvas=a" + c, "", 400, "bad path segment"},
        {"GET", "/api/ui/qacs/sales" + c + "/face", "", 400, "bad qac_id"},
        {"GET", "/api/ui/qacs/sales" + c + "/stats", "", 400, "bad qac_id"},
        {"GET", "/api/ui/qacs/sales" + c + "/update/check", "", 400, "bad qac_id"},
        {"GET", "/api/ui/qacs/sales/asset/logo.PNG" + c, "", 400, "bad asset path"},
        {"GET", "/api/ui/qacs/sales" + c + "/asset/logo.PNG", "", 400, "bad qac_id"},
        {"DELETE", "/api/ui/qacs/sales" + c, "", 400, "bad qac_id"},
        {"DELETE", "/api/ui/qacs/sales/canvases/a" + c, "", 400, "bad path segment"},
        {"POST", "/api/ui/qacs/sales/canvases/a" + c + "/duplicate", "{}", 400, "bad path segment"},
        {"POST", "/api/ui/qacs/sales" + c + "/run", R"({"entry_port":"in"})", 200, R"({"error":"bad qac_id"})"},
        {"POST", "/api/ui/qacs/sales/run", R"({"entry_port":"in","canvas":"a)" + escaped + R"("})", 200,
         R"({"error":"bad path segment"})"},
        {"POST", "/api/ui/qacs/sales" + c + "/run/cancel", "", 200, R"({"error":"bad qac_id","ok":false})"},
        {"GET", S + "/abc" + c, "", 404, "bad session id"},
        // A refused id names the file ".json", which the store never writes.
        {"DELETE", S + "/abc" + c, "", 200, R"x({"error":"delete: No such file or directory (os error 2)"})x"},
    });
  }
  // Assets are regular files of the package: a link out of it or a FIFO is none.
  check({
      {"GET", "/api/ui/qacs/sales/asset/leak.png", "", 404, "asset not found"},
      {"GET", "/api/ui/qacs/sales/asset/fifo.png", "", 404, "asset not found"},
      {"GET", "/api/ui/qacs/link/asset/logo.PNG", "", 200, "PNG2"},
  });
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace pexa::daemon
