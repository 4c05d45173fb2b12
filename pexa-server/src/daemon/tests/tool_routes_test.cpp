/*
 * Starts the real daemon in a throwaway sandbox and checks its tool, MCP, MCP-info and health
 * routes over raw HTTP, down to exact statuses and bodies. The fixture gives each test its own
 * daemon, port and token, so what one test does to the token file or the client list can't reach
 * another. Requests to /api/mcp go through one helper that adds the token and session headers,
 * while the other routes are called directly without a token. Taken together, the cases fix the
 * order of the daemon's refusals: origin first, then token, then the body.
 */
#include <gtest/gtest.h>

#include <regex>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so daemon_ goes before box_: the process handle is
// released while the sandbox folders it works in are still there. Keep box_ declared first.
class ToolRoutes : public ::testing::Test {
 protected:
  // Both files must be on disk before the daemon is constructed. Port 0 asks the system for a free
  // port, so the real one is known only from wait_listening(). The fixture writes no mcp_token
  // itself, which is why the token is read only once the daemon listens.
  void SetUp() override {
    write_file(box_.data / "config.json", "{\"port\":0}");
    write_file(box_.desk / "sales" / "qac.json", R"({"id":"sales","title":"S","version":"1.0.0"})");
    daemon_ = std::make_unique<DaemonProcess>(box_.env());
    auto p = daemon_->wait_listening();
    // A failed assertion leaves SetUp here, so an empty result is never dereferenced, and gtest
    // then skips the test body.
    ASSERT_TRUE(p);
    port_ = *p;
    token_ = slurp(box_.data / "mcp_token");
  }

  // An empty auth sends no Authorization header at all, not an empty one. The extra text is pasted
  // in as it is, so each header line in it must bring its own closing CRLF.
  pexa::testing::Answer mcp(const std::string& body, const std::string& auth, const std::string& extra = "") {
    std::string headers = "Content-Type: application/json\r\n" + extra;
    if (!auth.empty()) headers += "Authorization: " + auth + "\r\n";
    return request(port_, "POST", "/api/mcp", headers, body);
  }
  // Uses the token as SetUp read it. It doesn't follow later edits of the file, so after a rewrite
  // it yields the old token.
  std::string bearer() const { return "Bearer " + token_; }

  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string token_;
};

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"settings-panel","version":"0.1.0"}}})";
// The id differs from the one in kInit, so an error that echoes 7 can only have taken it from this
// request.
const std::string kList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})";
// Without an id this is a JSON-RPC notification, which gets no reply object.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

TEST_F(ToolRoutes, BearerTokenIsCheckedOnEveryRequest) {
  const std::string unauthorized = R"({"code":-32001,"message":"Missing or invalid MCP token"})";
  // The scheme is matched with its exact case and a single space, and the token must match whole:
  // one character less or one more is refused. The blank after the token passes because HTTP
  // doesn't count trailing white space as part of a header's value.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"", 401},
      {"bearer " + token_, 401},
      {"Bearer  " + token_, 401},
      {"Bearer " + token_.substr(1), 401},
      {"Bearer " + token_ + "0", 401},
      {"Basic " + token_, 401},
      {"Bearer " + token_ + " ", 200},
      {"Bearer " + token_, 200},
  };
  for (const auto& c : cases) {
    auto a = mcp(kInit, c.auth);
    EXPECT_EQ(a.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(a.body(), unauthorized);
    }
  }
  // The file is read for every request: an edited token takes effect at once.
  write_file(box_.data / "mcp_token", "  0123456789012345678901234567890123456789\n");
  // bearer() still holds the token from before the rewrite, so a daemon that kept the old value in
  // memory would answer 200 here.
  EXPECT_EQ(mcp(kInit, bearer()).status, 401);
  // The file holds two spaces before the 40 digits and a newline after them, yet the bare digits
  // are accepted: white space around the stored token is not part of it.
  EXPECT_EQ(mcp(kInit, "Bearer 0123456789012345678901234567890123456789").status, 200);
  // With no token file every token is refused. A missing file neither opens the route nor leaves
  // the last token in force.
  fs::remove(box_.data / "mcp_token");
  EXPECT_EQ(mcp(kInit, "Bearer 0123456789012345678901234567890123456789").status, 401);
}

