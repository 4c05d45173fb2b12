/*
 * Runs the real daemon program in a temporary sandbox and checks it from outside: its output and
 * exit status, the files it leaves in the data folder and its answers over HTTP. A test usually
 * writes a config with port 0, starts the process and calls wait_listening, which gives the port
 * the system chose; requests have to wait for that, since the line is printed once the server
 * listens. The FrontEnd fixture does the same with a small user interface folder added. The
 * sandbox is declared before the process, so the process goes first at the end and its folders are
 * removed after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "pexa/build_config.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::Connection;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// The exact bytes of the lock file, compared as text, so key order and the absence of spaces
// matter: pid 42 and port 8080 give {"pid":42,"port":8080}.
std::string lock_of(pid_t pid, std::uint16_t port) {
  return "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + "}";
}

TEST(Daemon, StartUpWritesConfigLockAndTokenForTheSystemsPortChoice) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\": 0, \"theme\": \"dark\"}");
  DaemonProcess d(box.env());
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  EXPECT_EQ(d.out(), "pexa-server listening on http://127.0.0.1:" + std::to_string(*port) + "\n");
  // Port 0 was replaced by the real port, and only the port is kept.
  EXPECT_EQ(slurp(box.data / "config.json"), "{\n  \"port\": " + std::to_string(*port) + "\n}");
  EXPECT_EQ(slurp(box.data / "daemon.lock"), lock_of(d.pid(), *port));

  std::string token = slurp(box.data / "mcp_token");
  // regex_match has to cover the whole text, so a newline after the 40 digits would fail too.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{40}"))) << token;
  struct stat st {};
  ASSERT_EQ(::stat((box.data / "mcp_token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto v = request(*port, "GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(
      v.body(),
      R"({"api":1,"capabilities":{"python_nodes":false},"product":"pexa","server":"pexa-server 0.2.12"})");
}

TEST(Daemon, UnderAnOpenUmaskOnlyTheLockIsReadableByOthers) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  // The daemon inherits a file-creation mask that narrows nothing, so the modes it asks for show.
  const mode_t old_mask = ::umask(0);
  // The constructor spawns the child, which takes the open mask with it; the test process can
  // therefore restore its own mask right afterwards.
  DaemonProcess d(box.env());
  ::umask(old_mask);
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  // settings.json does not exist after a plain start, so a setting has to be stored before its
  // mode can be checked.
  auto put = request(*port, "PUT", "/api/settings", "Content-Type: application/json\r\n", R"({"theme":"x"})");
  ASSERT_EQ(put.status, 200) << put.body();
  struct Case {
    const char* file;
    mode_t mode;
  };
  // With a mask of 0 a file gets exactly the mode it was created with: 0666 stays 0666, where a
  // mask of 022 would show 0644 and hide the difference.
  const Case cases[] = {
      {"daemon.lock", 0666},
      {"settings.json", 0600},
      {"mcp_token", 0600},
  };
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((box.data / c.file).c_str(), &st), 0) << c.file;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.file;
  }
}

TEST(Daemon, AValidConfigIsReadAndNotRewritten) {
  Sandbox box;
  // Learn a free port from a first start, then start again on that fixed port.
  std::uint16_t port;
  {
    // The inner block ends the first daemon before the second one starts, which frees the port for
    // it.
    write_file(box.data / "config.json", "{\"port\":0}");
    DaemonProcess first(box.env());
    auto p = first.wait_listening();
    ASSERT_TRUE(p);
    port = *p;
  }
  // The spacing and the extra key differ from what the daemon writes itself, so a rewrite would
  // show even if the port stayed the same.
  std::string config = "{\"extra\": [1, 2], \"port\": " + std::to_string(port) + "}";
  write_file(box.data / "config.json", config);
  DaemonProcess d(box.env());
  ASSERT_EQ(d.wait_listening(), port);
  EXPECT_EQ(slurp(box.data / "config.json"), config);
  // The lock of the first (killed) daemon was stale and is replaced.
  EXPECT_EQ(slurp(box.data / "daemon.lock"), lock_of(d.pid(), port));
}

// The first daemon has replaced port 0 in the shared config with its real port. The second one
// reads that port and fails at the bind, which serve tries before it asks for the lock.
TEST(Daemon, SecondDaemonOnTheSamePortStopsAtTheBindAndLeavesTheLock) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  DaemonProcess first(box.env());
  auto port = first.wait_listening();
  ASSERT_TRUE(port);
  std::string lock = slurp(box.data / "daemon.lock");

  DaemonProcess second(box.env());
  auto e = second.wait_exit();
  EXPECT_NE(e.status, 0);
  EXPECT_EQ(e.out, "");
  // 98 is EADDRINUSE on Linux. The whole of standard error is compared, so no further message may
  // follow.
  EXPECT_EQ(e.err, "failed to bind pexa-server port: Address already in use (os error 98)\n");
  EXPECT_EQ(slurp(box.data / "daemon.lock"), lock);
  EXPECT_EQ(request(*port, "GET", "/api/version").status, 200);
}

TEST(Daemon, SecondDaemonOnAnotherPortStopsAtTheLock) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  DaemonProcess first(box.env());
  auto port = first.wait_listening();
  ASSERT_TRUE(port);
  std::string lock = slurp(box.data / "daemon.lock");

  write_file(box.data / "config.json", "{\"port\":0}");  // the second one gets a free port
  DaemonProcess second(box.env());
  auto e = second.wait_exit();
  // 2 is what serve returns when the lock names a running daemon; a failed bind goes through stop
  // and exits with 1.
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "pexa-server already running (pid " + std::to_string(first.pid()) + ", port " +
                       std::to_string(*port) + "); exiting\n");
  EXPECT_EQ(slurp(box.data / "daemon.lock"), lock);
}

// The pid in this lock is alive, so a check for a living process alone would make the daemon give
// up with status 2. It has to find out that the process is not a daemon and take the lock over.
TEST(Daemon, ALockNamingAnotherProgramIsOverwritten) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  write_file(box.data / "daemon.lock", lock_of(::getpid(), 1));  // this test program, alive but not a daemon
  DaemonProcess d(box.env());
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  EXPECT_EQ(slurp(box.data / "daemon.lock"), lock_of(d.pid(), *port));
}

TEST(Daemon, AFailingRequestWritesACrashReportAndServingGoesOn) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  auto env = box.env();
  // Enables the route that fails on purpose.
  env["PEXA_TEST_PANIC_ROUTE"] = "1";
  DaemonProcess d(env);
  auto port = d.wait_listening();
  ASSERT_TRUE(port);

  auto failed = request(*port, "GET", "/api/debug/panic");
  EXPECT_EQ(failed.status, 0);  // closed without an answer
  const std::string failure = "deliberate failure for the crash-report test";
  // Standard error comes through a pipe and may lag behind the closed connection, so wait_err
  // keeps reading until the text appears or its limit passes.
  EXPECT_NE(d.wait_err(failure).find(failure), std::string::npos);

  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(box.data / "crash_logs")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::smatch m;
  // The match keeps iterators into the string it searched, so the name needs a variable that lives
  // as long as m is used.
  std::string name = reports[0].filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex("panic-([0-9]+)\\.log")));
  std::string report = slurp(reports[0]);
  // The number in the file name has to return in the first line of the report: panic-123.log
  // starts with "Panic occurred at: 123".
  EXPECT_EQ(
      report.rfind("Panic occurred at: " + m[1].str() + "\nServer Version: pexa-server 0.2.12\nMessage: ", 0),
      0u)
      << report;
  std::string tail = "\nBacktrace:\ndeliberate failure for the crash-report test\n";
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail) << report;

  // The failure ends one connection, not the process.
  EXPECT_EQ(request(*port, "GET", "/api/version").status, 200);
}

// Gives each test a fresh daemon that serves a two-file user interface. The members are destroyed
// in reverse order, so daemon_ ends before box_ removes the folders it works in.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = box_.root / "ui";
    write_file(ui_ / "index.html", "<!doctype html>INDEX");
    write_file(ui_ / "assets" / "index-abc.js", "console.log(1)");
    // Lies next to the ui folder, not in it, as the target for the paths that try to climb out.
    write_file(box_.root / "secret.txt", "SECRET");
    write_file(box_.data / "config.json", "{\"port\":0}");
    auto env = box_.env();
    env["PEXA_UI_DIR"] = ui_.string();
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with port_
    // still 0.
    ASSERT_TRUE(p);
    port_ = *p;
  }
  Sandbox box_;
  fs::path ui_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(FrontEnd, StaticFilesFallbackAndCacheControl) {
  // An unknown GET path gets the index page with 200, even under /api/, while a wrong method on a
  // known route stays 405. Cache-Control follows the requested path and not the file sent:
  // /assets/missing.js answers with the index page but carries the no-store of /assets/. The paths
  // with dot segments, plain or percent-encoded, must end at the index page too and not at
  // secret.txt.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* cache_control;  // nullptr: none
  } cases[] = {
      {"GET", "/", 200, "<!doctype html>INDEX", "no-cache, no-store, must-revalidate"},
      {"GET", "/index.html", 200, "<!doctype html>INDEX", "no-cache, no-store, must-revalidate"},
      {"GET", "/assets/index-abc.js", 200, "console.log(1)", "no-store"},
      {"GET", "/assets/missing.js", 200, "<!doctype html>INDEX", "no-store"},
      {"GET", "/library/anything", 200, "<!doctype html>INDEX", nullptr},
      {"GET", "/api/nothing-here", 200, "<!doctype html>INDEX", nullptr},
      {"GET", "/api/ui/qacs/", 200, "<!doctype html>INDEX", nullptr},
      {"GET", "/%2e%2e/secret.txt", 200, "<!doctype html>INDEX", nullptr},
      {"GET", "/assets/%2e%2e/%2E%2E/secret.txt", 200, "<!doctype html>INDEX", "no-store"},
      {"GET", "/..%2fsecret.txt", 200, "<!doctype html>INDEX", nullptr},
      {"GET", "/../secret.txt", 200, "<!doctype html>INDEX", nullptr},
      {"POST", "/api/version", 405, "", nullptr},
  };
  for (const auto& c : cases) {
    auto a = request(port_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body(), c.body) << c.target;
    // A null entry means the header must be absent, which is checked with has so that an empty
    // value would not pass for it.
    if (c.cache_control)
      EXPECT_EQ(a.header("Cache-Control"), c.cache_control) << c.target;
    else
      EXPECT_FALSE(a.has("Cache-Control")) << c.target;
  }
  EXPECT_EQ(request(port_, "GET", "/assets/index-abc.js").header("Content-Type"), "text/javascript");
}

TEST_F(FrontEnd, AccessLogRecordsEachRequestOfTheUserInterfaceRouter) {
  request(port_, "GET", "/");
  // The query is there to show that the log keeps the path alone: the record below reads
  // /api/version without ?x=1.
  request(port_, "GET", "/api/version?x=1");
  request(port_, "POST", "/api/version");
  std::string log = slurp(box_.data / "logs" / "http-access.log");
  std::vector<std::string> lines;
  std::stringstream ss(log);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // One STATIC line from the start and a START and END pair for each of the three requests: 1 + 2
  // * 3 = 7. The requests run one after another, so the pairs do not mix.
  ASSERT_EQ(lines.size(), 7u) << log;
  // The time stamp at the start of a line: digits, a dot and three decimals.
  const std::string t = "[0-9]+\\.[0-9]{3}";
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(t + "\tSTATIC\t-\t" + ui_.string() + "\tindex_exists=true")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(t + "\tSTART\tGET\t/\t"))) << lines[1];
  // len is the size of the body; the index page "<!doctype html>INDEX" has 15 + 5 = 20 bytes.
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(t + "\tEND\tGET\t/\tstatus=200 len=20 elapsed_ms=[0-9]+")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(t + "\tSTART\tGET\t/api/version\t"))) << lines[3];
  // 94 is the length of the version answer that the first test compares in full, so a version text
  // of another length changes this number as well.
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex(t + "\tEND\tGET\t/api/version\tstatus=200 len=94 elapsed_ms=[0-9]+")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(
      lines[6], std::regex(t + "\tEND\tPOST\t/api/version\tstatus=405 len=0 elapsed_ms=[0-9]+")))
      << lines[6];
}

TEST_F(FrontEnd, CorsAndHostChecks) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // The preflight a browser sends before a PUT from a page. The daemon's own origin includes the
  // port it got, so it can only be built at run time.
  auto pre = request(port_, "OPTIONS", "/api/version",
                     "Origin: " + own + "\r\nAccess-Control-Request-Method: PUT\r\n"
                     "Access-Control-Request-Headers: x-anything\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "*");

  // The same daemon under its other loopback name; the header has to repeat the name the page
  // used, since a browser compares it with the page's origin.
  const std::string own_name = "http://localhost:" + std::to_string(port_);
  auto same = request(port_, "GET", "/api/version", "Origin: " + own_name + "\r\n");
  EXPECT_EQ(same.header("Access-Control-Allow-Origin"), own_name);
  // The default port belongs to another daemon (or none) while this one serves elsewhere: its pages
  // may neither read answers nor change anything here.
  for (const char* other : {"http://127.0.0.1:50106", "http://localhost:50106", "http://127.0.0.1:50107"}) {
    // A foreign page's GET is answered, but without the allow header its browser withholds the
    // answer from the page. That does not help against a request that changes something, so the
    // PUT below is refused outright.
    auto a = request(port_, "GET", "/api/version", std::string("Origin: ") + other + "\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has("Access-Control-Allow-Origin")) << other;
    auto put = request(port_, "PUT", "/api/settings",
                       std::string("Origin: ") + other + "\r\nContent-Type: application/json\r\n",
                       R"({"allow_unsigned_qac":true})");
    EXPECT_EQ(put.status, 403) << other;
  }
  // The refused requests must have left nothing behind; a stored setting would have created this
  // file.
  EXPECT_FALSE(fs::exists(box_.data / "settings.json"));

  std::string p = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  } hosts[] = {
      {"localhost:" + p, 200},
      {"LOCALHOST", 200},
      {"127.0.0.1:" + p, 200},
      {"evil.example:" + p, 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"", 403},
  };
  for (const auto& c : hosts) {
    // The last argument replaces the Host header that request sends by itself.
    auto a = request(port_, "GET", "/api/version", "", "", c.host);
    EXPECT_EQ(a.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(a.body(), R"({"error":"forbidden origin"})");
    }
  }
  // The front end's pages are covered too. A foreign name that resolves to the loopback address
  // reaches this port, but its browser still sends that name as Host.
  EXPECT_EQ(request(port_, "GET", "/", "", "", std::string("rebound.example")).status, 403);

  // Two Host headers: the request is refused whole, whichever of them is the loopback one.
  for (const std::string& second : {std::string("Host: evil.example\r\n"), "host: 127.0.0.1:" + p + "\r\n"})
    for (const char* target : {"/api/version", "/api/mcp-info", "/health"}) {
      // request sends its usual Host header as well, so the one passed here makes two.
      auto a = request(port_, "GET", target, second);
      EXPECT_EQ(a.status, 400) << target << " " << second;
      EXPECT_EQ(a.body(), "") << target;
    }
  // The reverse order: the foreign name stands in the usual place and the loopback name is the
  // additional header.
  auto evil_first =
      request(port_, "GET", "/api/version", "Host: 127.0.0.1:" + p + "\r\n", "", std::string("evil.example"));
  EXPECT_EQ(evil_first.status, 400);

  // An absolute-form target names the host itself: checked like Host, then routed by its path.
  struct Target {
    std::string target;
    int status;
    const char* body_start;
  } targets[] = {
      {"http://evil.example/api/version", 403, R"({"error":"forbidden origin"})"},
      {"http://evil.example:" + p + "/", 403, R"({"error":"forbidden origin"})"},
      {"http://127.0.0.1:" + p + "@evil.example/api/version", 403, R"({"error":"forbidden origin"})"},
      {"http://evil.example@127.0.0.1:" + p + "/api/version", 403, R"({"error":"forbidden origin"})"},
      {"http://127.0.0.1:" + std::to_string(port_ + 1) + "/api/version", 403, R"({"error":"forbidden origin"})"},
      {"http://127.0.0.1:" + p + "/api/version", 200, R"({"api":1,)"},
      {"HTTP://LOCALHOST:" + p + "/api/version?x=1", 200, R"({"api":1,)"},
      {"http://localhost:" + p, 200, "<!doctype html>INDEX"},
  };
  for (const auto& t : targets) {
    auto a = request(port_, "GET", t.target);
    EXPECT_EQ(a.status, t.status) << t.target;
    EXPECT_EQ(a.body().rfind(t.body_start, 0), 0u) << t.target << ": " << a.body();
  }
}

TEST_F(FrontEnd, OnlyTheFrontEndsOwnPagesMayFrameIt) {
  // Front-end answers, including the fallback page, may be framed by pages of the same origin; API
  // and health answers by none. Refusals and errors (400, 403, 404 and 405) carry the strict pair
  // as well. The policy and X-Frame-Options must agree in each row, since a browser may know just
  // one of them.
  struct Case {
    std::string method, target, extra;
    int status;
    const char* policy;
    const char* frame_options;
  } cases[] = {
      {"GET", "/", "", 200, "frame-ancestors 'self'", "SAMEORIGIN"},
      {"GET", "/assets/index-abc.js", "", 200, "frame-ancestors 'self'", "SAMEORIGIN"},
      {"GET", "/library/anything", "", 200, "frame-ancestors 'self'", "SAMEORIGIN"},
      {"GET", "/api/version", "", 200, "frame-ancestors 'none'", "DENY"},
      {"GET", "/api/mcp-info", "", 200, "frame-ancestors 'none'", "DENY"},
      {"GET", "/health", "", 200, "frame-ancestors 'none'", "DENY"},
      {"GET", "/api/ui/qacs/none/asset/x.svg", "", 404, "frame-ancestors 'none'", "DENY"},
      {"POST", "/api/version", "", 405, "frame-ancestors 'none'", "DENY"},
      {"POST", "/api/tool/list_qacs", "Origin: https://evil.example\r\n", 403, "frame-ancestors 'none'", "DENY"},
      {"GET", "/", "Content-Length: x\r\n", 400, "frame-ancestors 'none'", "DENY"},  // the server's own
  };
  for (const auto& c : cases) {
    auto a = request(port_, c.method, c.target, c.extra);
    // The status is checked along with the headers because it shows which part of the server
    // answered.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.header("Content-Security-Policy"), c.policy) << c.method << " " << c.target;
    EXPECT_EQ(a.header("X-Frame-Options"), c.frame_options) << c.method << " " << c.target;
  }
}

// The names a desktop shell's web view may use besides its own: on this machine they belong to
// whatever serves port 80 or 443 of loopback (or to another program's web view), and act as no one.
TEST_F(FrontEnd, ShellNamesTheWindowDoesNotUseAreForeignPages) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string unsigned_qac = R"({"allow_unsigned_qac":true})";
  for (const char* origin : {"http://quorvane.localhost", "https://quorvane.localhost", "ipc://localhost"}) {
    const std::string from = std::string("Origin: ") + origin + "\r\n";
    // Requests that would store, install, run or sign out something. The package p does not exist,
    // so a 403 instead of a 404 also shows that the origin is checked before the package is looked
    // up.
    struct Case {
      const char* method;
      const char* target;
      std::string body;
    } changes[] = {
        {"PUT", "/api/settings", unsigned_qac},
        {"POST", "/api/ui/upload?filename=p.qac", "PK"},
        {"POST", "/api/install/decide", R"({"id":"p","source":"file:/tmp/p.qac","choice":"copy"})"},
        {"POST", "/api/ui/qacs/p/run", R"({"message":"hi"})"},
        {"POST", "/api/tool/list_qacs", "{}"},
        {"POST", "/api/auth/logout", ""},
    };
    for (const auto& c : changes) {
      // The content type is sent only along with a body, as the log-out request has none.
      auto a = request(port_, c.method, c.target, from + (c.body.empty() ? "" : json), c.body);
      EXPECT_EQ(a.status, 403) << origin << " " << c.target;
      EXPECT_EQ(a.body(), R"({"error":"forbidden origin"})");
      EXPECT_FALSE(a.has("Access-Control-Allow-Origin")) << origin << " " << c.target;
      // The preflight must not grant access either, or a browser would go on to send the real
      // request.
      auto pre =
          request(port_, "OPTIONS", c.target, from + "Access-Control-Request-Method: " + c.method + "\r\n");
      EXPECT_FALSE(pre.has("Access-Control-Allow-Origin")) << origin << " " << c.target;
    }
    // Answers are served as to any page, but its browser keeps them from it.
    for (const char* target : {"/api/mcp-info", "/api/settings", "/api/ui/qacs"})
      EXPECT_FALSE(request(port_, "GET", target, from).has("Access-Control-Allow-Origin"))
          << origin << " " << target;
  }
  // No change got through under these names: neither a setting nor an upload reached the data
  // folder.
  EXPECT_FALSE(fs::exists(box_.data / "settings.json"));
  EXPECT_FALSE(fs::exists(box_.data / "uploads"));

  // The window's own origin keeps the user's rights.
  const std::string own = "Origin: quorvane://localhost\r\n";
  // The same body that was refused above is accepted here, which ties the refusals to the origin
  // and not to the content.
  auto put = request(port_, "PUT", "/api/settings", own + json, unsigned_qac);
  EXPECT_EQ(put.status, 200) << put.body();
  EXPECT_EQ(put.header("Access-Control-Allow-Origin"), "quorvane://localhost");
  // Its editor and its agent settings reach the tool routes, whose own Origin check admits it too.
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } own_calls[] = {{"GET", "/api/mcp-info", ""}, {"GET", "/api/tools", ""}, {"POST", "/api/tool/list_qacs", "{}"}};
  // The allow header is checked on each answer, since the window could not read a 200 without it.
  for (const auto& c : own_calls) {
    auto a = request(port_, c.method, c.target, own + (*c.body ? json : ""), c.body);
    EXPECT_EQ(a.status, 200) << c.target << " " << a.body();
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "quorvane://localhost") << c.target;
  }
}

// Pages of these origins are held to a short list of routes. Elsewhere they get 403 even for a
// GET, where the foreign loopback origins in CorsAndHostChecks still get an answer that their
// browser withholds.
TEST_F(FrontEnd, MakerOriginsReachOnlyInstallsJobsAndTheMarketProxy) {
  const std::string market = std::string("Origin: ") + build::kMarketplaceOrigin + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // The last three rows are the open routes. The 404 for /api/install/jobs/alpha is a pass: the
  // request got through the origin check and there is simply no such job, whereas a closed route
  // gives 403.
  struct Case {
    std::string origin;
    const char* method;
    const char* target;
    std::string body;
    int status;
  } cases[] = {
      {market, "PUT", "/api/settings", R"({"allow_unsigned_qac":true})", 403},
      {market, "GET", "/api/settings", "", 403},
      {std::string("Origin: ") + build::kAccountOrigin + "\r\n", "GET", "/api/ui/crash-logs", "", 403},
      {std::string("Origin: ") + build::kWebOrigin + "\r\n", "POST", "/api/ui/upload?filename=p.qac", "PK", 403},
      {market, "POST", "/api/tool/list_qacs", "{}", 403},
      {market, "GET", "/api/mcp-info", "", 403},
      {market, "POST", "/api/fs/write", R"({"path":"x","content":"y"})", 403},
      {market, "POST", "/api/ui/update/apply", "", 403},
      {market, "POST", "/api/ui/qacs/alpha/run", R"({"message":"hi"})", 403},
      {market, "POST", "/api/auth/token", R"({"token":"t"})", 403},
      {market, "GET", "/", "", 403},
      {market, "POST", "/api/pro/provider-llm/test", R"({"url":"http://127.0.0.1:1"})", 403},
      {market, "POST", "/api/install/decide", R"({"id":"alpha","source":"alpha","choice":"reject"})", 200},
      {market, "GET", "/api/install/jobs/alpha", "", 404},
      {market, "POST", "/api/market/proxy", R"({"path":"/api/me"})", 200},
  };
  for (const auto& c : cases) {
    auto a = request(port_, c.method, c.target, c.origin + (c.body.empty() ? "" : json), c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body();
    if (c.status == 403) {
      EXPECT_EQ(a.body(), R"({"error":"forbidden origin"})");
      EXPECT_FALSE(a.has("Access-Control-Allow-Origin")) << c.target;
    } else {
      // The rows that get through all use the marketplace origin, so one constant is enough here.
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), build::kMarketplaceOrigin) << c.target;
    }
  }
  // A preflight for a closed route fails, so the browser never sends the request itself.
  auto pre = request(port_, "OPTIONS", "/api/settings", market + "Access-Control-Request-Method: PUT\r\n");
  EXPECT_EQ(pre.status, 403);
  // The same preflight for an open route succeeds, so the 403 above belongs to the route and not
  // to preflights from this origin.
  pre = request(port_, "OPTIONS", "/api/install/decide", market + "Access-Control-Request-Method: POST\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), build::kMarketplaceOrigin);

  // These look for traces of the refused settings, upload and file write rows.
  EXPECT_FALSE(fs::exists(box_.data / "settings.json"));
  EXPECT_FALSE(fs::exists(box_.data / "uploads"));
  EXPECT_FALSE(fs::exists(box_.home / "x"));
  // The daemon is still up after the refused update request.
  EXPECT_EQ(request(port_, "GET", "/api/version").status, 200);
}

TEST(Daemon, TheAccessLogKeepsAKibOfEachPathAndRotatesPastTenMib) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  write_file(box.root / "ui" / "index.html", "INDEX");
  // A log from earlier runs, just short of the limit.
  const fs::path log = box.data / "logs" / "http-access.log";
  // With its newline a line has exactly 100 bytes, which makes the size below easy to work out.
  const std::string earlier_line(99, 'e');
  // The loop stops at 10,484,200 bytes, 1,560 short of 10 MiB. The START and END records of one
  // long request hold 1,024 bytes of path each, so the first request is enough to cross the limit.
  std::string earlier;
  while (earlier.size() + 100 <= 10 * 1024 * 1024 - 1500) earlier += earlier_line + "\n";
  // Has to be in place before the daemon starts, so that it goes on with this log instead of a new
  // one.
  write_file(log, earlier);
  auto env = box.env();
  env["PEXA_UI_DIR"] = (box.root / "ui").string();
  DaemonProcess daemon(env);
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);

  const std::string long_path = "/library/" + std::string(20000, 'p');
  EXPECT_EQ(request(*port, "GET", long_path).status, 200);
  ASSERT_TRUE(fs::exists(fs::path(log.string() + ".1")));
  const std::string rotated = slurp(fs::path(log.string() + ".1"));
  EXPECT_EQ(rotated.rfind(earlier, 0), 0u) << "the earlier records moved whole";
  // The file may pass 10 MiB by the records that crossed the limit; 4,096 bytes leave room for the
  // few short ones written here.
  EXPECT_LE(rotated.size(), 10u * 1024 * 1024 + 4096);

  // Wherever the first request's records ended up, this one comes after the rotation, so both of
  // its records must be in the new file.
  EXPECT_EQ(request(*port, "GET", long_path).status, 200);
  const std::string current = slurp(log);
  // "/library/" has 9 characters, so 1,015 more make the 1,024 that are kept of a path.
  const std::string kept = "/library/" + std::string(1024 - 9, 'p');
  EXPECT_NE(current.find("\tSTART\tGET\t" + kept + "\t\n"), std::string::npos) << current.substr(0, 200);
  EXPECT_NE(current.find("\tEND\tGET\t" + kept + "\tstatus=200 "), std::string::npos);
  // Skips the prepared lines and joins what the daemon wrote to the old file with the new one, so
  // its records are checked across the rotation.
  std::stringstream lines(rotated.substr(earlier.size()) + current);
  // 1,200 leaves some 170 bytes for the time stamp, the method and the result next to a full path.
  for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 1200u);
  EXPECT_EQ(request(*port, "GET", "/api/version").status, 200);
}

TEST_F(FrontEnd, ALargeAssetIsSentWholeWithItsCacheControlAndLogRecord) {
  std::string big;
  // About 3 MB of numbered lines, such as "var v2 = 14;". As each line differs, a lost, repeated
  // or swapped block would change the text, which a file of one repeated character might not show.
  for (int i = 0; big.size() < 3'000'000; ++i)
    big += "var v" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  write_file(ui_ / "assets" / "vendor-big.js", big);
  auto a = request(port_, "GET", "/assets/vendor-big.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(a.header("Content-Type"), "text/javascript");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print both 3 MB texts.
  EXPECT_TRUE(a.body() == big);
  std::string log = slurp(box_.data / "logs" / "http-access.log");
  // The space after the number closes it, so a longer length that merely starts with the same
  // digits does not match.
  EXPECT_NE(log.find("\tEND\tGET\t/assets/vendor-big.js\tstatus=200 len=" + std::to_string(big.size()) + " "),
            std::string::npos)
      << log;
}

// A descriptor without the close-on-exec flag would pass to the programs the daemon starts, and
// one of them could hold the port or the log open after the daemon has ended. The flag is read
// from outside, through /proc.
TEST_F(FrontEnd, ListenerAndLogAreCloseOnExec) {
  request(port_, "GET", "/");
  int checked = 0;
  fs::path proc = "/proc/" + std::to_string(daemon_->pid());
  for (const auto& e : fs::directory_iterator(proc / "fd")) {
    // The descriptor may close between the listing and this call; the error code keeps that from
    // throwing, and the empty target is skipped below.
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:", 0) != 0 && target.find("http-access.log") == std::string::npos) continue;
    std::string info = slurp(proc / "fdinfo" / e.path().filename());
    if (info.empty()) continue;  // closed since it was listed: the request's own connection ending
    auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // fdinfo prints the flags in octal, hence base 8; 6 is the length of "flags:", and stoul skips
    // the blanks that follow.
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    // 02000000 is O_CLOEXEC in octal.
    EXPECT_NE(flags & 02000000, 0u) << target;
    ++checked;
  }
  // At least the listener and the log must have been seen; otherwise the loop could pass without
  // having checked anything.
  EXPECT_GE(checked, 2);
}

TEST(Daemon, WithoutAFrontEndFolderUnroutedPathsAre404AndNothingIsLogged) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  auto env = box.env();
  env["PEXA_TEST_NO_SOURCE_UI"] = "1";
  DaemonProcess d(env);
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  // The path that gets the index page in StaticFilesFallbackAndCacheControl; with no page to fall
  // back on it is a plain 404.
  auto a = request(*port, "GET", "/api/nothing-here");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body(), "");
  EXPECT_EQ(request(*port, "GET", "/api/version").status, 200);
  EXPECT_FALSE(fs::exists(box.data / "logs" / "http-access.log"));
}

TEST(Daemon, VersionProductAndHelp) {
  // The value has to match exactly: other case or a trailing space falls back to "pexa".
  for (auto [product, expected] : {std::pair{"dev", "dev"}, {"DEV", "pexa"}, {"dev ", "pexa"}}) {
    Sandbox box;
    write_file(box.data / "config.json", "{\"port\":0}");
    auto env = box.env();
    env["PEXA_PRODUCT"] = product;
    DaemonProcess d(env);
    auto port = d.wait_listening();
    ASSERT_TRUE(port);
    auto v = json::parse(request(*port, "GET", "/api/version").body());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["product"], expected) << product;
    if (std::string(product) == "dev") {
      auto h = request(*port, "GET", "/api/ui/help");
      EXPECT_EQ(h.status, 200);
      // Checked on the raw text: content is the first key and its value starts with an escaped
      // newline.
      EXPECT_EQ(h.body().rfind("{\"content\":\"\\n", 0), 0u);
      auto help = json::parse(h.body());
      ASSERT_TRUE(help.ok());
      EXPECT_EQ((*help)["title"], "Помощь по PEXA");
      std::string html = (*help)["content"];
      std::size_t sections = 0;
      // Searching on from at + 1 moves past the heading just found, so each one is counted once.
      // The space in "<h2 " limits the count to headings that have attributes.
      for (auto at = html.find("<h2 "); at != std::string::npos; at = html.find("<h2 ", at + 1)) ++sections;
      EXPECT_EQ(sections, 9u);
    }
  }
}

// run looks at the first argument alone, so the second is ignored. The mcp command returns before
// serve is reached, and serve is where the config, the port and the lock are handled; hence
// neither file may exist afterwards.
TEST(Daemon, McpArgumentRunsTheStdioServerWithoutTouchingConfigPortOrLock) {
  Sandbox box;
  DaemonProcess d(box.env(), {"mcp", "ignored"});
  auto e = d.wait_exit();  // standard input is /dev/null: ends at once
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "");
  EXPECT_FALSE(fs::exists(box.data / "config.json"));
  EXPECT_FALSE(fs::exists(box.data / "daemon.lock"));
}

// run compares the first argument with "mcp" and "install-file" and serves for anything else, so
// even --help starts the daemon.
TEST(Daemon, OtherFirstArgumentsServe) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  DaemonProcess d(box.env(), {"--help"});
  EXPECT_TRUE(d.wait_listening());
}

TEST(Daemon, ThousandIdleKeepAliveConnectionsDoNotStopAnAnswer) {
  // This process holds 1,000 sockets itself and needs the higher limit too; the daemon raises its
  // own while starting.
  pexa::testing::raise_fd_limit();
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  DaemonProcess d(box.env());
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  // Host has to name the daemon's port or the request would be refused. HTTP/1.1 keeps the
  // connection open without a further header.
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n";
  std::vector<std::unique_ptr<Connection>> held;
  // Requests go out on all connections before a single answer is read, so the daemon has to hold
  // them at the same time instead of one after another.
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<Connection>(*port));
    held.back()->send(req);
  }
  for (auto& c : held) ASSERT_EQ(c->receive().status, 200);
  // All 1,000 stay open; a new client is answered at once.
  Connection probe(*port, std::chrono::seconds(5));
  EXPECT_EQ(probe.exchange(req).status, 200);
  // And the held connections are still served.
  EXPECT_EQ(held.front()->exchange(req).status, 200);
  // The first and the last connection stand for the rest: neither the oldest nor the newest was
  // dropped to make room.
  EXPECT_EQ(held.back()->exchange(req).status, 200);
}

TEST(Daemon, HundredThousandKeepAliveRequestsFromManyClientsAllGetAnswers) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  DaemonProcess d(box.env());
  auto port = d.wait_listening();
  ASSERT_TRUE(port);
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n";
  constexpr int kClients = 32, kPerClient = 3125;  // 100,000 requests
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&] {
      // A client keeps one connection for its 3,125 requests, so a connection the server closed
      // early would show up as failures.
      Connection c(*port, std::chrono::seconds(30));
      // The condition picks which counter to increase. Both are atomic because 32 threads share
      // them.
      for (int i = 0; i < kPerClient; ++i) (c.exchange(req).status == 200 ? answered : failed)++;
    });
  // The counters are final only after the last thread has ended, so the checks wait for the joins.
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients * kPerClient);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace pexa::daemon
