// The real window under Xvfb: the launcher page loads through the custom scheme (or, in a development
// build, from a running development server), calls commands over the bridge, the daemon is started for
// it, link clicks go where they should with real pointer events, an outside address opens in the
// (recorded) system browser instead of the window, and a picture of the window is kept in
// build/desktop-artifacts/.
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "../../../pexa-server/src/http/tests/live_server.hpp"
#include "desk_fixture.hpp"
#include "http/static_files.hpp"

namespace pexa::desk::testing {
namespace {

using namespace std::chrono_literals;

// A private X server; its display, or nothing when it cannot start.
struct Xvfb {
  process::Child child;
  std::string display;
  Xvfb() {
    process::Options o;
    o.program = "Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1024x1000x24", "-nolisten", "tcp", "-nolisten", "unix"};
    o.out = process::Stream::pipe();
    o.contain = true;
    auto c = process::spawn(o);
    if (!c) return;
    child = std::move(*c);
    if (auto line = pexa::testing::first_line(child.stdout_fd(), 60s)) display = ":" + *line;
  }
};

bool have_xvfb() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "Xvfb")) return true;
  return false;
}

// One start of the window with the smoke seam: what its page saw over the bridge, where its links and
// navigations went, and the addresses the (recording) system browser was given.
struct WindowRun {
  int status = -1;
  std::string err;
  Json bridge, navigation;
  std::string opened;
};

// A link the smoke clicks, and what must become of it.
struct LinkCase {
  std::string href, target;
  unsigned button;
  std::vector<std::string> modifiers;
  std::string decision;  // as the window decided: "opener", "browser", "refuse", "follow"
  bool opened;           // given to the system browser
};

// `artifacts`: the folder for the window's picture and the smoke's records (one per test, as the tests
// may run at once).
WindowRun run_window(const Xvfb& x, std::uint16_t port, const std::vector<LinkCase>& links,
                     const std::string& dev_server, const fs::path& artifacts) {
  WindowRun out;
  TempDir t("pexa-desk-window");
  const fs::path home = t.mkdir("home"), d = t.mkdir("d"), config = t.mkdir("config"), run = t.mkdir("run");
  ::chmod(run.c_str(), 0700);
  fs::remove_all(artifacts);
  fs::create_directories(artifacts);
  // The system browser: a desktop entry that writes down every address it is given.
  const fs::path opened = t.path() / "opened.txt";
  t.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  ::chmod((t.path() / "browser.sh").c_str(), 0755);
  t.write("d/applications/pexa-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (t.path() / "browser.sh").string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
              "x-scheme-handler/tel;\nNoDisplay=true\n");
  t.write(
      "config/mimeapps.list",
      "[Default Applications]\nx-scheme-handler/http=pexa-test-browser.desktop\n"
      "x-scheme-handler/https=pexa-test-browser.desktop\nx-scheme-handler/mailto=pexa-test-browser.desktop\n"
      "x-scheme-handler/tel=pexa-test-browser.desktop\n");
  t.write("d/quorvane-pexa/config.json", R"({"port":)" + std::to_string(port) + "}");
  Json listed = Json::array();
  for (const LinkCase& l : links)
    listed.push_back(
        {{"href", l.href}, {"target", l.target}, {"button", l.button}, {"modifiers", l.modifiers}});
  t.write("links.json", listed.dump());

  process::Options o;
  o.program = build_bin() / "quorvane-desk";
  o.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + d.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      // mesa's shader cache takes the account's home folder from the password file unless told
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + run.string(),
      "QUORVANE_DESK_HOME=" + (t.path() / "catalog").string(),
      "DISPLAY=" + x.display,
      "NO_AT_BRIDGE=1",
      "GIO_USE_VFS=local",
      "PEXA_DESK_DEV_SERVER=" + dev_server,
      "PEXA_DESK_SMOKE_DIR=" + artifacts.string(),
      "PEXA_DESK_SMOKE_SCRIPT=" + std::string(PEXA_SOURCE_DIR) + "/desktop/desk/tests/smoke/bridge_smoke.js",
      "PEXA_DESK_SMOKE_LINKS=" + (t.path() / "links.json").string(),
  };
  o.contain = true;  // the daemon it starts ends with the test
  process::RunOptions ro;
  ro.deadline = process::Clock::now() + 240s;
  auto r = process::run(o, ro);
  EXPECT_TRUE(r) << r.error();
  if (!r) return out;
  EXPECT_FALSE(r->timed_out);
  out.status = r->status.code();
  out.err = r->err;
  auto read = [&](const char* name) {
    auto v = json::parse(pexa::testing::slurp(artifacts / name));
    EXPECT_TRUE(v) << name << ": " << pexa::testing::slurp(artifacts / name);
    return v ? *v : Json();
  };
  out.bridge = read("bridge.json");
  out.navigation = read("navigation.json");
  // The recording browser shares the program's output, so the run above ended only after it had written.
  out.opened = pexa::testing::slurp(opened);
  EXPECT_GT(fs::file_size(artifacts / "window.png"), 20000u);
  EXPECT_TRUE(fs::exists(artifacts / "icon.png"));
  return out;
}