TEST_F(ToolRoutes, SessionHeaderAndNotifications) {
  auto init = mcp(kInit, bearer());
  ASSERT_EQ(init.status, 200);
  std::string sid = init.header("mcp-session-id");
  // regex_match must cover the whole value: lower-case hex in groups of 8-4-4-4-12, with nothing
  // before or after.
  EXPECT_TRUE(
      std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << sid;
  auto again = mcp(kInit, bearer());
  EXPECT_NE(again.header("mcp-session-id"), sid);

  // The token is valid, so the 400 comes from the session check alone. The error repeats the
  // request's id, 7 here, and uses null when the request has none.
  auto missing = mcp(kList, bearer());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body(),
            R"({"error":{"code":-32600,"message":"Missing session id"},"id":7,"jsonrpc":"2.0"})");
  auto no_id = mcp(R"({"jsonrpc":"2.0","method":"tools/list"})", bearer());
  EXPECT_EQ(no_id.body(),
            R"({"error":{"code":-32600,"message":"Missing session id"},"id":null,"jsonrpc":"2.0"})");

  auto listed = mcp(kList, bearer(), "mcp-session-id: " + sid + "\r\n");
  EXPECT_EQ(listed.status, 200);
  // The header has to be present, but its value needn't be one the daemon gave out; access rests
  // on the bearer token. The different spelling also shows that the header's name is matched
  // without regard to case.
  auto unknown_session = mcp(kList, bearer(), "Mcp-Session-Id: never-handed-out\r\n");
  EXPECT_EQ(unknown_session.status, 200);

  // A notification passes without a session header, unlike tools/list above, and is answered with
  // 204 and no body.
  auto note = mcp(kInitialized, bearer());
  EXPECT_EQ(note.status, 204);
  EXPECT_EQ(note.body(), "");

  // Same tools as tools/list.
  auto tools = request(port_, "GET", "/api/tools");
  ASSERT_EQ(tools.status, 200);
  auto t = json::parse(tools.body());
  auto l = json::parse(listed.body());
  ASSERT_TRUE(t.ok() && l.ok());
  EXPECT_EQ((*t)["tools"], (*l)["result"]["tools"]);
}

