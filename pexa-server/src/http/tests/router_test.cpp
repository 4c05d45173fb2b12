/*
 * Exercises routing, request parsing, the origin and host checks and static file serving in one
 * process, without a socket. Requests are built by hand with make() and given to a Router, or
 * straight to a guard or handler, and the returned Response is compared by status, body and
 * headers. Handlers answer with text that shows which one ran and with which parameters, and
 * tagging layers leave a trace of the order in which an answer passed them. Most tests walk a
 * table of cases, so a new rule usually means a new row. The static file tests work on a real
 * folder tree built afresh for each test.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "http/guards.hpp"
#include "http/static_files.hpp"
#include "layer_trace.hpp"

namespace pexa::http {
namespace {

using pexa::testing::body_and_layers;
using pexa::testing::tag_layer;

Request make(const std::string& method, const std::string& target, std::string body = "",
             std::string content_type = "") {
  Request r;
  r.msg.method_string(method);
  r.msg.target(target);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  // An empty content_type sends no header at all, which is how the JSON test gets a request
  // without Content-Type.
  if (!content_type.empty()) r.msg.set(bhttp::field::content_type, content_type);
  r.msg.body() = std::move(body);
  return r;
}

// The answer spells out the handler's name and each parameter, for example "install
// product_id=abc", so one body comparison proves both the route choice and the decoding. The name
// is captured by value because the handler outlives this call.
Handler named(std::string name) {
  return [name](Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    return text(Status::ok, out);
  };
}

TEST(Router, MatchesRoutesWithStaticSegmentsWinningAndDecodedParams) {
  Router r;
  // The parameter route is registered before the static "sync" one on purpose: "sync" still has to
  // win, which shows that the choice does not go by order of registration.
  r.route("POST", "/api/install/{product_id}", named("install"));
  r.route("POST", "/api/install/sync", named("sync"));
  r.route("GET", "/api/ui/qacs", named("list"));
  // One registration serves both methods, and the table reaches it with POST and with GET. PATCH
  // on the same path gives 405, not 404, because the path itself is known.
  r.route("GET,POST", "/api/ui/qacs/{qac_id}/chats/{canvas}/sessions", named("sessions"));
  r.route("DELETE", "/api/ui/qacs/{qac_id}", named("delete"));

  // The rows with escapes fix the order of work: the path is split into segments first and decoded
  // afterwards. "c%2Fd" therefore stays one segment and arrives as "c/d"; decoding first would
  // give an extra segment and no match. HEAD is answered by the GET route with its body still in
  // place, since dropping the body is not done at this level.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/api/install/sync", 200, "sync"},
      {"POST", "/api/install/abc", 200, "install product_id=abc"},
      {"GET", "/api/install/sync", 405, ""},
      {"GET", "/api/ui/qacs", 200, "list"},
      {"GET", "/api/ui/qacs/", 404, ""},  // trailing slash is another path
      {"POST", "/api/ui/qacs/a%20b/chats/c%2Fd/sessions", 200, "sessions qac_id=a b canvas=c/d"},
      {"GET", "/api/ui/qacs/x/chats/y/sessions?z=1", 200, "sessions qac_id=x canvas=y"},
      {"PATCH", "/api/ui/qacs/x/chats/y/sessions", 405, ""},
      {"HEAD", "/api/ui/qacs", 200, "list"},
      {"DELETE", "/api/ui/qacs/%C3%A9", 200, "delete qac_id=\xC3\xA9"},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own request, because handle takes it by non-const reference and the
    // handlers read the matched parameters from that same object.
    Request req = make(c.method, c.target);
    Response res = r.handle(req);
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
  }
}

TEST(Router, UndecodableParameterIsRefusedAfterMatching) {
  Router r;
  r.route("DELETE", "/api/ui/qacs/{qac_id}", named("delete"));
  // Three ways to fail: %FF is a well-formed escape whose byte is not valid UTF-8, %zz has no hex
  // digits, and %4 is cut short. The answer is 400 and not 404 because the route did match; only
  // its value is unusable.
  for (const char* target : {"/api/ui/qacs/%FF", "/api/ui/qacs/%zz", "/api/ui/qacs/%4"}) {
    Request req = make("DELETE", target);
    Response res = r.handle(req);
    EXPECT_EQ(res.result_int(), 400) << target;
    // The refusal has to name the parameter, so the caller can tell which part of the path was
    // bad.
    EXPECT_NE(res.body().find("qac_id"), std::string::npos);
  }
}

TEST(Router, LayersWrapWhatWasRegisteredBeforeThemIncludingFallbackAnd405) {
  Router inner;
  inner.route("GET", "/ui", named("ui"));
  inner.fallback(named("static"));
  // A layer covers what its router holds at the time of the call, so this one must come after the
  // route and the fallback. The outer "cors" layer is likewise added after merge, which puts it
  // around the merged routes as well.
  inner.layer(tag_layer("log"));
  Router outer;
  outer.route("GET", "/health", named("health"));
  outer.merge(std::move(inner));
  outer.layer(tag_layer("cors"));

  auto layers = [&](const char* method, const char* target) {
    Request req = make(method, target);
    // Gives the body, a colon and then the layer tags, innermost first: "ui:log,cors," means the
    // answer passed "log" and then "cors".
    return body_and_layers(outer.handle(req));
  };
  EXPECT_EQ(layers("GET", "/ui"), "ui:log,cors,");
  // /health belongs to the outer router, so the inner router's "log" layer does not touch it even
  // though both were merged into one.
  EXPECT_EQ(layers("GET", "/health"), "health:cors,");
  EXPECT_EQ(layers("GET", "/anything/else"), "static:log,cors,");
  // The 405 answer has an empty body but still carries the "cors" tag: answers the router makes
  // itself go through the layers too.
  EXPECT_EQ(layers("POST", "/health"), ":cors,");
}

TEST(Router, HeadChecksRefuseBeforeTheHandlerThroughTheLayersAboveThem) {
  // Builds a check that refuses when the header is present, whatever its value, and puts the
  // header's name in the body. That way the body tells which of two checks refused. nullopt means
  // the request may go on.
  auto deny_when = [](const char* header, Status status) {
    return [header, status](const Request& req) -> std::optional<Response> {
      if (req.has_header(header)) return text(status, header);
      return std::nullopt;
    };
  };
  int handled = 0;
  auto counted = [&handled](Request&) {
    ++handled;
    return text(Status::ok, "ran");
  };
  Router r;
  r.route("POST", "/open", counted);
  // This check belongs to the route, inside both layers, so its refusal comes out tagged
  // "inner,outer,".
  r.route("POST", "/checked", counted, {.head_check = deny_when("X-Deny", Status::conflict)});
  r.layer(tag_layer("inner"));
  // The guard's place between the two layer calls is what the test is about. It wraps the routes
  // and the "inner" layer, so its refusal skips "inner" and passes only "outer". Moving this line
  // changes the expected outcomes below.
  r.guard(deny_when("X-Guard", Status::forbidden));
  r.layer(tag_layer("outer"));

  // With both headers set the guard answers first, giving 403 and not the route's 409. The guard
  // also comes before route lookup shows in the answer: /nowhere gives 403 instead of 404.
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* outcome;  // body and the layers it went through
    bool runs;
  } cases[] = {
      {"/open", {}, 200, "ran:inner,outer,", true},
      {"/open", {{"X-Guard", "1"}}, 403, "X-Guard:outer,", false},
      {"/nowhere", {{"X-Guard", "1"}}, 403, "X-Guard:outer,", false},
      {"/checked", {{"X-Deny", "1"}}, 409, "X-Deny:inner,outer,", false},
      {"/checked", {{"X-Deny", "1"}, {"X-Guard", "1"}}, 403, "X-Guard:outer,", false},
  };
  for (const auto& c : cases) {
    Request req = make("POST", c.target, "{}");
    for (const auto& [k, v] : c.headers) req.msg.set(k, v);
    // The counter runs on across rows, so each row looks at the difference: 1 when the handler
    // ran, 0 when a check stopped the request first.
    int before = handled;
    Response res = r.handle(req);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.outcome) {
      EXPECT_EQ(body_and_layers(res), c.outcome) << c.target;
    }
    EXPECT_EQ(handled - before, c.runs ? 1 : 0) << c.target;
  }
}

TEST(Request, JsonBodyRefusals) {
  // Status 0 stands for a body that must parse. The accepted rows show that a "+json" suffix and a
  // charset parameter are fine and that the top-level value may be an array. Both 415 rows carry
  // valid JSON, so only the content type can be the cause.
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* prefix;
  } cases[] = {
      {"application/json", "{\"a\":1}", 0, ""},
      {"application/merge-patch+json; charset=utf-8", "[]", 0, ""},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"a\":", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    Request req = make("POST", "/x", c.body, c.content_type);
    auto j = req.json();
    if (c.status == 0) {
      EXPECT_TRUE(j.ok()) << c.content_type;
      continue;
    }
    // ASSERT ends the test here, because the lines below read error(), which is there only on
    // failure.
    ASSERT_FALSE(j.ok()) << c.content_type;
    EXPECT_EQ(j.error().result_int(), c.status);
    // rfind with position 0 is a starts-with test. Only the beginning is compared, since the
    // parser's own wording may follow the prefix.
    EXPECT_EQ(j.error().body().rfind(c.prefix, 0), 0u) << j.error().body();
  }
}

TEST(Guards, LoopbackHost) {
  struct Case {
    const char* host;
    std::optional<std::uint16_t> port;
    bool pass;
  } cases[] = {
      {"localhost:50106", 50106, true},
      {"LocalHost:50106", 50106, true},
      {"127.0.0.1", 50106, true},
      {"127.0.0.1:+50106", 50106, true},
      {"127.0.0.1:050106", 50106, true},
      {" 127.0.0.1:50106 ", 50106, true},
      {"127.0.0.1:8080", std::nullopt, true},
      {"127.0.0.1:8080", 50106, false},
      {"localhost:", 50106, false},
      {"127.0.0.1:70000", 50106, false},
      {"evil.com:50106", 50106, false},
      {"127.0.0.1.evil.com", 50106, false},
      {"localhost.:50106", 50106, false},
      {"[::1]:50106", 50106, false},
      {"", 50106, false},
      {"local\x01host", 50106, false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host, c.port), c.pass) << c.host;
}

TEST(Guards, CorsAdmitsTheFixedOriginsAndTheBoundPortsOwnAndAnswersPreflight) {
  Router r;
  r.route("GET", "/api/version", named("v"));
  // The unary plus turns the captureless lambda into a plain function pointer. The port comes from
  // a function with an optional result, so "not bound yet" can be expressed.
  r.layer(cors_layer(+[]() -> std::optional<std::uint16_t> { return 50110; }));
  auto call = [&](const char* method, const char* origin, bool preflight) {
    Request req = make(method, "/api/version");
    req.msg.set("Origin", origin);
    // A browser's preflight is an OPTIONS request with this header; the header is what sets it
    // apart from a plain OPTIONS.
    if (preflight) req.msg.set("Access-Control-Request-Method", "PUT");
    return r.handle(req);
  };
  Response pre = call("OPTIONS", "http://localhost:50110", true);
  EXPECT_EQ(pre.result_int(), 200);
  // The caller's origin is echoed back rather than "*", and the absent credentials header below
  // means browsers will not expose credentialed answers to the page.
  EXPECT_EQ(pre["Access-Control-Allow-Origin"], "http://localhost:50110");
  EXPECT_EQ(pre["Access-Control-Allow-Methods"], "GET,POST,PUT,PATCH,DELETE");
  EXPECT_EQ(pre["Access-Control-Allow-Headers"], "*");
  EXPECT_EQ(pre.count("Access-Control-Allow-Credentials"), 0u);
  EXPECT_EQ(pre.count("Access-Control-Max-Age"), 0u);

  // The expected list is built from the same functions the guards use plus the two loopback names
  // with the bound port 50110, so a change to the fixed origins needs no change here.
  std::vector<std::string> admitted(maker_origins().begin(), maker_origins().end());
  admitted.insert(admitted.end(), shell_origins().begin(), shell_origins().end());
  admitted.insert(admitted.end(), {"http://127.0.0.1:50110", "http://localhost:50110"});
  for (const auto& origin : admitted) {
    Response res = call("GET", origin.c_str(), false);
    EXPECT_EQ(std::string(res["Access-Control-Allow-Origin"]), origin);
  }
  // The default port is another daemon's (or nobody's) when this one serves elsewhere.
  // The desktop shell's pseudo-host names are whatever serves port 80 or 443 of this machine.
  for (const char* other : {"http://127.0.0.1:50106", "http://localhost:50106", "http://127.0.0.1:50107",
                            "http://localhost:50110/", "https://evil.example", "null",
                            "http://quorvane.localhost", "https://quorvane.localhost"}) {
    // A foreign origin shows only in the missing header; the status is not looked at. The row with
    // a trailing slash shows that the origin is compared as a whole text, not by prefix.
    EXPECT_EQ(call("GET", other, false).count("Access-Control-Allow-Origin"), 0u) << other;
    EXPECT_EQ(call("OPTIONS", other, true).count("Access-Control-Allow-Origin"), 0u) << other;
  }
}

// Only the origins the platform's web view gives the window's own pages act as the user; every other
// name a desktop shell may use is a foreign page here.
TEST(Guards, ShellRightsGoOnlyToThePlatformsShellOrigins) {
#if defined(__linux__)
  EXPECT_EQ(std::vector<std::string_view>(shell_origins().begin(), shell_origins().end()),
            std::vector<std::string_view>{"quorvane://localhost"});
#endif
  auto bound = +[]() -> std::optional<std::uint16_t> { return 50110; };
  for (std::string_view origin : {"quorvane://localhost", "http://quorvane.localhost",
                                  "https://quorvane.localhost", "ipc://localhost"}) {
    // The expectation is worked out from shell_origins() and not written down, so the same four
    // candidates can be checked on each platform.
    const bool shell =
        std::find(shell_origins().begin(), shell_origins().end(), origin) != shell_origins().end();
    EXPECT_EQ(cors_admits(origin, 50110), shell) << origin;
    // PUT is needed here: the cross-origin guard lets GET, HEAD and OPTIONS through from foreign
    // origins, so with those the shell's rights would not show.
    Request req = make("PUT", "/api/settings");
    req.msg.set("Origin", std::string(origin));
    EXPECT_EQ(!cross_origin_guard(bound)(req).has_value(), shell) << origin;
  }
}

TEST(Guards, CrossOriginRefusal) {
  auto bound = +[]() -> std::optional<std::uint16_t> { return 50110; };
  // Stands for a server that does not know its port yet. No loopback origin then counts as its
  // own, not even the one with the default port.
  auto unbound = +[]() -> std::optional<std::uint16_t> { return std::nullopt; };
  // A missing Origin passes, but an empty one or "null" is refused for POST. The method list works
  // by exception: GET, HEAD and OPTIONS pass from a foreign origin, and the unusual PROPFIND is
  // refused like POST. Origins compare exactly, so a trailing slash, capitals or a missing port
  // all fail.
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no Origin header
    bool bound_port;
    bool pass;
  } cases[] = {
      {"POST", nullptr, true, true},
      {"POST", "http://127.0.0.1:50110", true, true},
      {"POST", "http://localhost:50110", true, true},
      {"POST", "http://localhost:50106", true, false},  // the default port, not the bound one
      {"PUT", "quorvane://localhost", true, true},
      {"PUT", "http://quorvane.localhost", true, false},
      {"POST", "https://quorvane.localhost", true, false},
      {"GET", "https://evil.example", true, true},
      {"HEAD", "https://evil.example", true, true},
      {"OPTIONS", "https://evil.example", true, true},
      {"POST", "https://evil.example", true, false},
      {"PUT", "https://evil.example", true, false},
      {"PATCH", "https://evil.example", true, false},
      {"DELETE", "https://evil.example", true, false},
      {"PROPFIND", "https://evil.example", true, false},
      {"POST", "http://localhost:3000", true, false},
      {"POST", "http://127.0.0.1:50111", true, false},
      {"POST", "http://127.0.0.1:50110/", true, false},
      {"POST", "HTTP://LOCALHOST:50110", true, false},
      {"POST", "http://localhost", true, false},
      {"POST", "null", true, false},
      {"POST", "", true, false},
      {"POST", "http://127.0.0.1:50110", false, false},
      {"POST", "http://127.0.0.1:50106", false, false},
      {"POST", maker_origins()[0].data(), true, true},  // the maker's: its own door decides
  };
  for (const auto& c : cases) {
    Request req = make(c.method, "/api/tool/run_canvas");
    // Tests the pointer, not the text, so the "" row does set an empty Origin header.
    if (c.origin) req.msg.set("Origin", c.origin);
    auto refusal = cross_origin_guard(c.bound_port ? bound : unbound)(req);
    EXPECT_EQ(!refusal.has_value(), c.pass) << c.method << " " << (c.origin ? c.origin : "(none)");
    if (refusal) {
      EXPECT_EQ(refusal->result_int(), 403);
      EXPECT_EQ(refusal->body(), R"({"error":"forbidden origin"})");
    }
  }
}

TEST(Guards, MakerOriginsReachOnlyTheListedRoutes) {
  Router listed;
  // The handlers are null because this router is only asked whether a method and path match; it
  // never serves a request here.
  listed.route("POST", "/api/install/{product_id}", nullptr);
  listed.route("POST,GET", "/api/install/jobs/{product_id}", nullptr);
  HeadCheck guard = maker_origin_guard(std::make_shared<const Router>(std::move(listed)));
  const std::string market(maker_origins()[0]), account(maker_origins()[1]), web(maker_origins()[2]);
  // The guard judges only the maker's origins and lets others through to other checks. HEAD passes
  // where GET is listed, and OPTIONS is judged by the method the preflight asks about: POST on
  // /api/install/demo passes, DELETE does not.
  struct Case {
    std::string origin;  // "": no Origin header
    const char* method;
    const char* target;
    const char* preflight_method;  // for OPTIONS: the method asked about
    bool pass;
  } cases[] = {
      {market, "POST", "/api/install/demo", nullptr, true},
      {account, "GET", "/api/install/jobs/demo", nullptr, true},
      {web, "POST", "/api/install/jobs/demo", nullptr, true},
      {market, "HEAD", "/api/install/jobs/demo", nullptr, true},
      {market, "OPTIONS", "/api/install/demo", "POST", true},
      {market, "GET", "/api/install/demo", nullptr, false},
      {market, "OPTIONS", "/api/install/demo", "DELETE", false},
      {market, "OPTIONS", "/api/settings", "PUT", false},
      {market, "PUT", "/api/settings", nullptr, false},
      {account, "GET", "/api/settings", nullptr, false},
      {web, "POST", "/api/ui/upload?filename=x", nullptr, false},
      {market, "GET", "/", nullptr, false},
      {market, "POST", "/api/pro/provider-llm/test", nullptr, false},  // added later: closed until listed
      {"quorvane://localhost", "PUT", "/api/settings", nullptr, true},
      {"http://localhost:50106", "PUT", "/api/settings", nullptr, true},  // not the maker's: other checks
      {"", "PUT", "/api/settings", nullptr, true},
  };
  for (const auto& c : cases) {
    Request req = make(c.method, c.target);
    if (!c.origin.empty()) req.msg.set("Origin", c.origin);
    if (c.preflight_method) req.msg.set("Access-Control-Request-Method", c.preflight_method);
    auto refusal = guard(req);
    EXPECT_EQ(!refusal.has_value(), c.pass) << c.origin << " " << c.method << " " << c.target;
    if (refusal) {
      EXPECT_EQ(refusal->result_int(), 403);
      EXPECT_EQ(refusal->body(), R"({"error":"forbidden origin"})");
    }
  }
}

TEST(Guards, AnswersRefuseFramesUnlessTheyAllowThemThemselves) {
  // The two headers are handled apart. An existing policy without frame-ancestors gets it appended
  // after "; ", and one that has it, in whatever letter case, stays as it is. The last row keeps
  // its policy and still gains DENY, because X-Frame-Options was not set.
  struct Case {
    const char* csp;  // nullptr: none
    const char* xfo;  // nullptr: none
    const char* want_csp;
    const char* want_xfo;
  } cases[] = {
      {nullptr, nullptr, "frame-ancestors 'none'", "DENY"},
      {"sandbox", nullptr, "sandbox; frame-ancestors 'none'", "DENY"},
      {"frame-ancestors 'self'", "SAMEORIGIN", "frame-ancestors 'self'", "SAMEORIGIN"},
      {"default-src 'none'; Frame-Ancestors https://x", nullptr, "default-src 'none'; Frame-Ancestors https://x",
       "DENY"},
  };
  for (const auto& c : cases) {
    Response r = text(Status::ok, "x");
    if (c.csp) r.set("Content-Security-Policy", c.csp);
    if (c.xfo) r.set("X-Frame-Options", c.xfo);
    forbid_framing(r);
    EXPECT_EQ(r["Content-Security-Policy"], c.want_csp);
    EXPECT_EQ(r["X-Frame-Options"], c.want_xfo);
  }
}

// Lays out a served "ui" folder with secret.txt beside it, outside the root, and a symlink inside
// the root that points to that file. A path that escapes would answer "SECRET" rather than
// "INDEX".
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is written when the
    // temporary folder could not be made.
    ASSERT_TRUE(tmp_.ok());
    base_ = tmp_.path();
    std::filesystem::create_directories(base_ / "ui" / "assets");
    std::filesystem::create_directories(base_ / "ui" / "docs");
    write(base_ / "ui" / "index.html", "INDEX");
    write(base_ / "ui" / "assets" / "app.js", "JS");
    write(base_ / "ui" / "docs" / "index.html", "DOCS");
    write(base_ / "secret.txt", "SECRET");
    std::filesystem::create_symlink(base_ / "secret.txt", base_ / "ui" / "link.txt");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test reads it.
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
  pexa::testing::TempDir tmp_{"pexa-static"};
  std::filesystem::path base_;
};

TEST_F(StaticFiles, ServesFilesFolderIndexesAndFallsBackToIndexWithoutEscaping) {
  Handler h = static_files(base_ / "ui");
  // Paths that match no servable file get the root index with 200, not an error. The traversal
  // rows vary which dots and slashes are encoded, since a check made before decoding would miss
  // some of them.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "INDEX", "text/html"},
      {"/assets/app.js", "JS", "text/javascript"},
      {"/assets/missing.js", "INDEX", "text/html"},
      {"/docs/", "DOCS", "text/html"},
      {"/library/anything", "INDEX", "text/html"},
      {"/../secret.txt", "INDEX", "text/html"},
      {"/%2e%2e/secret.txt", "INDEX", "text/html"},
      {"/assets/%2E%2E/%2e%2e/secret.txt", "INDEX", "text/html"},
      {"/..%2fsecret.txt", "INDEX", "text/html"},
      {"/%2e%2e%2fsecret.txt", "INDEX", "text/html"},
      {"/assets%2f..%2f..%2fsecret.txt", "INDEX", "text/html"},
      {"/link.txt", "INDEX", "text/html"},
      {"/%00", "INDEX", "text/html"},
  };
  for (const auto& c : cases) {
    Request req = make("GET", c.path);
    Response res = h(req);
    EXPECT_EQ(res.result_int(), 200) << c.path;
    EXPECT_EQ(res.body(), c.body) << c.path;
    EXPECT_EQ(res[bhttp::field::content_type], c.type) << c.path;
    // Static answers allow framing by their own origin. They set both headers themselves, and
    // forbid_framing leaves such answers unchanged, as its own test shows.
    EXPECT_EQ(res["Content-Security-Policy"], "frame-ancestors 'self'") << c.path;
    EXPECT_EQ(res["X-Frame-Options"], "SAMEORIGIN") << c.path;
  }
}

TEST_F(StaticFiles, FolderChoiceSkipsAFolderWithoutIndex) {
  // The folder exists but holds no index.html, so being present is not enough: the choice must
  // move on to the folder passed as argument.
  std::filesystem::create_directories(base_ / "empty");
  ::setenv("PEXA_UI_DIR", (base_ / "empty").c_str(), 1);
  EXPECT_EQ(find_ui_dir(base_ / "ui"), base_ / "ui");
  ::setenv("PEXA_UI_DIR", (base_ / "ui").c_str(), 1);
  // The other way round, the argument does not exist and the folder from the environment is used.
  // The variable is shared by the whole process, so it is removed afterwards to keep it from later
  // tests.
  EXPECT_EQ(find_ui_dir(base_ / "nowhere"), base_ / "ui");
  ::unsetenv("PEXA_UI_DIR");
}

}  // namespace
}  // namespace pexa::http