// What the launcher page saw over the bridge: the commands answer from the data folder of `port`.
// `version`: the text the launcher shows for the daemon's version, which it asks the daemon for itself.
void expect_bridge(const Json& b, const std::string& origin, std::uint16_t port, const std::string& version) {
  EXPECT_EQ(b["bridge"], "object");
  EXPECT_EQ(b["frozen"], true);
  EXPECT_EQ(b["origin"], origin);
  EXPECT_EQ(b["get_current_port"], Json({{"ok", port}}));
  EXPECT_EQ(b["server_base_url"], Json({{"ok", "http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(b["system_status"]["ok"]["daemon_running"], true);
  EXPECT_EQ(b["system_status"]["ok"]["port"], port);
  EXPECT_EQ(b["open_web_ui"], Json({{"ok", nullptr}}));
  EXPECT_EQ(b["unknown"], Json({{"error", "command listCanvases not found"}}));
  EXPECT_EQ(
      b["bad_port"]["error"],
      "invalid args `port` for command `set_port_and_restart`: invalid value: integer `70000`, expected an "
      "integer from 0 to 65535");
  // A sandboxed frame inside the window reaches the handler but is answered nothing.
  ASSERT_TRUE(b["framed"].contains("asked")) << b["framed"];
  EXPECT_EQ(b["framed"]["bridge"], "undefined");
  for (const Json& asked : b["framed"]["asked"])
    EXPECT_EQ(asked, Json({{"error", "the desktop bridge answers only its own pages"}})) << asked;
  const std::string text = b["text"].is_string() ? b["text"].get<std::string>() : "";
  EXPECT_NE(text.find("запущен (порт " + std::to_string(port) + ")"), std::string::npos) << text;
  EXPECT_NE(text.find(version), std::string::npos) << text;
}

TEST(Window, LoadsTheLauncherCallsTheBridgeAndNeverLeavesItsOrigin) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs xvfb)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  const std::uint16_t port = free_port();
  // Left clicks for another window, or with Ctrl or Shift, on the four schemes go to the opener, which
  // opens https alone; other clicks for another window open nothing; a plain click on a foreign link
  // leaves the window where it is, an https page opening in the system browser instead.
  const std::vector<LinkCase> links = {
      {"https://example.invalid/blank", "_blank", 1, {}, "opener", true},
      {"http://example.invalid/blank", "_blank", 1, {}, "opener", false},
      {"mailto:someone@example.invalid", "_blank", 1, {}, "opener", false},
      {"tel:+100", "_blank", 1, {}, "opener", false},
      {"https://example.invalid/ctrl", "", 1, {"ctrl"}, "opener", true},
      {"https://example.invalid/shift", "", 1, {"shift"}, "opener", true},
      {"http://example.invalid/ctrl", "", 1, {"ctrl"}, "opener", false},
      {"https://example.invalid/alt", "_blank", 1, {"alt"}, "refuse", false},
      {"https://example.invalid/middle", "_blank", 2, {}, "refuse", false},
      {"ftp://example.invalid/file", "_blank", 1, {}, "refuse", false},
      {"https://example.invalid/plain", "", 1, {}, "browser", true},
      {"http://example.invalid/plain", "", 1, {}, "refuse", false},
      {"mailto:plain@example.invalid", "", 1, {}, "refuse", false},
  };
  WindowRun w = run_window(x, port, links, "", fs::path(PEXA_BINARY_DIR) / "desktop-artifacts");
  EXPECT_EQ(w.status, 0) << w.err;
  expect_bridge(w.bridge, "quorvane://localhost", port, "pexa 0.2.12");

  const Json& nav = w.navigation;
  EXPECT_EQ(nav["page"], "quorvane://localhost/index.html");
  ASSERT_EQ(nav["links"].size(), links.size()) << nav.dump();
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(nav["links"][i]["href"], links[i].href);
    EXPECT_EQ(nav["links"][i]["decision"], links[i].decision) << links[i].href;
    EXPECT_EQ(nav["links"][i]["opened"], links[i].opened) << links[i].href;
  }
  // Neither an outside page nor the daemon's own web interface (a page served over the network, which
  // would otherwise reach the bridge) ever loads in the window.
  EXPECT_EQ(nav["refused"],
            Json({"https://example.invalid/away", "http://127.0.0.1:" + std::to_string(port) + "/"}));
  // The system browser got the web interface, the https links the opener took and the https pages, and
  // nothing else: no http, mailto or tel address.
  std::vector<std::string> got;
  std::istringstream lines(w.opened);
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"http://localhost:" + std::to_string(port) + "?open=agents"};
  for (const LinkCase& l : links)
    if (l.opened) want.push_back(l.href);
  want.push_back("https://example.invalid/away");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(Window, ADevelopmentBuildLoadsTheRunningDevServerWithTheBridge) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs xvfb)";
  const fs::path dist = PEXA_UI_DIST;
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "the front end is not built";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  // The development server: the built front end over plain HTTP on localhost.
  http::Router dev;
  dev.fallback(http::static_files(dist));
  pexa::testing::LiveServer server(std::move(dev));
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  const std::uint16_t port = free_port();
  WindowRun w =
      run_window(x, port, {}, origin + "/", fs::path(PEXA_BINARY_DIR) / "desktop-artifacts-dev-server");
  EXPECT_EQ(w.status, 0) << w.err;
  // The page of that exact origin has the bridge; the same server under another name is a foreign
  // page, as is the daemon's. The daemon's CORS origins are the window's own, not a development
  // server's, so the page cannot read the daemon's version.
  expect_bridge(w.bridge, origin, port, "версия неизвестна");
  EXPECT_EQ(w.navigation["page"], origin + "/");
  EXPECT_EQ(w.navigation["refused"],
            Json({"https://example.invalid/away", "http://127.0.0.1:" + std::to_string(port) + "/"}));
}

}  // namespace
}  // namespace pexa::desk::testing