TEST_F(ToolRoutes, HostAndOriginGuard) {
  const std::string refused = R"({"error":"forbidden origin"})";
  const std::string p = std::to_string(port_);
  struct Case {
    std::string extra;
    int status;
  } cases[] = {
      {"Origin: http://localhost:3000\r\n", 200},
      {"Origin: http://127.0.0.1/\r\n", 200},
      {"Origin: http://127.0.0.1:" + p + "\r\n", 200},
      {"Origin: http://localhost\r\n", 200},
      // The desktop window's own pages; only that exact origin.
      {"Origin: quorvane://localhost\r\n", 200},
      {"Origin: quorvane://localhost.evil\r\n", 403},
      {"Origin: http://quorvane.localhost\r\n", 403},
      // The whole origin counts, not its beginning: these name other hosts or no port.
      {"Origin: http://127.0.0.1:" + p + ".evil.example\r\n", 403},
      {"Origin: http://localhost:3000.evil.example\r\n", 403},
      {"Origin: http://127.0.0.1:" + p + "@evil.example\r\n", 403},
      {"Origin: http://127.0.0.1/.evil.example\r\n", 403},
      {"Origin: http://localhost:\r\n", 403},
      {"Origin: http://localhost:+3000\r\n", 403},
      {"Origin: http://localhost:70000\r\n", 403},
      {"Origin: https://localhost\r\n", 403},
      {"Origin: http://localhostx\r\n", 403},
      {"Origin: http://localhost.evil\r\n", 403},
      {"Origin: HTTP://LOCALHOST\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: \r\n", 403},
  };
  for (const auto& c : cases)
    for (const char* target : {"/api/tools", "/api/mcp-info"}) {
      auto a = request(port_, "GET", target, c.extra);
      EXPECT_EQ(a.status, c.status) << target << " " << c.extra;
      if (c.status == 403) {
        EXPECT_EQ(a.body(), refused);
      }
    }
  // The content type and JSON are well formed, so the refusal comes from the origin and not from
  // the body.
  auto run = request(port_, "POST", "/api/tool/run_canvas",
                     "Content-Type: application/json\r\nOrigin: https://evil.example\r\n",
                     R"({"qac_id":"sales","canvas":"default","message":"hi"})");
  EXPECT_EQ(run.status, 403);
  EXPECT_EQ(run.body(), refused);
  // No Origin is sent, so the refusal rests on the host name alone. A page whose name has been
  // pointed at the loopback address counts as same-origin to the browser, and the Host header is
  // what still tells it apart.
  auto rebound =
      request(port_, "GET", "/api/mcp-info", "", "", std::string("evil.example:" + std::to_string(port_)));
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(ToolRoutes, CrossOriginRequestsThatChangeStateAreRefusedBeforeTheirBody) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string json_head = "Content-Type: application/json\r\nAuthorization: " + bearer() + "\r\n";
  struct Case {
    std::string method, target, origin;
    int status;
  } cases[] = {
      {"POST", "/api/tool/list_qacs", "https://evil.example", 403},
      {"POST", "/api/mcp", "http://localhost:3000", 403},
      {"PUT", "/api/settings", "https://evil.example", 403},
      {"DELETE", "/api/ui/qacs/sales", "null", 403},
      {"POST", "/api/version", "https://evil.example", 403},
      {"POST", "/api/version", own, 405},
      {"POST", "/api/version", "http://localhost:" + std::to_string(port_), 405},
      {"POST", "/api/version", "http://localhost:50106", 403},  // not this daemon's port
      {"GET", "/api/version", "https://evil.example", 200},
      {"GET", "/api/tools", "http://localhost:3000", 200},
  };
  for (const auto& c : cases) {
    // A refused head announces a body that never comes: the refusal must not wait for it.
    std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nOrigin: " + c.origin + "\r\n" + json_head;
    if (c.status == 403)
      head += "Content-Length: 1000\r\n\r\n";
    else
      head += "Content-Length: 2\r\n\r\n{}";
    // Each case needs a fresh connection: after a refused head the 1000 announced bytes are still
    // owed, and a following request on the same connection could be taken for them.
    pexa::testing::Connection conn(port_);
    auto a = conn.exchange(head);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(a.body(), R"({"error":"forbidden origin"})");
    }
  }
  // No Authorization header is sent: the tool route, unlike /api/mcp, doesn't ask for the token.
  auto same_site = request(port_, "POST", "/api/tool/list_qacs",
                           "Content-Type: application/json\r\nOrigin: " + own + "\r\n", "{}");
  EXPECT_EQ(same_site.status, 200);
}

TEST_F(ToolRoutes, ToolRouteAndHealth) {
  auto h = request(port_, "GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body(), "ok");
  EXPECT_EQ(h.header("Content-Type"), "text/plain; charset=utf-8");

  auto ok = request(port_, "POST", "/api/tool/list_qacs", "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(ok.status, 200);
  auto v = json::parse(ok.body());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["ok"], true);
  // The sandbox holds a single package, so index 0 doesn't depend on the listing order.
  EXPECT_EQ((*v)["result"][0]["id"], "sales");

  auto bad = request(port_, "POST", "/api/tool/no_such_tool", "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body(), R"({"error":"unknown tool: no_such_tool","ok":false})");

  // The body is valid JSON, so it is the declared type alone that is refused.
  auto plain = request(port_, "POST", "/api/tool/list_qacs", "Content-Type: text/plain\r\n", "{}");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body(), "Expected request with `Content-Type: application/json`");
  // The token is asked for before the body is read; with it, the body's own refusals follow.
  EXPECT_EQ(request(port_, "POST", "/api/mcp", "Content-Type: application/json\r\n", "{").status, 401);
  // Only the start of the text is compared, as what follows is the parser's own wording; rfind
  // with position 0 can match nowhere but at the beginning.
  auto broken = request(port_, "POST", "/api/mcp",
                        "Content-Type: application/json\r\nAuthorization: " + bearer() + "\r\n", "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body().rfind("Failed to parse the request body as JSON: ", 0), 0u) << broken.body();
  // The two quotes make this a valid JSON string of 2,097,154 bytes, 2 past 2 MiB, so it is
  // refused for its size and not its syntax.
  auto big = request(port_, "POST", "/api/tool/list_qacs", "Content-Type: application/json\r\n",
                     "\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
  EXPECT_EQ(big.status, 413);
}

// Names with a NUL or another control character reach no path, through the tool route and through
// tools/call alike: the tool's not-found or bad-name text, and nothing is made on disk.
TEST_F(ToolRoutes, NamesWithControlCharactersAreRefused) {
  write_file(box_.desk / "sales" / "docs" / "AGENT.md", "agent");
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  } cases[] = {
      {"create_canvas", R"({"qac_id":"sales","name":"plan\u0000x"})", "bad canvas name"},
      {"create_canvas", R"({"qac_id":"sales","name":"plan\u007f"})", "bad canvas name"},
      {"list_fund_nodes", R"({"qac_id":"sales\u0000"})", "qac not found: sales\\u0000"},
      {"read_doc", R"({"qac_id":"sales","path":"docs/AGENT.md\u0000.png"})",
       "path not allowed: docs/AGENT.md\\u0000.png (любой существующий файл каталога docs/ QAC; skills/**)"},
      {"open_canvas", R"({"qac_id":"sales","canvas":"default\u001b"})",
       "canvas not found: sales/default\\u001b"},
  };
  const std::string session = "mcp-session-id: " + mcp(kInit, bearer()).header("mcp-session-id") + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string error = json::compact(*json::parse(std::string("\"") + c.error + "\""));
    auto route = request(port_, "POST", std::string("/api/tool/") + c.tool,
                         "Content-Type: application/json\r\n", c.args);
    EXPECT_EQ(route.status, 400);
    EXPECT_EQ(route.body(), R"({"error":)" + error + R"(,"ok":false})");

    const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" +
                             std::string(c.tool) + R"(","arguments":)" + c.args + "}}";
    // The same failure looks different here: the call itself succeeds with 200, and the tool's
    // error travels inside the result, marked by isError.
    auto rpc = mcp(call, bearer(), session);
    EXPECT_EQ(rpc.status, 200);
    auto v = json::parse(rpc.body());
    ASSERT_TRUE(v) << rpc.body();
    EXPECT_EQ((*v)["result"]["isError"], true) << rpc.body();
    EXPECT_EQ(json::compact((*v)["result"]["content"][0]["text"]), error) << rpc.body();
  }
  // The fixture makes no canvases folder, so its absence shows that neither create_canvas case
  // touched the disk, not even for a name cut short at the control character.
  EXPECT_FALSE(fs::exists(box_.desk / "sales" / "canvases"));
}

TEST_F(ToolRoutes, McpInfoListsTheTwentyNewestClients) {
  // clientInfo is optional: a client that leaves it out is listed as "unknown" with an empty
  // version.
  ASSERT_EQ(mcp(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", bearer()).status, 200);
  auto first = json::parse(request(port_, "GET", "/api/mcp-info").body());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*first)["clients"].size(), 1u);
  EXPECT_EQ((*first)["clients"][0]["name"], "unknown");
  EXPECT_EQ((*first)["clients"][0]["version"], "");

  // With the client above this makes 26 connections, so the list has to drop 6 to stay at 20.
  for (int i = 0; i < 25; ++i) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c)" +
                       std::to_string(i) + R"(","version":"1"}}})";
    ASSERT_EQ(mcp(body, bearer()).status, 200);
  }
  auto a = request(port_, "GET", "/api/mcp-info");
  ASSERT_EQ(a.status, 200);
  auto info = json::parse(a.body());
  ASSERT_TRUE(info.ok());
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((*info)["auth"], (json::Json{{"kind", "bearer"}, {"token", token_}}));
  EXPECT_EQ((*info)["auth_required"], true);
  EXPECT_EQ((*info)["port"], port_);
  EXPECT_EQ((*info)["http_url"], "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp");
  // canonical() resolves links in the build path, since the daemon is expected to report the
  // resolved path.
  EXPECT_EQ((*info)["stdio_path"], fs::canonical(std::string(PEXA_BINARY_DIR) + "/bin/pexa-server").string());
  const auto& clients = (*info)["clients"];
  ASSERT_EQ(clients.size(), 20u);
  // Newest first; within one second the creation order is kept.
  std::uint64_t prev = UINT64_MAX;
  // Starting from the largest value lets the first client pass. Equal times are allowed because
  // several connections can fall within one second, so the loop checks that times never rise and
  // doesn't look at the names.
  for (const auto& c : clients) {
    EXPECT_LE(c["connected_at"].get<std::uint64_t>(), prev);
    prev = c["connected_at"];
    EXPECT_EQ(c.size(), 4u);  // the session id is never written out
  }
}

}  // namespace
}  // namespace pexa::daemon
